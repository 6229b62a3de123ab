#!/usr/bin/env bash
# Runs the Windows front-end's checks under Wine on a virtual screen: every dialog of the
# resources against its table, then the front-end's own tests. Needs the Windows build
# (./run windows); ./run ci runs it.
#
#   tools/wine-dialogs.sh [BUILD]      BUILD defaults to build-windows
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build-windows}")
export WINEPREFIX=${WINEPREFIX:-$BUILD/wine}
export WINEDEBUG=-all
# No installers for .NET or the HTML engine: nothing here needs them, and they would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

[ -f "$BUILD/tests/dialog_layout.exe" ] || { echo "no dialog_layout.exe in $BUILD/tests" >&2; exit 1; }
status=0
for test in dialog_layout win32_ui_tests; do
  exe=$BUILD/tests/$test.exe
  [ -f "$exe" ] || continue
  echo "-- $test (Wine)"
  # Each run has its own virtual screen and a hard time limit, so a dialog left open by a
  # fault cannot hold the checks.
  timeout 120 xvfb-run -a -s "-screen 0 1024x768x24" wine "$exe" || status=1
done
exit $status
