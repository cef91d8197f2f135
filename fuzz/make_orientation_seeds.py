#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_orientation: the start of a JPEG with an
APP1 Exif segment (after an APP0), a PNG with an eXIf chunk, and bare TIFF
structures in both byte orders, for every orientation.

usage: make_orientation_seeds.py OUTPUT_DIR
"""
import os
import struct
import sys
import zlib


def tiff(orientation, big_endian):
    e = ">" if big_endian else "<"
    return ((b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", 8) + struct.pack(e + "H", 2)
            + struct.pack(e + "HHII", 0x0110, 2, 4, 0x41424300)
            + struct.pack(e + "HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(e + "I", 0))


def main(out):
    os.makedirs(out, exist_ok=True)
    for orientation in range(1, 9):
        for big_endian in (True, False):
            body = b"Exif\0\0" + tiff(orientation, big_endian)
            jpeg = (b"\xff\xd8\xff\xe0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
                    + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + b"\xff\xda\x00\x02")
            exif = tiff(orientation, big_endian)
            chunk = struct.pack(">I", len(exif)) + b"eXIf" + exif + struct.pack(">I", zlib.crc32(b"eXIf" + exif))
            png = b"\x89PNG\r\n\x1a\n" + chunk + b"\0\0\0\0IEND\xaeB`\x82"
            order = "mm" if big_endian else "ii"
            for kind, data in (("jpeg", jpeg), ("png", png), ("tiff", exif)):
                with open(os.path.join(out, f"{kind}-{order}-{orientation}"), "wb") as f:
                    f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
