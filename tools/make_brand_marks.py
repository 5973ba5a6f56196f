#!/usr/bin/env python3
"""Draws the interface's square paper-plane mark as PNG files and the page's favicon.ico.

Run by hand when the mark changes; its outputs are committed under ui/public/:
brand/mark-16.png ... brand/mark-512.png (16, 32, 48, 64, 128, 256 and 512 pixels),
apple-touch-icon.png (180 pixels) and favicon.ico (16, 32 and 48 pixels, PNG entries).
The SVG versions of the mark (icon.svg, icon-petite.svg) are drawn by hand beside them.
"""
import os
import struct
import sys

from make_icons import coverage, in_rounded_square, png

TOP = (169, 139, 247)     # #A98BF7
BOTTOM = (123, 91, 240)   # #7B5BF0
WHITE = (255, 255, 255)
PALE = (201, 184, 255)    # #C9B8FF

MAIN_WING = ((0.17, 0.53), (0.83, 0.23), (0.57, 0.81))
FOLD = ((0.83, 0.23), (0.45, 0.59), (0.57, 0.81))


def in_triangle(x, y, tri):
    (ax, ay), (bx, by), (cx, cy) = tri

    def side(px, py, qx, qy):
        return (x - qx) * (py - qy) - (px - qx) * (y - qy)

    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def render(size):
    pixels = bytearray()
    for py in range(size):
        t = py / max(1, size - 1)
        bg = [TOP[i] * (1 - t) + BOTTOM[i] * t for i in range(3)]
        for px in range(size):
            base = coverage(px, py, size, in_rounded_square)
            sheen = 0.18 * max(0.0, 1 - py / (size * 0.35))
            rgb = [bg[i] * (1 - sheen) + 255 * sheen for i in range(3)]
            wing = coverage(px, py, size, lambda x, y: in_triangle(x, y, MAIN_WING))
            fold = coverage(px, py, size, lambda x, y: in_triangle(x, y, FOLD))
            rgb = [rgb[i] * (1 - wing) + WHITE[i] * wing for i in range(3)]
            rgb = [rgb[i] * (1 - fold) + PALE[i] * fold for i in range(3)]
            pixels += bytes(int(round(c)) for c in rgb) + bytes([int(round(255 * base))])
    return bytes(pixels)


def ico(entries):
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    directory, blobs = b"", b""
    for size, data in entries:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return header + directory + blobs


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "ui", "public")
    os.makedirs(os.path.join(out, "brand"), exist_ok=True)
    rendered = {}
    for size in (16, 32, 48, 64, 128, 180, 256, 512):
        rendered[size] = png(size, render(size))
    for size in (16, 32, 48, 64, 128, 256, 512):
        with open(os.path.join(out, "brand", f"mark-{size}.png"), "wb") as f:
            f.write(rendered[size])
    with open(os.path.join(out, "apple-touch-icon.png"), "wb") as f:
        f.write(rendered[180])
    with open(os.path.join(out, "favicon.ico"), "wb") as f:
        f.write(ico([(s, rendered[s]) for s in (16, 32, 48)]))


if __name__ == "__main__":
    main()
