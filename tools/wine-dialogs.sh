#!/usr/bin/env bash
# Runs the Windows front-end's checks under Wine on a virtual screen: every dialog of the
# resources against its table (dialog_layout.exe), then the front-end driven as a user drives
# it (win32_ui_dialogs.exe). Needs the Windows build (./run windows); ./run ci runs it after
# the headless checks, in the same Wine prefix.
#
#   tools/wine-dialogs.sh [BUILD]      BUILD defaults to build-windows
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build-windows}")
for exe in dialog_layout win32_ui_dialogs; do
  [ -f "$BUILD/tests/$exe.exe" ] || { echo "no $exe.exe in $BUILD/tests" >&2; exit 1; }
done

export WINEPREFIX=${WINEPREFIX:-$BUILD/wine-prefix}
export WINEDEBUG=-all
# No installers for .NET or the HTML engine: nothing here needs them, and they would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# Ends the prefix's own processes on every way out.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# No window manager runs on the virtual screen: Wine places and frames the windows itself
# instead of waiting for one to answer each window shown or hidden.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# Wine's desktop binds to the screen it starts on: the prefix starts afresh on the virtual one.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

# One virtual screen for both; the time limit keeps a dialog left open by a fault from
# holding the checks.
timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -e
  echo "-- dialog_layout (Wine)"
  wine "$1/tests/dialog_layout.exe"
  echo "-- win32_ui_dialogs (Wine)"
  wine "$1/tests/win32_ui_dialogs.exe" --gtest_brief=1
  wineserver -k >/dev/null 2>&1 || true
' wine-dialogs "$BUILD"
