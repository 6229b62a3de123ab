#!/usr/bin/env bash
# Checks Kavlen_Android.apk as a phone's package manager would see it, with Android's own tools:
# the signatures (v1, v2, v3), the alignment, the manifest (package, launchable activity, SDK
# levels, permissions, the service's type, native libraries extracted), the relays (one static
# executable per ABI, stored whole), the launcher's Dalvik classes, and the signing key (kept,
# or the keystore named). Then the launcher's code
# runs on the JVM against a stand-in of the Android classes it calls (LauncherCheck.java), with a
# real process as the relay.
#
#   tests/apk/check_apk.sh BUILD     (BUILD/bin/Kavlen_Android.apk)
set -uo pipefail
BUILD=$(cd "${1:?build folder}" && pwd)
APK=$BUILD/bin/Kavlen_Android.apk
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}
has() {  # has FILE TEXT...: every TEXT is a whole line of FILE
  local file=$1 text
  shift
  for text in "$@"; do
    grep -qxF -- "$text" "$file" || { echo "  missing: $text" >&2; return 1; }
  done
}

[ -f "$APK" ] || { echo "FAIL no package at $APK"; exit 1; }

signatures() {
  apksigner verify --verbose "$APK" >"$WORK/verify" 2>&1 || { cat "$WORK/verify" >&2; return 1; }
  has "$WORK/verify" "Verifies" \
    "Verified using v1 scheme (JAR signing): true" \
    "Verified using v2 scheme (APK Signature Scheme v2): true" \
    "Verified using v3 scheme (APK Signature Scheme v3): true" \
    "Number of signers: 1"
}
check "signed with v1, v2 and v3, one signer" signatures
check "aligned, stored libraries on 4 KiB pages" zipalign -c -p 4 "$APK"

badging() {
  aapt dump badging "$APK" >"$WORK/badging" 2>&1 || { cat "$WORK/badging" >&2; return 1; }
  grep -q "^package: name='kavlen.android' " "$WORK/badging" || { echo "  package name" >&2; return 1; }
  has "$WORK/badging" \
    "launchable-activity: name='kavlen.android.Kavlen'  label='' icon=''" \
    "sdkVersion:'21'" "targetSdkVersion:'29'" \
    "native-code: 'arm64-v8a' 'armeabi-v7a' 'x86_64'" \
    "application-label:'Kavlen'" \
    "uses-permission: name='android.permission.INTERNET'" \
    "uses-permission: name='android.permission.FOREGROUND_SERVICE'" \
    "uses-permission: name='android.permission.FOREGROUND_SERVICE_CONNECTED_DEVICE'" \
    "uses-permission: name='android.permission.POST_NOTIFICATIONS'"
}
check "badging: kavlen.android, launchable kavlen.android.Kavlen, three ABIs, target 29" badging

manifest() {
  aapt dump xmltree "$APK" AndroidManifest.xml >"$WORK/manifest" 2>&1 || return 1
  # The attributes that decide whether the relay can run: libraries extracted into
  # nativeLibraryDir, the service's foreground type (connectedDevice = 0x10), the activity
  # reachable by "am start" from the shell.
  grep -q 'android:extractNativeLibs(0x010104ea)=(type 0x12)0xffffffff' "$WORK/manifest" &&
    grep -q 'android:foregroundServiceType(0x01010599)=(type 0x11)0x10' "$WORK/manifest" &&
    grep -q 'android:exported(0x01010010)=(type 0x12)0xffffffff' "$WORK/manifest" &&
    grep -q 'A: android:name(0x01010003)="kavlen.android.RelayService"' "$WORK/manifest" ||
    { cat "$WORK/manifest" >&2; return 1; }
}
check "manifest: native libraries extracted, connectedDevice service, exported activity" manifest

