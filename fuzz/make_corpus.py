#!/usr/bin/env python3
"""Writes the fixed corpus of malformed image files that the test suite runs
through every operation (tests/test_hostile.cpp), and its manifest.

Each line of MANIFEST is "name<TAB>expectation":
  ok       the call must succeed (the valid seeds of make_seeds.py);
  any      the file may decode (the decoder tolerates the damage) or fail;
  fail     the call must fail;
  fail:M   the call must fail with exactly M, where {src} is the source path.
Whatever the outcome, a failure must carry a catalogue message, leave no file
and leak nothing; a success must write a thumbnail of the right size.

usage: make_corpus.py OUTPUT_DIR
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_seeds as seeds  # noqa: E402


def png_with_header(w, h, depth=8, colour=6, idat=b""):
    out = b"\x89PNG\r\n\x1a\n" + seeds.png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth,
                                                                     colour, 0, 0, 0))
    return out + seeds.png_chunk(b"IDAT", idat or zlib.compress(b"\x00" * 8)) + \
        seeds.png_chunk(b"IEND", b"")


def jpeg_with_size(w, h, truncate=True):
    """A grey baseline JPEG header declaring w x h, with (almost) no data."""
    full = seeds.jpeg(8, 8, [(1, 1)], lambda c, bx, by: 90)
    sof = full.index(b"\xff\xc0")
    out = full[:sof + 5] + struct.pack(">HH", h, w) + full[sof + 9:]
    return out[:out.index(b"\xff\xda") + 12] if truncate else out


def gif_with_size(w, h):
    return b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80, 0, 0) + b"\x00" * 6 + \
        b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x02\x02\x44\x01\x00\x3b"


def bmp_with_size(w, h):
    return seeds.bmp(1, 1, 24, [b"\x10\x20\x30"])[:18] + struct.pack("<ii", w, h) + \
        seeds.bmp(1, 1, 24, [b"\x10\x20\x30"])[26:]


def tga_with_size(w, h, rle=False):
    head = struct.pack("<BBB", 0, 0, 10 if rle else 2) + b"\x00" * 5 + \
        struct.pack("<HHHHBB", 0, 0, w, h, 24, 0)
    return head + (b"\xff\x10\x20\x30" * 4 if rle else b"\x10\x20\x30" * 4)


def psd_with_size(w, h):
    data = seeds.psd(2, 2, 3)
    return data[:14] + struct.pack(">II", h, w) + data[22:]


def hdr_with_size(w, h):
    return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + f"-Y {h} +X {w}\n".encode() + b"\x80" * 8


def pnm_with_size(w, h):
    return f"P6\n{w} {h}\n255\n".encode() + b"\x10\x20\x30" * 3


def pic_with_size(w, h):
    data = seeds.pic(2, 2, alpha=False, compression=0)
    return data[:92] + struct.pack(">HH", w, h) + data[96:]


def cases():
    """(name, bytes or None for a special case, expectation)."""
    out = []
    too_large = "fail:image too large: {}x{}"
    images = seeds.all_images()

    # Every valid seed cut short at several points: decoders must stop cleanly.
    for name, data in sorted(images.items()):
        out.append((f"valid_{name}", data, "ok"))
        for label, cut in (("header", min(len(data) - 1, 20)), ("half", len(data) // 2),
                           ("last_byte", len(data) - 1)):
            out.append((f"truncated_{label}_{name}", data[:cut], "any"))
        # One byte flipped in the middle of the pixel data.
        middle = bytearray(data)
        middle[len(data) * 2 // 3] ^= 0x5A
        out.append((f"flipped_{name}", bytes(middle), "any"))

    # Wrong CRCs: the decoder does not check them, but must not misbehave.
    png = images["png_rgba8"]
    ihdr_crc = 8 + 8 + 13
    out.append(("png_bad_ihdr_crc", png[:ihdr_crc] + b"\xde\xad\xbe\xef" + png[ihdr_crc + 4:],
                "any"))
    out.append(("png_bad_idat_crc", png[:-16] + b"\x00\x00\x00\x00" + png[-12:], "any"))
    out.append(("png_bad_zlib_adler", png_with_header(1, 1, idat=zlib.compress(b"\x00\x01\x02\x03\x04")[:-4] + b"\x00\x00\x00\x00"), "any"))
    out.append(("png_garbage_zlib", png_with_header(4, 4, idat=b"\x78\x9c" + b"\xff" * 40), "fail"))
    out.append(("png_no_idat", png[:33] + seeds.png_chunk(b"IEND", b""), "fail"))
    out.append(("png_bad_depth", png_with_header(2, 2, depth=7), "fail"))
    out.append(("png_palette_without_plte", png_with_header(2, 2, colour=3), "fail"))

    # Zero sizes.
    for name, data in (("png", png_with_header(0, 5)), ("png_h", png_with_header(5, 0)),
                       ("jpeg", jpeg_with_size(0, 8, truncate=False)),
                       ("gif", gif_with_size(0, 4)), ("bmp", bmp_with_size(4, 0)),
                       ("bmp_w", bmp_with_size(0, 4)), ("tga", tga_with_size(0, 4)),
                       ("psd", psd_with_size(3, 0)), ("hdr", hdr_with_size(0, 3)),
                       ("pnm", pnm_with_size(0, 3)), ("pic", pic_with_size(0, 2))):
        out.append((f"zero_size_{name}", data, "fail"))

    # Declared sizes above the library's limit, refused before any decoding.
    for name, data, w, h in (("png_wide", png_with_header(40000, 1), 40000, 1),
                             ("png_tall", png_with_header(1, 40000), 1, 40000),
                             ("jpeg", jpeg_with_size(60000, 60000), 60000, 60000),
                             ("gif", gif_with_size(65535, 2), 65535, 2),
                             ("bmp", bmp_with_size(40000, 2), 40000, 2),
                             ("bmp_top_down", bmp_with_size(100, -40000), 100, 40000),
                             ("tga", tga_with_size(65535, 65535), 65535, 65535),
                             ("psd", psd_with_size(40000, 3), 40000, 3),
                             ("hdr", hdr_with_size(2, 50000), 2, 50000),
                             ("pnm", pnm_with_size(33000, 1), 33000, 1),
                             ("pic", pic_with_size(65535, 1), 65535, 1)):
        out.append((f"huge_size_{name}", data, too_large.format(w, h)))
    # Sizes beyond what the decoder itself accepts or can count.
    out.append(("huge_size_png_2g", png_with_header(0x7FFFFFFF, 0x7FFFFFFF), "fail"))
    out.append(("huge_size_png_4g", png_with_header(0xFFFFFFFF, 1), "fail"))
    out.append(("huge_size_pnm_overflow", pnm_with_size(99999999999, 3), "fail"))
    out.append(("huge_size_bmp_int_min", bmp_with_size(1, -0x80000000), "fail"))
    # Within the limit but truncated: decodes (as zeros) or fails, never more.
    out.append(("large_truncated_tga", tga_with_size(1500, 1200, rle=True), "any"))
    out.append(("large_truncated_jpeg", jpeg_with_size(1200, 1000), "any"))
    out.append(("large_truncated_gif", gif_with_size(1000, 1000), "any"))

    # Files that are no picture at all.
    out.append(("empty_file", b"", "fail:cannot decode '{src}': unknown image type"))
    out.append(("one_byte", b"\x89", "fail:cannot decode '{src}': unknown image type"))
    out.append(("prose.png", b"This is no picture, only a few words of text.\n",
                "fail:cannot decode '{src}': unknown image type"))
    out.append(("only_png_signature", b"\x89PNG\r\n\x1a\n", "fail"))
    out.append(("only_jpeg_soi", b"\xff\xd8\xff", "fail"))
    out.append(("random_bytes", bytes((i * 7919 + 13) % 256 for i in range(600)), "fail"))
    return out


def main(folder):
    os.makedirs(folder, exist_ok=True)
    lines = []
    for name, data, expectation in cases():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        lines.append(f"{name}\t{expectation}")
    with open(os.path.join(folder, "MANIFEST"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
