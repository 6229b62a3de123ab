#!/usr/bin/env python3
"""Draws the Windows program's bitmaps and its icon into a folder, for windres to bind.

    make_images.py OUTDIR

Every picture is drawn here from a few shapes, so the repository holds no binary image and
the build makes the same bytes every time:

    banner.bmp        109  359 x 72, the right part (x > 285) is the link to the support page
    phone.bmp         110  16 x 19, the phone
    no_link.bmp       111  16 x 19, no connection yet
    bluetooth.bmp     112  16 x 19
    usb.bmp           114  16 x 19
    kavlen.ico        105  16 x 16 and 32 x 32, the program's and the tray's icon
"""

import math
import os
import struct
import sys

BACKGROUND = (242, 242, 242)  # the main dialog's brush
INK = (69, 69, 69)  # the labels' text colour
ACCENT = (0, 122, 204)
ACCENT_DARK = (0, 84, 153)
WHITE = (255, 255, 255)
GREY = (123, 123, 123)


class Canvas:
    def __init__(self, width, height, fill):
        self.width = width
        self.height = height
        self.pixels = [[fill] * width for _ in range(height)]

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def rect(self, x0, y0, x1, y1, colour):
        """Fills x0 <= x < x1, y0 <= y < y1."""
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                self.pixels[y][x] = colour

    def frame(self, x0, y0, x1, y1, colour):
        self.rect(x0, y0, x1, y0 + 1, colour)
        self.rect(x0, y1 - 1, x1, y1, colour)
        self.rect(x0, y0, x0 + 1, y1, colour)
        self.rect(x1 - 1, y0, x1, y1, colour)

    def line(self, x0, y0, x1, y1, colour):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            self.put(round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps), colour)

    def disc(self, cx, cy, r, colour):
        for y in range(cy - r, cy + r + 1):
            for x in range(cx - r, cx + r + 1):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    self.put(x, y, colour)


def bmp_bytes(canvas):
    """A bottom-up 24-bit BITMAPINFOHEADER bitmap file."""
    row = canvas.width * 3
    pad = (4 - row % 4) % 4
    data = bytearray()
    for y in range(canvas.height - 1, -1, -1):
        for r, g, b in canvas.pixels[y]:
            data += bytes((b, g, r))
        data += b"\0" * pad
    header = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height, 1, 24, 0, len(data),
                         2835, 2835, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(data), 0, 0,
                              14 + len(header))
    return file_header + header + bytes(data)


def ico_bytes(canvases):
    """An icon file with one 32-bit image (with its AND mask) per canvas; None is transparent."""
    images = []
    for c in canvases:
        xor = bytearray()
        for y in range(c.height - 1, -1, -1):
            for p in c.pixels[y]:
                xor += bytes((0, 0, 0, 0)) if p is None else bytes((p[2], p[1], p[0], 255))
        mask_row = ((c.width + 31) // 32) * 4
        mask = bytearray()
        for y in range(c.height - 1, -1, -1):
            bits = bytearray(mask_row)
            for x, p in enumerate(c.pixels[y]):
                if p is None:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        header = struct.pack("<IiiHHIIiiII", 40, c.width, c.height * 2, 1, 32, 0,
                             len(xor) + len(mask), 0, 0, 0, 0)
        images.append((c.width, c.height, header + bytes(xor) + bytes(mask)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, data in images:
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, _, data in images:
        out += data
    return out


def banner():
    c = Canvas(359, 72, BACKGROUND)
    c.rect(0, 0, 359, 4, ACCENT)
    # The product's mark on the left: a phone handing a wave of data to a computer.
    c.rect(14, 14, 40, 58, INK)
    c.rect(17, 19, 37, 49, WHITE)
    c.disc(27, 53, 2, WHITE)
    for r in (8, 13, 18):
        for angle_step in range(0, 21):
            a = -math.pi / 4 + angle_step * (math.pi / 2) / 20
            c.put(round(48 + r * math.cos(a)), round(36 + r * math.sin(a)), ACCENT)
    c.rect(74, 20, 110, 46, INK)
    c.rect(77, 23, 107, 43, WHITE)
    c.rect(86, 46, 98, 50, INK)
    c.rect(80, 50, 104, 53, INK)
    # A quiet band of stripes in the middle.
    for i in range(6):
        c.rect(124, 22 + i * 5, 124 + 140 - i * 18, 24 + i * 5, (200, 200, 200))
    # The support link: a button-like panel right of x = 285 with a question mark.
    c.rect(288, 12, 351, 60, ACCENT)
    c.frame(288, 12, 351, 60, ACCENT_DARK)
    c.rect(312, 20, 327, 24, WHITE)
    c.rect(324, 20, 328, 36, WHITE)
    c.rect(316, 33, 328, 37, WHITE)
    c.rect(316, 33, 320, 44, WHITE)
    c.rect(316, 48, 320, 52, WHITE)
    return c


def small(kind):
    c = Canvas(16, 19, BACKGROUND)
    if kind == "phone":
        c.rect(4, 1, 12, 18, INK)
        c.rect(5, 3, 11, 13, WHITE)
        c.put(8, 15, WHITE)
    elif kind == "no_link":
        c.frame(2, 3, 14, 15, GREY)
        c.line(3, 4, 12, 13, GREY)
        c.line(12, 4, 3, 13, GREY)
    elif kind == "bluetooth":
        c.disc(8, 9, 7, ACCENT)
        c.line(7, 3, 7, 15, WHITE)
        c.line(7, 3, 10, 6, WHITE)
        c.line(10, 6, 5, 11, WHITE)
        c.line(5, 7, 10, 12, WHITE)
        c.line(10, 12, 7, 15, WHITE)
    elif kind == "usb":
        c.line(8, 1, 8, 15, INK)
        c.rect(6, 15, 11, 18, INK)
        c.line(8, 10, 4, 6, INK)
        c.rect(3, 4, 6, 7, INK)
        c.line(8, 8, 12, 5, INK)
        c.disc(12, 4, 1, INK)
        c.line(7, 1, 9, 1, INK)
    return c


def icon(size):
    c = Canvas(size, size, None)
    s = size / 16
    # A phone with a wave leaving it, on a clear background.
    c.rect(round(2 * s), round(1 * s), round(9 * s), round(15 * s), ACCENT_DARK)
    c.rect(round(3 * s), round(3 * s), round(8 * s), round(12 * s), WHITE)
    for r in (3, 5):
        for y in range(round((8 - r) * s), round((8 + r) * s) + 1):
            dy = y / s - 8
            dx = max(0.0, r * r - dy * dy) ** 0.5
            c.put(round((9 + dx) * s), y, ACCENT)
    return c


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    files = {
        "banner.bmp": bmp_bytes(banner()),
        "phone.bmp": bmp_bytes(small("phone")),
        "no_link.bmp": bmp_bytes(small("no_link")),
        "bluetooth.bmp": bmp_bytes(small("bluetooth")),
        "usb.bmp": bmp_bytes(small("usb")),
        "kavlen.ico": ico_bytes([icon(16), icon(32)]),
    }
    for name, data in files.items():
        path = os.path.join(out, name)
        # Unchanged files keep their time, so the resources are not bound again for nothing.
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    continue
        except OSError:
            pass
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
