#!/usr/bin/env bash
# The Windows build checked under Wine (build-windows/, made by ./run windows): the unit tests
# of the Windows build, and the programs started as a Windows user would start them. Wine runs
# headless in a prefix of its own under the build folder, made anew on each run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-windows}
BUILD=$(cd "$BUILD" && pwd)

export WINEPREFIX="$BUILD/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
# Ends the prefix's own processes (wineserver and the services it started) on every way out.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

echo "-- unit tests under Wine"
for binary in "$BUILD"/tests/*_tests.exe; do
  echo "-- $(basename "$binary")"
  # A test that hangs fails the check instead of holding CI.
  timeout 600 wine "$binary" --gtest_brief=1
done

# Kavlen.exe as a Windows user starts it on a machine without the VEPNA driver: it shows its
# main window, installs and starts the host service (Wine has a service control manager),
# sends it the start-up codes, fails to reach the adapter with the start-up message, sends the
# exit code to the service and ends with exit code -1 (255 as a Linux exit status).
echo "-- Kavlen.exe without the VEPNA driver"
rm -f "$BUILD/bin/KBService.log"
# The tests above ran with no display: Wine's desktop started then has no screen to put the
# main window on, so the prefix starts afresh on the virtual one.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
set +e
# The Windows runtime ends its lines with "\r\n"; they are compared without the "\r".
output=$(KAVLEN_UNATTENDED=1 timeout 120 xvfb-run -a wine "$BUILD/bin/Kavlen.exe" 2>&1)
code=$?
output=$(tr -d '\r' <<<"$output")
set -e
echo "$output"
expect() {  # expect WHAT TEXT: TEXT must occur in the program's output
  if ! grep -qxF -- "$2" <<<"$output"; then
    echo "Kavlen.exe under Wine: $1 missing: '$2'" >&2
    exit 1
  fi
}
expect "the main window's status" "Status: Connecting to Driver"
expect "the start-up message" "MessageBox Error: Could not connect to network adapter"
if [ "$code" -ne 255 ]; then
  echo "Kavlen.exe under Wine ended with $code, not -1 (255)" >&2
  exit 1
fi
# The host service took the codes in the order the program sends them.
codes=$(tr -d '\r' <"$BUILD/bin/KBService.log" | paste -sd ' ')
if [ "$codes" != "131 128 129" ]; then
  echo "KBService.exe took the codes '$codes', not '131 128 129'" >&2
  exit 1
fi
echo "Kavlen.exe: the main window, the host service's codes 131 128 129, the adapter's message, exit -1"
# The service Kavlen.exe registered is stopped and removed, so that the checks after this one
# find the prefix without it.
wine sc stop Kavlen >/dev/null 2>&1 || true
for _ in $(seq 50); do
  wine sc query Kavlen 2>/dev/null | grep -q STOPPED && break
  sleep 0.2
done
wine sc delete Kavlen >/dev/null 2>&1 || true
