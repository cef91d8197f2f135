#!/usr/bin/env python3
"""Writes the demo's sample picture: a 960x640 RGB PNG with a sky gradient,
a sun, hills and a small detailed patch off centre (the smart crop finds it)."""
import math
import struct
import sys
import zlib

W, H = 960, 640


def pixel(x, y):
    sky = (int(90 + 100 * y / H), int(150 + 60 * y / H), 235)
    r, g, b = sky
    if (x - 720) ** 2 + (y - 150) ** 2 < 70 ** 2:
        r, g, b = 250, 220, 90
    hill = 430 + 60 * math.sin(x / 110.0) + 25 * math.sin(x / 37.0)
    if y > hill:
        shade = int(40 * math.sin(x / 13.0 + y / 17.0))
        r, g, b = 60 + shade // 2, 140 + shade, 60
    if 180 <= x < 300 and 360 <= y < 470:
        checker = ((x // 6) + (y // 6)) % 2
        r, g, b = (240, 40, 40) if checker else (20, 20, 120)
    return bytes((max(0, min(255, r)), max(0, min(255, g)), max(0, min(255, b))))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    rows = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(W)) for y in range(H))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
