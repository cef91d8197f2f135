#!/usr/bin/env python3
"""Writes the seed corpus of the PNG differential harness: the PNG seeds of
make_seeds.py (plain files, without the operation header) and variants of
the layouts the library's decoder takes: every depth and colour type, keys,
palette transparency, stored and fixed-code streams, many small data chunks.

usage: make_png_seeds.py OUTPUT_DIR
"""
import os
import sys
import zlib

import make_seeds as seeds


def restream(png_bytes, level, strategy, split):
    """The same file with its image data recompressed and cut into chunks."""
    pos, chunks, data = 8, [], b""
    while pos < len(png_bytes):
        n = int.from_bytes(png_bytes[pos:pos + 4], "big")
        kind = png_bytes[pos + 4:pos + 8]
        body = png_bytes[pos + 8:pos + 8 + n]
        if kind == b"IDAT":
            data += body
        else:
            chunks.append((kind, body))
        pos += 12 + n
    raw = zlib.decompress(data)
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 8, strategy)
    stream = c.compress(raw) + c.flush()
    out = png_bytes[:8]
    for kind, body in chunks:
        if kind == b"IEND":
            for at in range(0, len(stream), split):
                out += seeds.png_chunk(b"IDAT", stream[at:at + split])
        out += seeds.png_chunk(kind, body)
    return out


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    files = dict(seeds.png_seeds())
    rgba = seeds.pattern(13, 9, 4)
    palette = [(i * 40 & 255, 255 - i * 30 & 255, i * 90 & 255) for i in range(200)]
    files.update({
        "grey2": seeds.png(11, 4, 0, 2, lambda x, y: ((x * y) & 3,)),
        "grey8_trns": seeds.png(9, 6, 0, 8, lambda x, y: (x * 30 & 255,), trns=b"\x00\x3c"),
        "grey16_trns": seeds.png(5, 5, 0, 16, lambda x, y: (x * 9000,), trns=b"\x46\x50"),
        "rgb16_trns": seeds.png(5, 3, 2, 16, lambda x, y: (x * 9000, 0, y), trns=b"\x00\x00" * 3),
        "grey_alpha16": seeds.png(6, 3, 4, 16, lambda x, y: (x * 9000, y * 20000)),
        "palette1_trns": seeds.png(17, 3, 3, 1, lambda x, y: ((x ^ y) & 1,), palette=palette[:2],
                                   trns=b"\x80"),
        "palette4_short": seeds.png(9, 9, 3, 4, lambda x, y: ((x + y) % 16,), palette=palette[:9]),
        "palette8_trns": seeds.png(13, 9, 3, 8, lambda x, y: ((x * y) % 200,), palette=palette,
                                   trns=bytes(range(0, 200, 3))),
        "rgba8_wide": seeds.png(13, 9, 6, 8, lambda x, y: rgba[y][x]),
    })
    for name in list(files):
        if "interlaced" in name or "iphone" in name:
            continue
        files[name + "_stored"] = restream(files[name], 0, zlib.Z_DEFAULT_STRATEGY, 1 << 20)
        files[name + "_fixed_chunks"] = restream(files[name], 9, zlib.Z_FIXED, 5)
    for name, data in sorted(files.items()):
        with open(os.path.join(out_dir, name + ".png"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
