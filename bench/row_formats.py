#!/usr/bin/env python3
"""Square 128 of large BMP, TGA, PNM, GIF, PIC, PSD and Radiance HDR files
(and with --smart, smart 200x120 and 64x64 too): peak RSS and wall time of
one call of the tool, this build beside an earlier one (optional), runs interleaved.
Prints a Markdown table with the peak RSS less the source file's own bytes
(the tool holds them). --only keeps the files whose label holds the text.

usage: row_formats.py --tamsel BIN [--before BIN] [--runs N] [--work DIR] [--smart]
                      [--only TEXT]
"""
import argparse
import os
import re
import struct
import subprocess
import time

BIG = 23170  # the largest square the reference decoder holds as RGBA


def write_bmp(path, side, bpp, top_down=False):
    stride = ((side * bpp + 7) // 8 + 3) & ~3
    entries = 1 << bpp if bpp < 16 else 0
    offset = 54 + 4 * entries
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 0, 0, 0, offset))
        f.write(struct.pack("<IiiHHI5I", 40, side, -side if top_down else side, 1, bpp, 0,
                            0, 0, 0, 0, 0))
        f.write(bytes((i * 37 + k) & 255 for i in range(entries) for k in range(4)))
        row = bytes((x * 7) & 255 for x in range(stride))
        for _ in range(side):
            f.write(row)


def write_tga_rle(path, side, bits):
    size = bits // 8
    with open(path, "wb") as f:
        f.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 10 if size > 1 else 11, 0, 0, 0, 0, 0,
                            side, side, bits, 0))
        # Runs of 128 alternating with raw packets, so that rows differ.
        packet = bytes([0xFF]) + bytes(range(size)) + bytes([0x03]) + bytes(range(4 * size))
        per_packet = 132
        whole, left = divmod(side * side, per_packet)
        chunk = packet * 4096
        for _ in range(whole // 4096):
            f.write(chunk)
        f.write(packet * (whole % 4096))
        while left:
            n = min(left, 128)
            f.write(bytes([0x80 | (n - 1)]) + bytes(size))
            left -= n


def write_tga_raw_cut(path, side, bits, keep):
    """An uncompressed TGA cut after `keep` bytes of its pixels."""
    with open(path, "wb") as f:
        f.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, side, side, bits, 0))
        row = bytes((x * 13) & 255 for x in range(side * bits // 8))
        while keep > 0:
            f.write(row[:keep])
            keep -= len(row)


def write_pnm(path, side, kind, maximum, keep=None):
    samples = (3 if kind == "6" else 1) * (2 if maximum > 255 else 1)
    with open(path, "wb") as f:
        f.write(("P%s\n%d %d\n%d\n" % (kind, side, side, maximum)).encode())
        row = bytes((x * 11) & 255 for x in range(side * samples))
        left = side * len(row) if keep is None else keep
        while left > 0:
            f.write(row[:left])
            left -= len(row)


def solid_lzw_codes(pixels, min_size):
    """The codes of a stream of one colour (index 1): each new code spells
    one pixel more than the last; the table starts again when full."""
    clear = 1 << min_size
    codes = [clear]
    left = pixels
    while left > 0:
        codes.append(1)
        left -= 1
        length, nxt = 2, clear + 2
        previous = None
        while left > 0 and nxt < 4095:
            n = min(length, left)
            if n < length:
                # The rest as single pixels.
                codes.extend([1] * n)
                left = 0
                break
            codes.append(nxt if previous is not None else clear + 2)
            previous = nxt
            nxt += 1
            length += 1
            left -= n
        if left > 0:
            codes.append(clear)
    codes.append(clear + 1)
    return codes


def pack_codes(codes, min_size):
    clear = 1 << min_size
    out = bytearray()
    bits = count = 0
    size = min_size + 1
    avail = clear + 2
    first = True
    for code in codes:
        bits |= code << count
        count += size
        while count >= 8:
            out.append(bits & 255)
            bits >>= 8
            count -= 8
        if code == clear:
            size, avail, first = min_size + 1, clear + 2, True
            continue
        if not first:
            avail += 1
            if (avail & ((1 << size) - 1)) == 0 and avail <= 0xFFF:
                size += 1
        first = False
    if count:
        out.append(bits & 255)
    return bytes(out)


def write_gif(path, side, frame, pad_to=0, bad_code=False):
    with open(path, "wb") as f:
        f.write(b"GIF89a" + struct.pack("<HHBBB", side, side, 0x80, 1, 0))
        f.write(bytes([10, 20, 30, 200, 100, 50]))
        if pad_to:
            # A comment that brings the file to pad_to bytes.
            left = pad_to - 13 - 6 - 40
            while left > 0:
                n = min(255, left)
                f.write(b"\x21\xFE" + bytes([n]) + b"c" * n + b"\0")
                left -= n + 4
        f.write(b"," + struct.pack("<HHHHB", (side - frame) // 2, (side - frame) // 2, frame,
                                   frame, 0))
        codes = solid_lzw_codes(frame * frame, 2)
        if bad_code:
            # A code past the table's end, after the first pixel.
            codes = codes[:2] + [7] + codes[2:]
        data = pack_codes(codes, 2)
        f.write(b"\x02")
        for i in range(0, len(data), 255):
            block = data[i:i + 255]
            f.write(bytes([len(block)]) + block)
        f.write(b"\0;")


HDR_BIG = 11585  # the largest square the reference decoder holds as floats


def hdr_rows(width, count):
    """`count` different run-length rows: in each channel runs of 127 of one
    value between copies of 3."""
    rows = []
    for r in range(count):
        parts = []
        for k, base in enumerate((90, 140, 200, 129)):
            chan = bytearray()
            left = width
            while left:
                n = min(127, left)
                chan += bytes([128 + n, (base + r + left) & 255 if k < 3 else 124 + (r + left) % 9])
                left -= n
                if left:
                    n = min(3, left)
                    chan += bytes([n]) + bytes((base + r + i) & 255 if k < 3 else 128 for i in range(n))
                    left -= n
            parts.append(bytes(chan))
        rows.append(bytes([2, 2, width >> 8, width & 255]) + b"".join(parts))
    return rows


def write_hdr(path, width, height, keep_rows=None, extra=b""):
    """Run-length rows; with keep_rows, only that many rows, then `extra`."""
    rows = hdr_rows(width, 64)
    with open(path, "wb") as f:
        f.write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (height, width))
        for y in range(height if keep_rows is None else keep_rows):
            f.write(rows[y % 64])
        f.write(extra)

def psd_header(side, channels, depth, rle):
    return (b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, side, side, depth, 3) +
            struct.pack(">III", 0, 0, 0) + struct.pack(">H", 1 if rle else 0))


