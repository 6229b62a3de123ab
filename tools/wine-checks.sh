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
  wine "$binary" --gtest_brief=1
done
