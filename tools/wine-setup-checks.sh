#!/usr/bin/env bash
# AdapterSetup.exe under Wine (build-windows/, made by ./run windows), on a virtual display so
# that its message boxes exist and can be read and answered (message-boxes.exe). Wine has the
# network configuration object and its lock, but not the network adapter class, so the tool
# must stop there with its message for a missing adapter class and close what it opened. The
# service steps run on Wine's own service manager with the real KBService.exe.
#
# Each 64-bit build is checked; the 32-bit build needs a 32-bit Wine, which these machines do
# not have, and is only built.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-windows}
BUILD=$(cd "$BUILD" && pwd)

export WINEPREFIX="$BUILD/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# One virtual display for every check: the script runs itself again on it, once the prefix's
# Wine from an earlier step (started without that display) has ended on its own.
if [ -z "${KAVLEN_SETUP_CHECK_DISPLAY:-}" ]; then
  wineserver -w >/dev/null 2>&1 || true
  export KAVLEN_SETUP_CHECK_DISPLAY=1
  exec xvfb-run -a "$0" "$BUILD"
fi
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1

work="$BUILD/setup-check"
rm -rf "$work"
mkdir -p "$work"
boxes="$BUILD/AdapterSetup/checks/message-boxes.exe"
status=0

# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" == "$3" ]; then
    echo "PASS $1"
  else
    echo "FAIL $1"
    echo "  expected: $(printf '%q' "$2")"
    echo "  got:      $(printf '%q' "$3")"
    status=1
  fi
}

service_state() {
  wine sc query Kavlen 2>/dev/null | tr -d "\r" | awk '/STATE/ {print $4; found=1} END {if (!found) print "NONE"}'
}

run_checks() {  # run_checks BUILD-NAME
  local folder="$work/$1"
  mkdir -p "$folder"
  cp "$BUILD/AdapterSetup/$1/AdapterSetup.exe" "$BUILD/bin/KBService.exe" "$folder/"
  local tool="$folder/AdapterSetup.exe"
  local service
  service=$(winepath -w "$folder/KBService.exe")

  # A registration left by an earlier run would hide this one.
  wine sc delete Kavlen >/dev/null 2>&1 || true
  wine sc create Kavlen binpath= "$service" >/dev/null 2>&1 || true
  wine sc start Kavlen >/dev/null 2>&1 || true
  # A prefix made a moment ago may still be starting its own services: give ours time.
  local i
  for ((i = 0; i < 40; i++)); do
    [ "$(service_state)" = RUNNING ] && break
    sleep 0.5
    if [ "$(service_state)" = STOPPED ]; then wine sc start Kavlen >/dev/null 2>&1 || true; fi
  done
  expect "$1: the host service runs before stopservice" "RUNNING" "$(service_state)"
  expect "$1: stopservice shows nothing and ends with 0" "exit 0" \
    "$(wine "$boxes" "$tool" stopservice 2>/dev/null | tr -d '\r')"
  expect "$1: stopservice stopped the host service" "STOPPED" "$(service_state)"

  expect "$1: uninstall stops at the adapter class Wine lacks" \
    "Error: Failed to obtain the class object
exit 1" "$(wine "$boxes" "$tool" uninstall 2>/dev/null | tr -d '\r')"
  # The service steps come after the adapter class: nothing was removed.
  expect "$1: uninstall left the host service registered" "STOPPED" "$(service_state)"

  cp "$tool" "$folder/Setup.exe"
  expect "$1: renamed, the tool touches nothing" "Error: Could not find the required file
exit -1" "$(wine "$boxes" "$folder/Setup.exe" uninstall 2>/dev/null | tr -d '\r')"

  wine sc delete Kavlen >/dev/null 2>&1 || true
}

for build in x64-vista x64-win7; do run_checks "$build"; done
# Wine's own processes end before the display does.
wineserver -k >/dev/null 2>&1 || true
rm -rf "$work"
[ $status -eq 0 ] && echo "AdapterSetup.exe under Wine: every check passed"
exit $status
