#!/usr/bin/env bash
# The Debian package (build/package/kavlen_VERSION_ARCH.deb, made by ./run package) used as a
# person uses it, on this machine:
#
# - lintian finds no error in it; its version is the program's; it declares the libraries the
#   programs link and recommends the Android udev rules; the manual page names every option
#   that `kavlen --help` lists;
# - `apt-get install ./kavlen_*.deb`; then the installed `kavlen --version` and `kavlen history`,
#   and the demo's data path with the installed program (the phone lab and the internet server
#   from the build tree): a page and a download through the shared connection, the host service
#   started from /usr/lib/kavlen, the run in the history. When the package holds the phone app,
#   the phone lab starts without it, and accepts only the packaged file as its install;
# - `apt-get purge kavlen` leaves none of the package's files, nor the runtime files its
#   removal's `kavlen-setup uninstall` makes.
#
# Needs root (it installs a package and makes network namespaces); skips with the reason
# elsewhere. Ends with the package purged, whatever happened.
#
#   tools/package-checks.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
VERSION=$(sed -n 's/^set(KAVLEN_VERSION \(.*\))$/\1/p' cmake/Version.cmake)
ARCH=$(dpkg --print-architecture)
DEB="$BUILD/package/kavlen_${VERSION}_${ARCH}.deb"
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP the package checks: installing a package needs root"
  exit 0
fi
[ -f "$DEB" ] || { echo "No package: $DEB (./run package makes it)" >&2; exit 1; }
if dpkg-query -W -f='${Status}' kavlen 2>/dev/null | grep -q "ok installed"; then
  echo "kavlen is installed on this machine already: the checks would replace it" >&2
  exit 1
fi

status=0
pass() { echo "PASS $1"; }
fail() {
  echo "FAIL $1" >&2
  status=1
}
expect() {  # expect NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    pass "$1"
  else
    fail "$1"
    echo "  expected: $(printf '%q' "$2")" >&2
    echo "  got:      $(printf '%q' "$3")" >&2
  fi
}

echo "-- the package"
if lintian --fail-on error "$DEB"; then
  pass "lintian: no error"
else
  fail "lintian: no error"
fi
expect "its version" "$VERSION" "$(dpkg-deb -f "$DEB" Version)"
depends=$(dpkg-deb -f "$DEB" Depends)
for library in libusb-1.0 libsqlite3 libssl libbluetooth; do
  grep -q "\b$library" <<<"$depends" && pass "depends on $library" ||
    fail "depends on $library ($depends)"
done
expect "recommends the Android udev rules" android-sdk-platform-tools-common \
  "$(dpkg-deb -f "$DEB" Recommends)"
contents=$(dpkg-deb -c "$DEB" | awk '{print $6}')
companions=(kavlen kbservice kavlen-setup kavlen-services libsha1.so AndroidDrivers.htm)
if [ -f "$BUILD/bin/Kavlen_Android.apk" ]; then
  companions+=(Kavlen_Android.apk)
else
  echo "NOTE Kavlen_Android.apk is not in $BUILD/bin: the package was made without it"
fi
for file in "${companions[@]}"; do
  grep -qxF "./usr/lib/kavlen/$file" <<<"$contents" && pass "ships /usr/lib/kavlen/$file" ||
    fail "ships /usr/lib/kavlen/$file"
done

