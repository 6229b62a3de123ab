#!/usr/bin/env bash
# The Windows installer under Wine (build-windows/Kavlen-VERSION-setup.exe, made by
# ./run windows), used as an administrator uses it, in a fresh Wine prefix of its own on a
# virtual display:
#
# - a silent install (/S) with no driver package beside the installer puts every file into
#   C:\Program Files\Kavlen (with the Windows 7 build of AdapterSetup.exe), the Start menu entry
#   and the installed programs' entry with its version and uninstaller, and registers the host
#   service with the installed KBService.exe and starts it;
# - Kavlen.exe, started from its install folder, binds sha1.dll beside it, sends the installed
#   host service its codes (KBService.log beside it) and reports the missing adapter;
# - installed again over itself, with the host service running, everything is in place again;
# - a silent uninstall removes the files, the entries and the service;
# - with a stand-in driver package beside the installer, the installer copies it beside
#   AdapterSetup.exe and runs the tool, and the uninstaller runs it again. Wine has no network
#   adapter class, so the tool stops each time with "Failed to obtain the class object"
#   (answered by message-boxes.exe); the host service is registered all the same;
# - on a Windows Vista prefix, the Vista build of AdapterSetup.exe is installed.
#
# First, every Windows file and the installer carry the one version in their version resources.
#
#   tools/wine-installer-checks.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build-windows}
BUILD=$(cd "$BUILD" && pwd)
VERSION=$(sed -n 's/^set(KAVLEN_VERSION \(.*\))$/\1/p' cmake/Version.cmake)
INSTALLER="$BUILD/Kavlen-$VERSION-setup.exe"

export WINEPREFIX="$BUILD/wine-installer-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# One virtual display for every check: Kavlen.exe shows its main window, the setup tool its
# message boxes.
if [ -z "${KAVLEN_INSTALLER_CHECK_DISPLAY:-}" ]; then
  [ -f "$INSTALLER" ] || { echo "No installer: $INSTALLER (./run windows makes it)" >&2; exit 1; }
  export KAVLEN_INSTALLER_CHECK_DISPLAY=1
  exec xvfb-run -a "$0" "$BUILD"
fi

SECONDS=0
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
# A prefix made a moment ago is still starting its own services, and its service manager
# fails a start asked for meanwhile: the checks begin once it has settled.
timeout 120 wineserver -w || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

work="$BUILD/installer-check"
rm -rf "$work"
mkdir -p "$work"
cp "$INSTALLER" "$work/"
setup_exe="$work/$(basename "$INSTALLER")"
boxes="$BUILD/AdapterSetup/checks/message-boxes.exe"
folder="$WINEPREFIX/drive_c/Program Files/Kavlen"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kavlen.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kavlen'
status=0

step() { echo "-- $1 (at ${SECONDS} s)"; }
pass() { echo "PASS $1"; }
fail() {
  echo "FAIL $1" >&2
  status=1
}
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" == "$3" ]; then
    pass "$1"
  else
    fail "$1"
    echo "  expected: $(printf '%q' "$2")" >&2
    echo "  got:      $(printf '%q' "$3")" >&2
  fi
}
# A registry value as reg.exe shows it, or nothing.
reg_value() {  # reg_value KEY NAME
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v name="$2" '$1 == name {
    $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
service_state() {
  wine sc query Kavlen 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4; found=1}
    END {if (!found) print "NONE"}'
}
# Waits (2 minutes at most) until every program of the prefix has ended: the uninstaller runs
# from a copy of itself, and the service ends once stopped.
wait_for_prefix() {
  timeout 120 wineserver -w || fail "the prefix's programs ended within 2 minutes"
}

# The files the installer puts in place, and where they come from in the build.
check_files() {  # check_files NAME ADAPTER-SETUP-BUILD
  local file
  for file in Kavlen.exe sha1.dll KBService.exe AndroidDrivers.htm; do
    if cmp -s "$BUILD/bin/$file" "$folder/$file"; then
      pass "$1: $file installed"
    else
      fail "$1: $file installed"
    fi
  done
  if [ -f "$BUILD/bin/Kavlen_Android.apk" ]; then
    cmp -s "$BUILD/bin/Kavlen_Android.apk" "$folder/Kavlen_Android.apk" &&
      pass "$1: Kavlen_Android.apk installed" || fail "$1: Kavlen_Android.apk installed"
  else
    echo "NOTE Kavlen_Android.apk is not in $BUILD/bin: the installer was made without it"
  fi
  cmp -s "$BUILD/AdapterSetup/$2/AdapterSetup.exe" "$folder/AdapterSetup.exe" &&
    pass "$1: AdapterSetup.exe is the $2 build" || fail "$1: AdapterSetup.exe is the $2 build"
  [ -f "$folder/uninstall.exe" ] && pass "$1: the uninstaller" || fail "$1: the uninstaller"
}