relays() {
  local abi machine ok=0
  unzip -v "$APK" >"$WORK/entries" || return 1
  for abi in arm64-v8a:AArch64 armeabi-v7a:ARM x86_64:X86-64; do
    machine=${abi#*:}
    abi=${abi%%:*}
    grep -Eq " Stored .* lib/$abi/libkavlenrelay.so$" "$WORK/entries" ||
      { echo "  lib/$abi/libkavlenrelay.so missing or compressed" >&2; ok=1; continue; }
    unzip -p "$APK" "lib/$abi/libkavlenrelay.so" >"$WORK/relay-$abi"
    readelf -h -l "$WORK/relay-$abi" >"$WORK/elf-$abi" 2>&1 || { ok=1; continue; }
    grep -Eq "Type: +EXEC|Type: +DYN" "$WORK/elf-$abi" &&
      grep -Eq "Machine: +.*$machine" "$WORK/elf-$abi" &&
      ! grep -q "INTERP" "$WORK/elf-$abi" ||
      { echo "  lib/$abi: not a static $machine executable" >&2; ok=1; }
  done
  return $ok
}
check "relays: a static executable per ABI, stored whole" relays

dex() {
  unzip -p "$APK" classes.dex >"$WORK/classes.dex" || return 1
  dexdump "$WORK/classes.dex" >"$WORK/dexdump" 2>&1 || { cat "$WORK/dexdump" >&2; return 1; }
  # Each class with its superclass and the methods Android calls on it.
  python3 - "$WORK/dexdump" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
expected = {
    "Lkavlen/android/Kavlen;": ("Landroid/app/Activity;", {"<init>", "onCreate"}),
    "Lkavlen/android/RelayService;": ("Landroid/app/Service;",
        {"<init>", "start", "createChannel", "onStartCommand", "onBind", "onDestroy",
         "buildNotification", "relayCommand"}),
    "Lkavlen/android/RelayKeeper;": ("Ljava/lang/Object;", {"<init>", "run", "start", "stop",
                                                           "isRunning"}),
}
classes = {}
for block in text.split("Class #")[1:]:
    name = re.search(r"Class descriptor\s*: '([^']+)'", block).group(1)
    parent = re.search(r"Superclass\s*: '([^']+)'", block).group(1)
    methods = set(re.findall(r"name\s*: '([^']+)'\s*\n\s*type\s*: '\(", block))
    classes[name] = (parent, methods)
ok = True
for name, (parent, methods) in expected.items():
    if name not in classes:
        print("  class missing:", name, file=sys.stderr); ok = False; continue
    if classes[name][0] != parent:
        print("  %s extends %s" % (name, classes[name][0]), file=sys.stderr); ok = False
    if not methods <= classes[name][1]:
        print("  %s lacks %s" % (name, sorted(methods - classes[name][1])), file=sys.stderr)
        ok = False
if set(classes) != set(expected):
    print("  unexpected classes:", sorted(set(classes) - set(expected)), file=sys.stderr); ok = False
sys.exit(0 if ok else 1)
EOF
}
check "dexdump: the launcher's classes and methods" dex

# The signing key: made once in the user's configuration folder (owner-only) and kept, so that
# a second build signs with the same key; or a keystore the user names, with its password from
# the environment, which never shows in the output.
signer() { apksigner verify --print-certs "$1" 2>/dev/null | grep "certificate SHA-256 digest"; }
signing_key() {
  local make=$HERE/../../phone/apk/make-apk.sh config=$WORK/config relay=$WORK/relay-x86_64 ok=0
  local password=pass-$RANDOM$RANDOM$RANDOM
  XDG_CONFIG_HOME=$config "$make" --out "$WORK/first.apk" --relay "x86_64=$relay" >"$WORK/make1" 2>&1 &&
    XDG_CONFIG_HOME=$config "$make" --out "$WORK/second.apk" --relay "x86_64=$relay" >"$WORK/make2" 2>&1 ||
    { cat "$WORK/make1" "$WORK/make2" >&2; return 1; }
  [ "$(stat -c %a "$config/kavlen")" = 700 ] &&
    [ "$(stat -c %a "$config/kavlen/apk-signing.p12")" = 600 ] &&
    [ "$(stat -c %a "$config/kavlen/apk-signing.pass")" = 600 ] ||
    { echo "  key folder or files not owner-only" >&2; ok=1; }
  [ -n "$(signer "$WORK/first.apk")" ] && [ "$(signer "$WORK/first.apk")" = "$(signer "$WORK/second.apk")" ] ||
    { echo "  the second build was not signed with the kept key" >&2; ok=1; }

  printf '%s' "$password" >"$WORK/named.pass"
  keytool -genkeypair -keystore "$WORK/named.p12" -storetype PKCS12 -storepass:file "$WORK/named.pass" \
    -alias mine -keyalg RSA -keysize 2048 -validity 365 -dname "CN=Named" -noprompt >/dev/null 2>&1 ||
    return 1
  KAVLEN_APK_KEYSTORE=$WORK/named.p12 KAVLEN_APK_KEYSTORE_PASS=$password XDG_CONFIG_HOME=$config \
    "$make" --out "$WORK/named.apk" --relay "x86_64=$relay" >"$WORK/make3" 2>&1 ||
    { cat "$WORK/make3" >&2; return 1; }
  apksigner verify --print-certs "$WORK/named.apk" 2>/dev/null |
    grep -qx "Signer #1 certificate DN: CN=Named" ||
    { echo "  the named keystore did not sign the package" >&2; ok=1; }
  # A named keystore without its password is refused, not signed with another key.
  ! KAVLEN_APK_KEYSTORE=$WORK/named.p12 XDG_CONFIG_HOME=$config \
    "$make" --out "$WORK/nopass.apk" --relay "x86_64=$relay" >"$WORK/make4" 2>&1 && [ ! -f "$WORK/nopass.apk" ] ||
    { echo "  a keystore without a password was used" >&2; ok=1; }
  ! grep -qF "$password" "$WORK"/make[1-4] || { echo "  the password was printed" >&2; ok=1; }
  return $ok
}
check "signing key: kept owner-only and reused, or the keystore named, password never shown" signing_key

launcher() {
  # enjarify's own launcher picks the first python3 on the PATH; its module is Debian's.
  PYTHON=/usr/bin/python3 enjarify -f -o "$WORK/launcher.jar" "$WORK/classes.dex" >"$WORK/enjarify" 2>&1 ||
    { cat "$WORK/enjarify" >&2; return 1; }
  mkdir -p "$WORK/classes"
  javac -nowarn -d "$WORK/classes" -cp "$WORK/launcher.jar" \
    $(find "$HERE/android-stand-in" -name '*.java') "$HERE/LauncherCheck.java" 2>"$WORK/javac" ||
    { cat "$WORK/javac" >&2; return 1; }
  # Every class is verified as it loads; a fault in the assembled code fails here.
  timeout 120 java -Xverify:all -cp "$WORK/launcher.jar:$WORK/classes" LauncherCheck "$WORK/run" | sed 's/^/  /'
  return "${PIPESTATUS[0]}"
}
check "launcher on the JVM: activity, service, relay kept running and ended" launcher

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