# What the package's removal must leave as it found it: root's service registry and the
# setup tool's lock, which its kavlen-setup run makes.
runtime_before=$(ls -d /run/kavlen /run/kavlen-network.lock 2>/dev/null || true)
work=$(mktemp -d /tmp/kavlen-package.XXXXXX)
cleanup() {
  if dpkg-query -W -f='${Status}' kavlen 2>/dev/null | grep -q "ok installed"; then
    "${APT[@]}" purge kavlen >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- apt-get install"
"${APT[@]}" install "$DEB" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
dpkg -L kavlen >"$work/files"
expect "kavlen on the path is the installed one" /usr/lib/kavlen/kavlen \
  "$(readlink -f "$(command -v kavlen)")"
expect "kavlen --version" "Kavlen v. $VERSION" "$(kavlen --version)"
# Every option the program lists is in its manual page.
manual=$(zcat /usr/share/man/man1/kavlen.1.gz | sed 's/\\-/-/g')
missing=""
for option in $(kavlen --help | grep -oE '^ +--[a-z-]+' | tr -d ' '); do
  grep -qF -- "$option" <<<"$manual" || missing+=" $option"
done
expect "the manual page names every option of --help" "" "$missing"
history=$(XDG_DATA_HOME="$work/data" kavlen history)
expect "kavlen history with no run yet" "Packets Sent: 0" "$(grep '^Packets Sent:' <<<"$history")"

echo "-- the demo's data path with the installed program"
LAB_BIN="$BUILD/bin"
source tools/lab-net.sh
if ! reason=$(lab_need_root); then
  echo "SKIP the data path: it $reason"
else
  lab_up
  trap 'lab_down; cleanup' EXIT
  lab_start internet "$LAB_PHONE" "$LAB_BIN/internet-server" "$LAB_SERVER" 80 7
  phone=(--address 198.18.0.2 --port 5555 --quiet)
  apk=/usr/lib/kavlen/Kavlen_Android.apk
  if [ -f "$apk" ]; then
    # The app is missing on the phone: Kavlen pushes the packaged file, and only that is
    # accepted as its install.
    phone+=(--not-installed --expect-package "$apk")
  fi
  lab_start phone "$LAB_PHONE" "$LAB_BIN/phone-lab" "${phone[@]}" -- "${LAB_RELAY[@]}"
  lab_wait_for "$LAB_DIR/internet.log" "listening" 10
  lab_wait_for "$LAB_DIR/phone.log" "phone-lab: listening" 30
  export XDG_DATA_HOME=$LAB_DIR/data XDG_RUNTIME_DIR=$LAB_DIR/run \
    KAVLEN_SERVICE_ROOT=$LAB_DIR/services ANDROID_USER_HOME=$LAB_DIR/android
  mkdir -p "$XDG_RUNTIME_DIR"
  lab_start kavlen "$LAB_PC" kavlen --connection android-usb --device "$LAB_ADB" --no-terminal
  KAVLEN=$LAB_PID
  if lab_wait_for "$LAB_DIR/kavlen.log" "Status: Connected to Android" 60; then
    pass "the installed kavlen connects to the phone"
    page=$(ip netns exec "$LAB_PC" curl -sS -m 20 "http://$LAB_SERVER/" || true)
    grep -q "Hello from the phone's network" <<<"$page" && pass "a page through the connection" ||
      fail "a page through the connection"
    ip netns exec "$LAB_PC" curl -sS -m 60 -o "$work/blob" "http://$LAB_SERVER/blob/1000000" || true
    expect "a download through the connection" "$("$LAB_BIN/internet-server" --blob-digest 1000000)" \
      "$(sha256sum "$work/blob" 2>/dev/null | cut -d' ' -f1)"
    if [ -f "$apk" ]; then
      grep -q "pm install" "$LAB_DIR/phone.log" && pass "the packaged phone app installed" ||
        fail "the packaged phone app installed"
    fi
  else
    fail "the installed kavlen connects to the phone"
    sed 's/^/  kavlen | /' "$LAB_DIR/kavlen.log" >&2
  fi
  expect "the host service runs from /usr/lib/kavlen" "executable=/usr/lib/kavlen/kbservice" \
    "$(grep '^executable=' "$KAVLEN_SERVICE_ROOT/kavlen/definition" 2>/dev/null)"
  kill -INT "$KAVLEN"
  wait "$KAVLEN" || true
  history=$(ip netns exec "$LAB_PC" kavlen history)
  grep -q '^Packets Sent: [1-9]' <<<"$history" && pass "the run is in the history" ||
    fail "the run is in the history ($history)"
  unset XDG_DATA_HOME XDG_RUNTIME_DIR KAVLEN_SERVICE_ROOT ANDROID_USER_HOME
  lab_down
  trap cleanup EXIT
fi

echo "-- apt-get purge"
"${APT[@]}" purge kavlen >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; exit 1; }
expect "kavlen is no longer installed" "" \
  "$(dpkg-query -W -f='${Status}' kavlen 2>/dev/null | grep 'ok installed' || true)"
left=""
while read -r path; do
  # Folders the package shares with others (/usr, /usr/bin) stay.
  [ -d "$path" ] && [ ! -L "$path" ] && [[ "$path" != */kavlen ]] && continue
  if [ -e "$path" ] || [ -L "$path" ]; then left+=" $path"; fi
done <"$work/files"
expect "the purge left none of the package's files" "" "$left"
expect "the removal left root's service registry and the setup lock as they were" \
  "$runtime_before" "$(ls -d /run/kavlen /run/kavlen-network.lock 2>/dev/null || true)"

[ $status -eq 0 ] && echo "The Debian package: every check passed"
exit $status
