#!/usr/bin/env bash
# Takes a picture of each dialog of the Windows program as Wine draws it on a virtual screen,
# for people to look at; CI does not run it. The pictures go to a folder outside the
# repository's files: build-windows/screenshots unless OUT says otherwise.
#
#   tools/dialog-screenshots.sh [BUILD [OUT]]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build-windows}")
OUT=$(realpath -m "${2:-$BUILD/screenshots}")
exe=$BUILD/tests/dialog_layout.exe
[ -f "$exe" ] || { echo "no $exe: build the Windows files first (./run windows)" >&2; exit 1; }
mkdir -p "$OUT"
rm -f "$OUT"/dialog-*.bmp "$OUT"/dialog-*.png

export WINEPREFIX=${WINEPREFIX:-$BUILD/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# Ends the prefix's own processes on every way out.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# With no window manager on the virtual screen, Wine places the windows and draws the captions
# and frames itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 || true
# Wine's desktop binds to the screen it starts on: the prefix starts afresh on the virtual one,
# and no Wine program (winepath included) runs between here and there, or the desktop would
# stand on no screen and every dialog fail to be made.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -e
  wine "$1" --screenshots "$(winepath -w "$2")"
  wineserver -k >/dev/null 2>&1 || true
' dialog-screenshots "$exe" "$OUT"

# The program saves bitmaps; PNG is what every viewer shows.
python3 - "$OUT"/dialog-*.bmp <<'PY'
import struct, sys, zlib

def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))

for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    offset, = struct.unpack_from('<I', data, 10)
    width, height, _, bits = struct.unpack_from('<iiHH', data, 18)
    if bits != 24:
        sys.exit(f'{path}: {bits} bits per pixel, 24 expected')
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        source = abs(height) - 1 - y if height > 0 else y
        line = data[offset + source * stride: offset + source * stride + width * 3]
        rgb = bytearray(len(line))
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        rows.append(b'\0' + bytes(rgb))
    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', width, abs(height), 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
    with open(path[:-4] + '.png', 'wb') as out:
        out.write(png)
    print(path[:-4] + '.png')
PY
rm -f "$OUT"/dialog-*.bmp
