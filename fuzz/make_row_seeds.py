#!/usr/bin/env python3
"""Writes the seeds of fuzz_rows_differential: small BMP, TGA, PNM, GIF, PIC
and Radiance HDR files of every kind the library's row-ordered decoders take.
and PSD files of every kind the library's row-ordered decoders take.

usage: make_row_seeds.py DIR
"""
import os
import random
import struct
import sys


def bmp(w, h, bpp, header=40, compress=0, masks=(0, 0, 0, 0), palette=None, top_down=False,
        clear_alpha=False, rng=random.Random(1)):
    entries = (1 << bpp if palette is None else palette) if bpp < 16 else 0
    entry = 3 if header == 12 else 4
    masks_after = header in (40, 56) and compress == 3
    offset = 14 + header + (12 if masks_after else 0) + entries * entry
    info = b""
    if header == 12:
        info = struct.pack("<IHHHH", 12, w, h, 1, bpp)
    else:
        info = struct.pack("<IiiHHI5I", header, w, -h if top_down else h, 1, bpp, compress,
                           0, 0, 0, 0, 0)
        if header == 56:
            info += bytes(16)
        if header >= 108:
            info += struct.pack("<4I", *masks) + bytes(52 if header == 108 else 68)
    extra = struct.pack("<3I", *masks[:3]) if masks_after else b""
    body = bytes(rng.randrange(256) for _ in range(entries * entry))
    stride = ((w * bpp + 7) // 8 + 3) & ~3
    pixels = bytearray(rng.randrange(256) for _ in range(stride * h))
    if clear_alpha:
        for i in range(3, len(pixels), 4):
            pixels[i] = 0
    head = b"BM" + struct.pack("<IHHI", 0, 0, 0, offset)
    return head + info + extra + body + bytes(pixels)


def tga(w, h, kind, bits, palette_bits=0, palette_length=0, top_down=False, rng=random.Random(2)):
    head = struct.pack("<BBBHHBHHHHBB", 0, 1 if palette_bits else 0, kind, 0, palette_length,
                       palette_bits, 0, 0, w, h, bits, 0x20 if top_down else 0)
    body = bytes(rng.randrange(256) for _ in range(palette_length * ((palette_bits + 7) // 8)))
    size = (bits + 7) // 8
    pixel = lambda: bytes(rng.randrange(min(palette_length, 256)) if palette_bits and i == 0
                          else (0 if palette_bits else rng.randrange(256)) for i in range(size))
    data = b""
    if kind < 8:
        data = b"".join(pixel() for _ in range(w * h))
    else:
        left = w * h
        while left:
            n = min(left, rng.randrange(1, 20))
            if rng.randrange(2):
                data += bytes([0x80 | (n - 1)]) + pixel()
            else:
                data += bytes([n - 1]) + b"".join(pixel() for _ in range(n))
            left -= n
    return head + body + data


def pnm(w, h, kind, maximum, rng=random.Random(3)):
    samples = (3 if kind == "6" else 1) * w * h * (2 if maximum > 255 else 1)
    head = ("P%s\n# seed\n%d %d\n%d\n" % (kind, w, h, maximum)).encode()
    return head + bytes(rng.randrange(256) for _ in range(samples))


def lzw(indices, min_size):
    clear, size, table, nxt = 1 << min_size, min_size + 1, {}, (1 << min_size) + 2
    bits, count, out = 0, 0, bytearray()

    def emit(code):
        nonlocal bits, count
        bits |= code << count
        count += size
        while count >= 8:
            out.append(bits & 255)
            bits >>= 8
            count -= 8

    emit(clear)
    current = None
    for index in indices:
        if current is None:
            current = index
            continue
        if (current, index) in table:
            current = table[(current, index)]
            continue
        emit(current)
        if nxt < 4096:
            table[(current, index)] = nxt
            nxt += 1
            if nxt > (1 << size) and size < 12:
                size += 1
        current = index
    emit(current)
    emit(clear + 1)
    if count:
        out.append(bits & 255)
    blocks = b"".join(bytes([len(out[i:i + 255])]) + out[i:i + 255] for i in range(0, len(out), 255))
    return bytes([min_size]) + blocks + b"\0"


def gif(w, h, global_bits=3, local_bits=0, background=0, transparent=-1, interlaced=False,
        inset=0, rng=random.Random(4)):
    out = b"GIF89a" + struct.pack("<HHBBB", w, h, (0x80 | (global_bits - 1)) if global_bits else 0,
                                  background, 0)
    out += bytes(rng.randrange(256) for _ in range(3 << global_bits if global_bits else 0))
    if transparent >= 0:
        out += bytes([0x21, 0xF9, 4, 1, 0, 0, transparent, 0])
    x, y = min(inset, (w - 1) // 2), min(inset, (h - 1) // 2)
    fw, fh = w - 2 * x, h - 2 * y
    flags = ((0x80 | (local_bits - 1)) if local_bits else 0) | (0x40 if interlaced else 0)
    out += b"," + struct.pack("<HHHHB", x, y, fw, fh, flags)
    out += bytes(rng.randrange(256) for _ in range(3 << local_bits if local_bits else 0))
    bits = max(global_bits, local_bits, 2)
    out += lzw([rng.randrange(1 << bits) if rng.randrange(4) == 0 else (i // 3) % (1 << bits)
                for i in range(fw * fh)], bits)
    return out + b";"


def hdr(w, h, kind, signature=b"#?RADIANCE", rng=random.Random(5)):
    """kind: "flat" (4 bytes a pixel), "rle" (runs and copies in each channel) or
    "rle_then_flat" (half the rows, then the picture again as flat pixels)."""
    head = signature + b"\n# seed\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (h, w)
    pixel = lambda: bytes([rng.randrange(256), rng.randrange(256), rng.randrange(256),
                           rng.choice((0, 120, 126, 128, 130, 133, rng.randrange(256)))])
    if kind == "flat":
        return head + b"".join(pixel() for _ in range(w * h))
    data = b""
    for _ in range(h // 2 if kind == "rle_then_flat" else h):
        data += bytes([2, 2, w >> 8, w & 255])
        for _ in range(4):
            left = w
            while left:
                n = min(left, rng.randrange(1, 12))
                if rng.randrange(2):
                    data += bytes([128 + n, rng.randrange(256)])
                else:
                    data += bytes([n]) + bytes(rng.randrange(256) for _ in range(n))
                left -= n
    if kind == "rle_then_flat":
        data += b"\x03" + b"".join(pixel() for _ in range(w * h))[1:]
    return head + data


def psd(w, h, channels, depth=8, rle=False, section=0, across_rows=False,
        rng=random.Random(5)):
    head = b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, h, w, depth, 3)
    for _ in range(3):
        head += struct.pack(">I", section) + bytes(rng.randrange(256) for _ in range(section))
    head += struct.pack(">H", 1 if rle else 0)
    samples = bytearray(rng.randrange(256) for _ in range(w * h * depth // 8 * channels))
    if not rle:
        return head + bytes(samples)
    # Row byte counts (never read), then packets that break at every row's
    # end, or only at every plane's (of w x h bytes).
    head += b"".join(struct.pack(">H", rng.randrange(65536)) for _ in range(h * channels))
    split = w * h if across_rows else w
    data = bytearray()
    i = 0
    while i < len(samples):
        room = min(len(samples), (i // split + 1) * split) - i
        kind = rng.randrange(6)
        if kind == 0:
            data.append(128)
            continue
        n = rng.randrange(1, min(128, room) + 1)
        if kind <= 2 and n >= 2:
            data += bytes([257 - n, samples[i]])
        else:
            data += bytes([n - 1]) + samples[i:i + n]
        i += n
    return head + bytes(data)


def gif_with_bad_code():
    """A 2 x 2 frame of 3-bit codes: the clear code (4), then 7, past the
    table's end."""
    out = b"GIF89a" + struct.pack("<HHBBB", 2, 2, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255])
    out += b"," + struct.pack("<HHHHB", 0, 0, 2, 2, 0)
    return out + bytes([2, 1, 0x3C, 0]) + b";"


def pic(w, h, packets, rng=random.Random(5)):
    """packets: (type, channel mask) each; type 0 plain, 1 runs, 2 runs and literals."""
    out = b"\x53\x80\xf6\x34" + bytes(84) + b"PICT" + struct.pack(">HHfHH", w, h, 1.0, 3, 0)
    for i, (kind, channel) in enumerate(packets):
        out += bytes([1 if i + 1 < len(packets) else 0, 8, kind, channel])
    lanes = [bin(channel & 0xF0).count("1") for _, channel in packets]
    value = lambda n: bytes(rng.randrange(256) for _ in range(n))
    for _ in range(h):
        for (kind, _), n in zip(packets, lanes):
            left = w
            if kind == 0:
                out += value(w * n)
                continue
            while left:
                run = rng.randrange(1, min(left, 128) + 1)
                if kind == 1:
                    out += bytes([run]) + value(n)
                elif rng.randrange(3) == 0:
                    out += bytes([run - 1]) + value(run * n)
                elif run >= 2 and rng.randrange(2):
                    out += bytes([127 + run]) + value(n)
                else:
                    out += bytes([128]) + struct.pack(">H", run) + value(n)
                left -= run
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "bmp_core8": bmp(5, 3, 8, header=12),
        "bmp_core24": bmp(4, 3, 24, header=12),
        "bmp_1": bmp(9, 4, 1),
        "bmp_4_short": bmp(5, 3, 4, palette=3),
        "bmp_8_top": bmp(6, 4, 8, top_down=True),
        "bmp_16": bmp(5, 3, 16),
        "bmp_16_fields": bmp(5, 3, 16, compress=3, masks=(0xF800, 0x07E0, 0x001F, 0)),
        "bmp_24": bmp(5, 3, 24),
        "bmp_32": bmp(4, 3, 32),
        "bmp_32_clear": bmp(4, 3, 32, clear_alpha=True),
        "bmp_v4_alpha": bmp(4, 3, 16, header=108, compress=3, masks=(0xF00, 0xF0, 0xF, 0xF000)),
        "bmp_v5_32": bmp(3, 3, 32, header=124, compress=3,
                         masks=(0xFF, 0xFF00, 0xFF0000, 0xFF000000)),
        "tga_grey": tga(5, 3, 3, 8),
        "tga_grey_alpha": tga(4, 3, 3, 16, top_down=True),
        "tga_rgb15": tga(4, 3, 2, 15),
        "tga_rgb24": tga(5, 3, 2, 24),
        "tga_rgb32": tga(3, 3, 2, 32, top_down=True),
        "tga_rle24": tga(7, 4, 10, 24),
        "tga_rle16": tga(6, 3, 10, 16),
        "tga_palette": tga(5, 3, 1, 8, 24, 16),
        "tga_palette16": tga(4, 4, 1, 16, 16, 300),
        "tga_rle_palette": tga(7, 3, 9, 8, 32, 20, top_down=True),
        "pnm_pgm": pnm(5, 3, "5", 255),
        "pnm_pgm16": pnm(4, 3, "5", 1000),
        "pnm_ppm": pnm(4, 3, "6", 255),
        "pnm_ppm16": pnm(3, 3, "6", 65535),
        "gif_global": gif(7, 5),
        "gif_background": gif(9, 7, background=3, inset=2),
        "gif_transparent": gif(6, 6, transparent=2),
        "gif_interlaced": gif(5, 11, interlaced=True),
        "gif_local": gif(8, 4, global_bits=0, local_bits=4, transparent=1),
        "gif_large": gif(60, 40, global_bits=8),
        "hdr_flat": hdr(5, 4, "flat"),
        "hdr_flat_rgbe": hdr(1, 3, "flat", signature=b"#?RGBE"),
        "hdr_rle": hdr(19, 5, "rle"),
        "hdr_rle_wide": hdr(200, 2, "rle", signature=b"#?RGBE"),
        "hdr_rle_then_flat": hdr(9, 6, "rle_then_flat"),
        "psd_grey": psd(5, 3, 1),
        "psd_rgb": psd(4, 3, 3, section=4),
        "psd_rgba": psd(3, 3, 4),
        "psd_five": psd(3, 2, 5),
        "psd_rgb16": psd(3, 3, 3, depth=16),
        "psd_rgba16": psd(2, 3, 4, depth=16),
        "psd_rle_grey": psd(7, 3, 1, rle=True),
        "psd_rle_grey_alpha": psd(4, 3, 2, rle=True),
        "psd_rle_rgb": psd(6, 4, 3, rle=True, section=3),
        "psd_rle_rgba": psd(5, 5, 4, rle=True),
        "psd_rle_rgba_across": psd(9, 3, 4, rle=True, across_rows=True),
        "psd_rle_rgb16": psd(4, 3, 3, depth=16, rle=True),
        "psd_rle_none": psd(3, 3, 0, rle=True),
        "psd_rle_large": psd(200, 60, 4, rle=True),
        # Files stb refuses late, which the decoders refuse with its reason:
        # samples cut short, a code the table does not hold yet.
        "pnm_ppm_cut": pnm(4, 3, "6", 255)[:-5],
        "gif_bad_code": gif_with_bad_code(),
        "pic_rgb": pic(5, 3, [(0, 0xE0)]),
        "pic_rgba_runs": pic(7, 4, [(1, 0xF0)]),
        "pic_rgb_mixed": pic(9, 5, [(2, 0xE0)]),
        "pic_rgb_alpha": pic(6, 3, [(2, 0xE0), (1, 0x10)]),
        "pic_channels": pic(4, 4, [(0, 0x80), (1, 0x40), (2, 0x20), (2, 0x10)]),
        "pic_wide_mixed": pic(300, 2, [(2, 0xF0)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
