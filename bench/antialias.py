#!/usr/bin/python3
"""Aliasing and time of tamsel's two kernels beside Pillow and vipsthumbnail.

Shrinks two pictures that alias when a kernel keeps a fixed number of source
pixels per output pixel, 1-pixel black and white stripes and a zone plate
(rings whose frequency rises to the Nyquist limit at the corners), by about 2.3,
4.3 and 7.8, and prints the output's standard deviation (the stripes' ideal is 0:
every output pixel covers as much black as white) and the time per
thumbnail. Pillow's LANCZOS filter and vipsthumbnail are the peers.

    /usr/bin/python3 bench/antialias.py [path/to/tamsel]   (default: build/tools/tamsel)

Needs python3-pil, python3-numpy and libvips-tools. Not part of the tests.
"""
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

SIDE = 1000
RUNS = 5


def stripes():
    row = np.array([0 if x % 2 == 0 else 255 for x in range(SIDE)], dtype=np.uint8)
    return np.tile(row, (SIDE, 1))


def zone_plate():
    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.float64)
    r2 = (x - SIDE / 2) ** 2 + (y - SIDE / 2) ** 2
    return np.round(127.5 + 127.5 * np.cos(math.pi * r2 / SIDE)).astype(np.uint8)


def gray(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("L"), dtype=np.float64)


def timed(command):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True)
        best = min(best, time.perf_counter() - start)
    return best


def pillow(source, target, size):
    def once():
        with Image.open(source) as image:
            image.convert("RGB").resize((size, size), Image.LANCZOS).save(target)
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        once()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    tool = sys.argv[1] if len(sys.argv) > 1 else "build/tools/tamsel"
    with tempfile.TemporaryDirectory() as work:
        pictures = {"stripes": stripes(), "zone plate": zone_plate()}
        print(f"{SIDE}x{SIDE} sources; stddev of the output, best time of {RUNS} runs "
              "(a whole process each, Pillow in this process)\n")
        print("| picture | reduction | tamsel | tamsel --antialias | Pillow LANCZOS | vipsthumbnail |")
        print("|---|---:|---:|---:|---:|---:|")
        for name, pixels in pictures.items():
            source = os.path.join(work, name.replace(" ", "_") + ".png")
            Image.fromarray(pixels).convert("RGB").save(source)
            # Reductions that fall between whole factors, as real ones do.
            for size in (430, 230, 128):
                factor = SIDE / size
                cells = []
                for label, command in (
                        ("default", [tool, "square", source, None, str(size)]),
                        ("antialias", [tool, "--antialias", "square", source, None, str(size)]),
                        ("vips", ["vipsthumbnail", source, "-s", f"{size}x{size}", "-o", None])):
                    target = os.path.join(work, f"{label}.png")
                    command = [target if part is None else part for part in command]
                    seconds = timed(command)
                    cells.append((label, gray(target).std(), seconds))
                target = os.path.join(work, "pillow.png")
                seconds = pillow(source, target, size)
                cells.insert(2, ("pillow", gray(target).std(), seconds))
                text = " | ".join(f"{sd:.1f} ({seconds * 1000:.0f} ms)" for _, sd, seconds in cells)
                print(f"| {name} | {factor:.2f}x | {text} |")
        # Time alone on a photo-sized JPEG, where the default decodes only
        # the rows and columns its kernel reads.
        photo = os.path.join(work, "photo.jpg")
        y, x = np.mgrid[0:3000, 0:4000]
        pixels = ((x * 7 + y * 3) % 256).astype(np.uint8)
        Image.fromarray(np.dstack([pixels, pixels[::-1], pixels]))\
            .save(photo, quality=90)
        print("\n4000x3000 JPEG to square 256, best of", RUNS, "runs:")
        for label, command in (
                ("tamsel", [tool, "square", photo, os.path.join(work, "d.png"), "256"]),
                ("tamsel --antialias",
                 [tool, "--antialias", "square", photo, os.path.join(work, "a.png"), "256"]),
                ("vipsthumbnail", ["vipsthumbnail", photo, "-s", "256x256", "-m", "centre",
                                   "-o", os.path.join(work, "v.png")])):
            print(f"  {label}: {timed(command) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
