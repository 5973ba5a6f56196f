#!/usr/bin/env python3
"""Draws the application mark (a white "V" on a blue rounded square) into icons/.

Run once by hand when the mark changes; its outputs are committed:
icons/32x32.png, icons/128x128.png, icons/128x128@2x.png and icons/32x32.rgba, the raw
8-bit RGBA pixels (row order, 4,096 bytes) from which the window icon is made at start-up.
"""
import math
import os
import struct
import sys
import zlib

BLUE = (31, 78, 121)
WHITE = (255, 255, 255)
SUN = (242, 182, 50)


def coverage(px, py, size, inside, samples=4):
    hit = 0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) / size
            y = (py + (sy + 0.5) / samples) / size
            hit += inside(x, y)
    return hit / (samples * samples)


def in_rounded_square(x, y, r=0.2):
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def dist_to_segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def in_v(x, y, w=0.085):
    return (dist_to_segment(x, y, 0.27, 0.27, 0.5, 0.76) <= w or
            dist_to_segment(x, y, 0.73, 0.27, 0.5, 0.76) <= w)


def in_sun(x, y):
    return (x - 0.76) ** 2 + (y - 0.24) ** 2 <= 0.075 ** 2


def render(size):
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            base = coverage(px, py, size, in_rounded_square)
            v = coverage(px, py, size, in_v)
            s = coverage(px, py, size, in_sun)
            rgb = [BLUE[i] * (1 - v) + WHITE[i] * v for i in range(3)]
            rgb = [rgb[i] * (1 - s) + SUN[i] * s for i in range(3)]
            # The window icon must be fully opaque: the corners outside the rounded square keep
            # the mark's blue rather than turning transparent.
            rgb = [c * base + BLUE[i] * (1 - base) for i, c in enumerate(rgb)]
            pixels += bytes(int(round(c)) for c in rgb) + b"\xff"
    return bytes(pixels)


def png(size, rgba):
    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        rgba = render(size)
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(size, rgba))
        if size == 32:
            with open(os.path.join(out, "32x32.rgba"), "wb") as f:
                f.write(rgba)


if __name__ == "__main__":
    main()
