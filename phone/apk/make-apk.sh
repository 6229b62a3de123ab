#!/usr/bin/env bash
# Makes Kavlen_Android.apk from the launcher (smali/), the manifest and one relay program per
# ABI, with Debian's own tools: smali assembles the launcher's Dalvik code, aapt compiles the
# manifest against the framework's resources, zipalign aligns, apksigner signs (v1, v2, v3).
#
#   make-apk.sh --out FILE --relay ABI=PROGRAM [--relay ABI=PROGRAM ...]
#               [--version-name NAME] [--version-code N] [--keystore FILE]
#
# Each relay lands as lib/ABI/libkavlenrelay.so, stored uncompressed and page-aligned: the
# phone extracts it into the app's nativeLibraryDir (the manifest asks for that), and the
# computer can take it out of the package as it is for --shell-relay.
#
# Signing: a phone installs an update only when it is signed with the same key as the
# installed package, so the key is kept, never made per build. The keystore is --keystore, or
# $KAVLEN_APK_KEYSTORE; its password is read from $KAVLEN_APK_KEYSTORE_PASS (or the file
# $KAVLEN_APK_KEYSTORE_PASS_FILE), its key is $KAVLEN_APK_KEY_ALIAS when it holds several, and
# $KAVLEN_APK_KEY_PASS when the key has a password of its own. Without a keystore, one is
# made once in the user's configuration folder (${XDG_CONFIG_HOME:-~/.config}/kavlen/,
# owner-only) with a random password kept beside it. No password passes through a command
# line or the output.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
FRAMEWORK=/usr/share/android-framework-res/framework-res.apk
# The framework's resources are those of Android 10 (API 29): the newest level this build can
# target. Android 14 refuses targets below 23 and Android 15 below 24.
TARGET_SDK=29
MIN_SDK=21

out=""
relays=()
version_name=1.0
version_code=1
keystore=${KAVLEN_APK_KEYSTORE:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --relay) relays+=("$2"); shift 2 ;;
    --version-name) version_name=$2; shift 2 ;;
    --version-code) version_code=$2; shift 2 ;;
    --keystore) keystore=$2; shift 2 ;;
    *) echo "make-apk.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] && [ ${#relays[@]} -gt 0 ] || { sed -n '5,6p' "$0" >&2; exit 2; }
for tool in smali aapt zipalign apksigner keytool; do
  command -v "$tool" >/dev/null || { echo "make-apk.sh: $tool is missing (./run build installs it)" >&2; exit 1; }
done
[ -f "$FRAMEWORK" ] || { echo "make-apk.sh: $FRAMEWORK is missing (android-framework-res)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
mkdir -p "$stage"

for relay in "${relays[@]}"; do
  abi=${relay%%=*}
  program=${relay#*=}
  case "$abi" in
    arm64-v8a | armeabi-v7a | x86_64 | x86) ;;
    *) echo "make-apk.sh: unknown ABI $abi" >&2; exit 2 ;;
  esac
  [ -f "$program" ] || { echo "make-apk.sh: no relay program $program" >&2; exit 1; }
  mkdir -p "$stage/lib/$abi"
  cp "$program" "$stage/lib/$abi/libkavlenrelay.so"
done

smali assemble --api "$MIN_SDK" -o "$stage/classes.dex" "$HERE/smali"
# -0 so: the relays are stored as they are.
aapt package -f -M "$HERE/AndroidManifest.xml" -S "$HERE/res" -I "$FRAMEWORK" \
  --min-sdk-version "$MIN_SDK" --target-sdk-version "$TARGET_SDK" \
  --version-code "$version_code" --version-name "$version_name" \
  -0 so -F "$work/unaligned.apk" "$stage" >/dev/null
# -p: every stored .so starts on a 4 KiB page, as the package manager prefers.
zipalign -f -p 4 "$work/unaligned.apk" "$work/aligned.apk"

sign=(--v1-signing-enabled true --v2-signing-enabled true --v3-signing-enabled true)
if [ -n "$keystore" ]; then
  [ -f "$keystore" ] || { echo "make-apk.sh: no keystore $keystore" >&2; exit 1; }
  sign+=(--ks "$keystore")
  if [ -n "${KAVLEN_APK_KEYSTORE_PASS:-}" ]; then
    sign+=(--ks-pass env:KAVLEN_APK_KEYSTORE_PASS)
  elif [ -n "${KAVLEN_APK_KEYSTORE_PASS_FILE:-}" ]; then
    sign+=(--ks-pass "file:$KAVLEN_APK_KEYSTORE_PASS_FILE")
  else
    echo "make-apk.sh: set KAVLEN_APK_KEYSTORE_PASS or KAVLEN_APK_KEYSTORE_PASS_FILE for $keystore" >&2
    exit 1
  fi
  [ -z "${KAVLEN_APK_KEY_ALIAS:-}" ] || sign+=(--ks-key-alias "$KAVLEN_APK_KEY_ALIAS")
  [ -z "${KAVLEN_APK_KEY_PASS:-}" ] || sign+=(--key-pass env:KAVLEN_APK_KEY_PASS)
else
  config=${XDG_CONFIG_HOME:-$HOME/.config}/kavlen
  keystore=$config/apk-signing.p12
  pass=$config/apk-signing.pass
  (
    umask 077
    mkdir -p "$config"
    chmod 700 "$config"
    # Two builds at once make the key only once.
    exec 9>"$config/apk-signing.lock"
    flock 9
    if [ ! -f "$keystore" ] || [ ! -f "$pass" ]; then
      rm -f "$keystore.new" "$pass.new"
      head -c 32 /dev/urandom | base64 | tr -d '\n=+/' >"$pass.new"
      keytool -genkeypair -keystore "$keystore.new" -storetype PKCS12 -storepass:file "$pass.new" \
        -alias kavlen -keyalg RSA -keysize 3072 -validity 10000 -dname "CN=Kavlen" \
        -noprompt >/dev/null 2>&1
      mv "$pass.new" "$pass"
      mv "$keystore.new" "$keystore"
      echo "make-apk.sh: made the package signing key $keystore (keep it: updates need it)" >&2
    fi
  )
  sign+=(--ks "$keystore" --ks-pass "file:$pass" --ks-key-alias kavlen)
fi
apksigner sign "${sign[@]}" --out "$work/signed.apk" "$work/aligned.apk"

mkdir -p "$(dirname "$out")"
mv "$work/signed.apk" "$out.tmp"
mv "$out.tmp" "$out"