def psd_rle_row(side, value):
    """One plane row: a literal of four bytes, then runs of 128 and the rest."""
    runs, rest = divmod(side - 4, 128)
    row = bytes([3, value, value ^ 0x55, 200, 1]) + bytes([0x81, value]) * runs
    if rest:
        row += bytes([257 - rest, value ^ 0xFF])
    return row


def write_psd_rle(path, side, channels, keep=None):
    """Run-length planes of rows that differ (alpha, if any, part transparent),
    cut after `keep` bytes when given."""
    rows = [[psd_rle_row(side, (y * 7 + c * 50) & 255) for y in range(0, 256)]
            for c in range(channels)]
    with open(path, "wb") as f:
        f.write(psd_header(side, channels, 8, True))
        counts = b"".join(struct.pack(">H", len(rows[c][y % 256])) for c in range(channels)
                          for y in range(side))
        f.write(counts)
        written = len(counts) + 34
        for c in range(channels):
            for y in range(side):
                if keep is not None and written >= keep:
                    return
                f.write(rows[c][y % 256])
                written += len(rows[c][y % 256])


def write_psd_runs_across_rows(path, side, channels):
    """Each plane one stream of runs of 128, which cross the rows' ends."""
    with open(path, "wb") as f:
        f.write(psd_header(side, channels, 8, True))
        f.write(struct.pack(">H", 0) * (side * channels))
        runs, rest = divmod(side * side, 128)
        for c in range(channels):
            chunk = bytes([0x81, 40 + c]) * 65536
            for _ in range(runs // 65536):
                f.write(chunk)
            f.write(bytes([0x81, 40 + c]) * (runs % 65536))
            if rest:
                f.write(bytes([257 - rest, 90]) if rest > 1 else bytes([0, 90]))


def write_psd_raw_cut(path, side, channels, depth, keep):
    """Raw planes cut after `keep` bytes of pixels."""
    with open(path, "wb") as f:
        f.write(psd_header(side, channels, depth, False))
        row = bytes((x * 13) & 255 for x in range(side * depth // 8))
        while keep > 0:
            f.write(row[:keep])
            keep -= len(row)

def write_pic(path, side, packets, keep=None):
    """packets: (type, channel mask) each; type 0 plain, 2 runs and literals.
    A row of runs is long runs of one value between literals of eight
    pixels, which carry the row number so that rows differ. keep cuts the
    file after that many bytes."""
    with open(path, "wb") as f:
        f.write(b"\x53\x80\xf6\x34" + bytes(84) + b"PICT" +
                struct.pack(">HHfHH", side, side, 1.0, 3, 0))
        for i, (kind, channel) in enumerate(packets):
            f.write(bytes([1 if i + 1 < len(packets) else 0, 8, kind, channel]))
        left = float("inf") if keep is None else keep - f.tell()
        for y in range(side):
            row = bytearray()
            for kind, channel in packets:
                lanes = bin(channel & 0xF0).count("1")
                if kind == 0:
                    row += bytes((x * 7 + y) & 255 for x in range(side * lanes))
                    continue
                x = 0
                while x < side:
                    run = min(1024, side - x)
                    row += bytes([128]) + struct.pack(">H", run) + bytes(range(lanes))
                    x += run
                    n = min(8, side - x)
                    if n:
                        row += bytes([n - 1]) + bytes([(y + k) & 255 for k in range(n * lanes)])
                        x += n
            if len(row) >= left:
                f.write(row[:int(left)])
                return
            f.write(row)
            left -= len(row)


CASES = [
    ("BMP 1-bit 23170²", "a.bmp", lambda p: write_bmp(p, BIG, 1)),
    ("BMP 8-bit top-down 23170²", "b.bmp", lambda p: write_bmp(p, BIG, 8, top_down=True)),
    ("BMP 24-bit 16384²", "c.bmp", lambda p: write_bmp(p, 16384, 24)),
    ("BMP 1-bit 32768²", "d.bmp", lambda p: write_bmp(p, 32768, 1)),
    ("TGA RLE 24-bit 23170²", "a.tga", lambda p: write_tga_rle(p, BIG, 24)),
    ("TGA RLE grey 23170²", "b.tga", lambda p: write_tga_rle(p, BIG, 8)),
    ("TGA RLE grey 32768²", "c.tga", lambda p: write_tga_rle(p, 32768, 8)),
    ("TGA 24-bit 23170² cut to 17 MB", "d.tga", lambda p: write_tga_raw_cut(p, BIG, 24, 17 << 20)),
    ("PGM 23170²", "a.pgm", lambda p: write_pnm(p, BIG, "5", 255)),
    ("PGM 23170² cut to 136 MB", "c.pgm", lambda p: write_pnm(p, BIG, "5", 255, 136 << 20)),
    ("PPM 16-bit 8192²", "b.ppm", lambda p: write_pnm(p, 8192, "6", 65535)),
    ("GIF 1×1 frame on 23170² (49 KB)", "a.gif", lambda p: write_gif(p, BIG, 1, 49152)),
    ("GIF full frame 23170²", "b.gif", lambda p: write_gif(p, BIG, BIG)),
    ("GIF 1×1 frame on 32768²", "c.gif", lambda p: write_gif(p, 32768, 1, 98304)),
    ("PSD RLE RGB 23170²", "a.psd", lambda p: write_psd_rle(p, BIG, 3)),
    ("PSD RLE RGBA 23170² cut to 17 MB", "b.psd", lambda p: write_psd_rle(p, BIG, 4, 17 << 20)),
    ("PSD RLE grey 23170², runs across rows", "c.psd",
     lambda p: write_psd_runs_across_rows(p, BIG, 1)),
    ("PSD RLE grey 32768², runs across rows", "f.psd",
     lambda p: write_psd_runs_across_rows(p, 32768, 1)),
    ("PSD RGB 23170² cut to 17 MB", "d.psd", lambda p: write_psd_raw_cut(p, BIG, 3, 8, 17 << 20)),
    ("PSD 16-bit RGBA 23170² cut to 17 MB", "e.psd",
     lambda p: write_psd_raw_cut(p, BIG, 4, 16, 17 << 20)),
    ("GIF 3×3 frame on 23170² with a bad code (49 KB)", "d.gif",
     lambda p: write_gif(p, BIG, 3, 49152, bad_code=True)),
    ("PIC RGB runs 23170²", "a.pic", lambda p: write_pic(p, BIG, [(2, 0xE0)])),
    ("PIC RGB runs, alpha runs 23170²", "b.pic",
     lambda p: write_pic(p, BIG, [(2, 0xE0), (2, 0x10)])),
    ("PIC RGB 8192²", "c.pic", lambda p: write_pic(p, 8192, [(0, 0xE0)])),
    ("PIC RGB runs 23170² cut to 8 MB", "d.pic",
     lambda p: write_pic(p, BIG, [(2, 0xE0)], 8 << 20)),
    ("PIC RGB runs 32768²", "e.pic", lambda p: write_pic(p, 32768, [(2, 0xE0)])),
    ("HDR run-length 11585²", "a.hdr", lambda p: write_hdr(p, HDR_BIG, HDR_BIG)),
    ("HDR run-length 32767 × 4096", "b.hdr", lambda p: write_hdr(p, 32767, 4096)),
    ("HDR 11585² cut after 6000 rows", "c.hdr", lambda p: write_hdr(p, HDR_BIG, HDR_BIG, 6000)),
    ("HDR 11585² cut inside row 6000", "d.hdr",
     lambda p: write_hdr(p, HDR_BIG, HDR_BIG, 6000, hdr_rows(HDR_BIG, 1)[0][:900])),
]


SQUARE = ("square 128", ["square", "128"])
SMART = [("smart 200x120", ["smart", "200x120"]), ("smart 64x64", ["smart", "64x64"])]


def run_once(tool, operation, src, dst, rss_file):
    start = time.monotonic()
    command = [tool, operation[0], src, dst] + operation[1:]
    proc = subprocess.run(["/usr/bin/time", "-v", "-o", rss_file, "taskset", "-c", "13"] + command,
                          capture_output=True, text=True)
    wall = time.monotonic() - start
    with open(rss_file) as f:
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
    return wall, rss * 1024, proc.returncode, proc.stderr.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tamsel", required=True)
    parser.add_argument("--before")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/tamsel-row-formats")
    parser.add_argument("--smart", action="store_true", help="smart rows beside square 128")
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    operations = [SQUARE] + (SMART if args.smart else [])
    cases = [c for c in CASES if args.only in c[0]]
    os.makedirs(args.work, exist_ok=True)
    rss_file = os.path.join(args.work, "time-v.txt")
    tools = [("tamsel", args.tamsel)] + ([("before", args.before)] if args.before else [])
    print("| file | size MiB | operation | tool | wall s | peak RSS MiB | beyond the file MiB | result |")
    print("| --- | ---: | --- | --- | ---: | ---: | ---: | --- |")
    for label, name, make in cases:
        path = os.path.join(args.work, name)
        if not os.path.exists(path):
            make(path)
        size = os.path.getsize(path)
        for operation_label, operation in operations:
            results = {t: [] for t, _ in tools}
            outputs = {}
            for _ in range(args.runs):
                for tool, binary in tools:
                    dst = os.path.join(args.work, "out-%s.png" % tool)
                    results[tool].append(run_once(binary, operation, path, dst, rss_file))
                    outputs[tool] = open(dst, "rb").read() if os.path.exists(dst) else None
                    if os.path.exists(dst):
                        os.remove(dst)
            for tool, _ in tools:
                runs = results[tool]
                wall = sorted(r[0] for r in runs)[len(runs) // 2]
                rss = max(r[1] for r in runs)
                code, message = runs[-1][2], runs[-1][3]
                same = ("" if tool == "tamsel" or outputs.get("tamsel") == outputs.get(tool)
                        else " (bytes differ)")
                result = ("ok" if code == 0 else "fails: " + message[:60]) + same
                print("| %s | %.1f | %s | %s | %.2f | %.0f | %.0f | %s |" % (
                    label, size / 2**20, operation_label, tool, wall, rss / 2**20,
                    (rss - size) / 2**20, result), flush=True)
        os.remove(path)


if __name__ == "__main__":
    main()