check_entries() {  # check_entries NAME
  [ -f "$shortcut" ] && pass "$1: Start menu entry" || fail "$1: Start menu entry"
  expect "$1: installed programs entry" "Kavlen $VERSION" \
    "$(reg_value "$uninstall_key" DisplayName) $(reg_value "$uninstall_key" DisplayVersion)"
  expect "$1: its uninstaller" '"C:\Program Files\Kavlen\uninstall.exe"' \
    "$(reg_value "$uninstall_key" UninstallString)"
  expect "$1: the host service's program" '"C:\Program Files\Kavlen\KBService.exe"' \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\Kavlen' ImagePath)"
  expect "$1: the host service's start" "0x2" \
    "$(reg_value 'HKLM\System\CurrentControlSet\Services\Kavlen' Start)"
  # The installer starts the service without waiting for it, as the setup tool does.
  local i
  for ((i = 0; i < 150; i++)); do
    [ "$(service_state)" = RUNNING ] && break
    sleep 0.2
  done
  expect "$1: the host service runs" "RUNNING" "$(service_state)"
}

check_removed() {  # check_removed NAME [FILE-LEFT]
  local left
  left=$(cd "$folder" 2>/dev/null && ls -A | grep -vxF -- "${2:-}" || true)
  expect "$1: the install folder's files are gone" "" "$left"
  [ ! -e "$shortcut" ] && pass "$1: the Start menu entry is gone" ||
    fail "$1: the Start menu entry is gone"
  expect "$1: the installed programs entry is gone" "" "$(reg_value "$uninstall_key" DisplayName)"
  expect "$1: the host service is gone" "NONE" "$(service_state)"
}

step "the version in the Windows files' version resources"
for file in bin/Kavlen.exe bin/sha1.dll bin/KBService.exe AdapterSetup/x64-win7/AdapterSetup.exe \
  AdapterSetup/x64-vista/AdapterSetup.exe "$(basename "$INSTALLER")"; do
  # Version resources hold their texts in UTF-16.
  versions=$(strings -e l "$BUILD/$file" | grep -xE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' | sort -u)
  expect "$file: version $VERSION" "$VERSION" "$versions"
done

step "a silent install without the driver package"
code=0
wine "$setup_exe" /S || code=$?
expect "silent install ends with 0" 0 "$code"
check_files "install" x64-win7
check_entries "install"
[ ! -e "$folder/vepna.inf" ] && pass "install: no driver package" || fail "install: no driver package"

step "Kavlen.exe from its install folder"
set +e
output=$(cd "$folder" && KAVLEN_UNATTENDED=1 timeout 120 wine "C:\\Program Files\\Kavlen\\Kavlen.exe" 2>&1)
code=$?
set -e
output=$(tr -d '\r' <<<"$output")
expect "Kavlen.exe: its one message is the missing adapter's" \
  "MessageBox Error: Could not connect to network adapter" "$(grep '^MessageBox' <<<"$output")"
expect "Kavlen.exe: ends with -1" 255 "$code"
expect "Kavlen.exe: the installed host service took its codes" "131 128 129" \
  "$(tr -d '\r' <"$folder/KBService.log" 2>/dev/null | paste -sd ' ')"

step "a second install over the first, with its host service running"
code=0
wine "$setup_exe" /S || code=$?
expect "reinstall ends with 0" 0 "$code"
check_files "reinstall" x64-win7
check_entries "reinstall"

step "a silent uninstall"
wine "$folder/uninstall.exe" /S
wait_for_prefix
check_removed "uninstall"
[ ! -e "$folder" ] && pass "uninstall: the install folder is gone" ||
  fail "uninstall: the install folder is gone"

step "a silent install with a driver package beside the installer"
printf '[Version]\r\nSignature="$Windows NT$"\r\n; a stand-in for root\\vepna\r\n' >"$work/vepna.inf"
printf 'stand-in driver\r\n' >"$work/vepna.sys"
expect "the installer runs AdapterSetup.exe, which stops at Wine's missing adapter class" \
  "Error: Failed to obtain the class object
exit 0" "$(wine "$boxes" --all "$setup_exe" /S 2>/dev/null | tr -d '\r')"
cmp -s "$work/vepna.inf" "$folder/vepna.inf" && cmp -s "$work/vepna.sys" "$folder/vepna.sys" &&
  pass "driver: the package lies beside AdapterSetup.exe" ||
  fail "driver: the package lies beside AdapterSetup.exe"
check_entries "driver"
# Run in place (_?=), the uninstaller waits for what it runs, so its boxes can be answered; it
# cannot remove itself then.
expect "the uninstaller runs AdapterSetup.exe uninstall" "Error: Failed to obtain the class object
exit 0" "$(wine "$boxes" --all "$folder/uninstall.exe" /S '_?=C:\Program Files\Kavlen' 2>/dev/null |
  tr -d '\r')"
wait_for_prefix
check_removed "driver uninstall" uninstall.exe
rm -rf "$folder" "$work/vepna.inf" "$work/vepna.sys"

step "a silent install on Windows Vista"
wine winecfg -v vista >/dev/null 2>&1
wine "$setup_exe" /S
check_files "Vista" x64-vista

wineserver -k >/dev/null 2>&1 || true
rm -rf "$work" "$WINEPREFIX"
step "done"
[ $status -eq 0 ] && echo "The installer under Wine: every check passed"
exit $status
