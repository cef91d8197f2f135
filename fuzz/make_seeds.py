#!/usr/bin/env python3
"""Writes the fuzz harness's seed corpus: one small valid file for every
decoder format and for each decoding path worth reaching (bit depths,
palettes, interlacing, progressive JPEG, RLE variants ...).

Each seed starts with the harness's six header bytes (operation, width,
height, ratio and extension, source name, allocation fault), followed by the
file. The image generators are also used by make_corpus.py.

usage: make_seeds.py OUTPUT_DIR
"""
import os
import struct
import sys
import zlib


def pattern(w, h, channels):
    """Rows of pixel tuples that differ from their neighbours."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            px = ((x * 37 + y * 11) & 255, (x * 5 + y * 71) & 255, (x * y * 13 + 40) & 255,
                  (255 - x * 9 - y * 3) & 255)
            row.append(px[:channels] if channels > 1 else ((px[0] + px[1]) // 2,))
        rows.append(row)
    return rows


# --- PNG -------------------------------------------------------------------

def png_chunk(kind, data, crc=None):
    body = kind + data
    if crc is None:
        crc = zlib.crc32(body) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + body + struct.pack(">I", crc)


def pack_samples(samples, depth):
    """Packs samples of depth 1, 2, 4, 8 or 16 bits into bytes, big-endian."""
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | (s & ((1 << depth) - 1))
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bpp):
    """Filters each scanline with type (row index mod 5), covering all five."""
    out, prior = bytearray(), bytes(len(rows[0])) if rows else b""
    for index, raw in enumerate(rows):
        kind = index % 5
        line = bytearray()
        for i, v in enumerate(raw):
            a = raw[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
            line.append((v - pred) & 255)
        out.append(kind)
        out += line
        prior = raw
    return bytes(out)


ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


def png(w, h, colour_type, depth, samples_of, interlaced=False, palette=None, trns=None,
        iphone=False):
    """samples_of(x, y) gives the pixel's samples (channels as the colour type)."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    bpp = max(1, channels * depth // 8)

    def scanlines(xs, ys):
        return [pack_samples([s for x in xs for s in samples_of(x, y)], depth) for y in ys]

    if interlaced:
        data = b""
        for x0, y0, dx, dy in ADAM7:
            xs, ys = range(x0, w, dx), range(y0, h, dy)
            if len(xs) and len(ys):
                data += filter_rows(scanlines(xs, ys), bpp)
    else:
        data = filter_rows(scanlines(range(w), range(h)), bpp)
    out = b"\x89PNG\r\n\x1a\n"
    if iphone:
        out += png_chunk(b"CgBI", b"\x50\x00\x20\x06")
    out += png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0,
                                          1 if interlaced else 0))
    if palette:
        out += png_chunk(b"PLTE", b"".join(bytes(p) for p in palette))
    if trns is not None:
        out += png_chunk(b"tRNS", trns)
    compressed = zlib.compress(data, 9)
    if iphone:
        compressed = compressed[2:-4]  # raw deflate, no zlib wrapper
    # Two IDAT chunks, so that the decoder joins them.
    half = len(compressed) // 2
    out += png_chunk(b"IDAT", compressed[:half]) + png_chunk(b"IDAT", compressed[half:])
    return out + png_chunk(b"IEND", b"")


def png_seeds():
    rgba = pattern(7, 5, 4)
    palette = [(i * 40 & 255, 255 - i * 30 & 255, i * 90 & 255) for i in range(16)]
    return {
        "png_rgb8": png(7, 5, 2, 8, lambda x, y: rgba[y][x][:3]),
        "png_rgba8": png(7, 5, 6, 8, lambda x, y: rgba[y][x]),
        "png_grey8": png(7, 5, 0, 8, lambda x, y: (rgba[y][x][0],)),
        "png_grey_alpha8": png(7, 5, 4, 8, lambda x, y: rgba[y][x][:2]),
        "png_grey1": png(9, 3, 0, 1, lambda x, y: ((x + y) & 1,)),
        "png_grey4_trns": png(5, 3, 0, 4, lambda x, y: (x + y,), trns=b"\x00\x03"),
        "png_rgb16": png(3, 3, 2, 16, lambda x, y: (x * 20000, y * 30000, 65535 - x * 999)),
        "png_rgba16": png(3, 2, 6, 16, lambda x, y: (x * 20000, y * 30000, 4321, 40000)),
        "png_grey16": png(4, 2, 0, 16, lambda x, y: (x * 16000 + y,)),
        "png_palette8": png(6, 4, 3, 8, lambda x, y: ((x + y * 6) % 16,), palette=palette,
                            trns=bytes([0, 128, 255])),
        "png_palette2": png(6, 3, 3, 2, lambda x, y: ((x + y) % 4,), palette=palette[:4]),
        "png_rgb_trns": png(4, 4, 2, 8, lambda x, y: (x * 60, y * 60, 0),
                            trns=struct.pack(">HHH", 0, 0, 0)),
        "png_interlaced_rgba": png(11, 9, 6, 8, lambda x, y: pattern(11, 9, 4)[y][x],
                                   interlaced=True),
        "png_interlaced_palette4": png(10, 10, 3, 4, lambda x, y: ((x * y) % 16,),
                                       interlaced=True, palette=palette),
        "png_iphone": png(4, 3, 6, 8, lambda x, y: rgba[y][x], iphone=True),
    }


# --- JPEG ------------------------------------------------------------------
# A small encoder whose blocks are flat (DC only): enough for valid files of
# every frame kind, with real Huffman and restart-free scans.

DC_BITS = [0, 0, 0, 12] + [0] * 12             # twelve 4-bit codes, categories 0..11
DC_SYMBOLS = list(range(12))
AC_BITS = [0, 2, 0, 2] + [0] * 12              # lengths 2 and 4
AC_SYMBOLS = [0x00, 0x01, 0x11, 0xF0]


def huffman_codes(bits, symbols):
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[symbols[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


class BitWriter:
    def __init__(self):
        self.out, self.acc, self.bits = bytearray(), 0, 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.bits += 1
            if self.bits == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc, self.bits = 0, 0

    def flush(self):
        while self.bits:
            self.put(1, 1)
        return bytes(self.out)


def jpeg_segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def put_dc(writer, codes, diff):
    category = abs(diff).bit_length()
    writer.put(*codes[category])
    if category:
        writer.put(diff if diff > 0 else diff + (1 << category) - 1, category)


def jpeg(w, h, sampling, level_of, progressive=False, adobe=None):
    """sampling: (h, v) factor per component; level_of(c, bx, by) the block's
    sample level 0..255 for component c at block column bx, row by."""
    dc, ac = huffman_codes(DC_BITS, DC_SYMBOLS), huffman_codes(AC_BITS, AC_SYMBOLS)
    hmax, vmax = max(s[0] for s in sampling), max(s[1] for s in sampling)
    mcux, mcuy = -(-w // (8 * hmax)), -(-h // (8 * vmax))
    n = len(sampling)

    def coefficient(c, bx, by):
        return (level_of(c, bx, by) - 128) * 8  # quantiser 1, flat block

    out = b"\xff\xd8" + jpeg_segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    if adobe is not None:
        out += jpeg_segment(0xEE, b"Adobe\x00\x64\x00\x00\x00\x00" + bytes([adobe]))
    out += jpeg_segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = struct.pack(">BHHB", 8, h, w, n)
    for c, (sh, sv) in enumerate(sampling):
        frame += bytes([c + 1, (sh << 4) | sv, 0])
    out += jpeg_segment(0xC2 if progressive else 0xC0, frame)
    out += jpeg_segment(0xC4, b"\x00" + bytes(DC_BITS) + bytes(DC_SYMBOLS))
    out += jpeg_segment(0xC4, b"\x10" + bytes(AC_BITS) + bytes(AC_SYMBOLS))

    def scan_header(components, ss, se, ah, al):
        payload = bytes([len(components)])
        for c in components:
            payload += bytes([c + 1, 0x00])
        return jpeg_segment(0xDA, payload + bytes([ss, se, (ah << 4) | al]))

    def interleaved(write_block):
        writer, pred = BitWriter(), [0] * n
        for my in range(mcuy):
            for mx in range(mcux):
                for c, (sh, sv) in enumerate(sampling):
                    for v in range(sv):
                        for u in range(sh):
                            write_block(writer, pred, c, mx * sh + u, my * sv + v)
        return writer.flush()

    if not progressive:
        def block(writer, pred, c, bx, by):
            value = coefficient(c, bx, by)
            put_dc(writer, dc, value - pred[c])
            pred[c] = value
            writer.put(*ac[0x00])  # end of block
        return out + scan_header(range(n), 0, 63, 0, 0) + interleaved(block) + b"\xff\xd9"

    # Progressive: DC first scan at half precision, DC refinement, then one
    # AC scan per component (all zero: end of block).
    def dc_first(writer, pred, c, bx, by):
        value = coefficient(c, bx, by) >> 1
        put_dc(writer, dc, value - pred[c])
        pred[c] = value

    def dc_refine(writer, pred, c, bx, by):
        writer.put(coefficient(c, bx, by) & 1, 1)

    out += scan_header(range(n), 0, 0, 0, 1) + interleaved(dc_first)
    out += scan_header(range(n), 0, 0, 1, 0) + interleaved(dc_refine)
    for c, (sh, sv) in enumerate(sampling):
        blocks_x = -(-(-(-w * sh // hmax)) // 8)
        blocks_y = -(-(-(-h * sv // vmax)) // 8)
        writer = BitWriter()
        for _ in range(blocks_x * blocks_y):
            writer.put(*ac[0x00])
        out += scan_header([c], 1, 63, 0, 0) + writer.flush()
    return out + b"\xff\xd9"


def jpeg_seeds():
    def level(c, bx, by):
        return (60 + c * 50 + bx * 40 + by * 70) & 255

    return {
        "jpeg_grey": jpeg(16, 8, [(1, 1)], level),
        "jpeg_ycc_420": jpeg(20, 12, [(2, 2), (1, 1), (1, 1)], level),
        "jpeg_ycc_422": jpeg(16, 16, [(2, 1), (1, 1), (1, 1)], level),
        "jpeg_ycc_444": jpeg(9, 9, [(1, 1), (1, 1), (1, 1)], level),
        "jpeg_progressive_420": jpeg(20, 12, [(2, 2), (1, 1), (1, 1)], level, progressive=True),
        "jpeg_progressive_grey": jpeg(12, 12, [(1, 1)], level, progressive=True),
        "jpeg_cmyk_adobe": jpeg(8, 8, [(1, 1)] * 4, level, adobe=0),
        "jpeg_ycck_adobe": jpeg(8, 8, [(1, 1)] * 4, level, adobe=2),
        "jpeg_rgb_adobe": jpeg(8, 8, [(1, 1)] * 3, level, adobe=0),
    }


# --- GIF -------------------------------------------------------------------

def lzw(indices, min_code_size):
    """Codes of a fixed width: a clear code before the table would grow."""
    clear, end, width = 1 << min_code_size, (1 << min_code_size) + 1, min_code_size + 1
    codes, room = [clear], (1 << width) - (clear + 2) - 1
    emitted = 0
    for index in indices:
        if emitted == room:
            codes.append(clear)
            emitted = 0
        codes.append(index)
        emitted += 1
    codes.append(end)
    acc, bits, out = 0, 0, bytearray()
    for code in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 255)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 255)
    blocks = bytearray([min_code_size])
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks += bytes([len(part)]) + part
    return bytes(blocks + b"\x00")


def gif(w, h, frames, interlaced=False, transparent=None, local_palette=False):
    palette = b"".join(bytes(((i * 70) & 255, (i * 30) & 255, (255 - i * 50) & 255))
                       for i in range(8))
    out = b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF2, 0, 0) + palette
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in range(frames):
        flags = 1 if transparent is not None else 0
        out += b"\x21\xf9\x04" + bytes([flags | (f and 8 or 4)]) + b"\x05\x00"
        out += bytes([transparent or 0, 0])
        left, top, fw, fh = (0, 0, w, h) if f == 0 else (1, 1, w - 1, h - 1)
        descriptor = (0x40 if interlaced else 0) | (0x82 if local_palette else 0)
        out += b"\x2c" + struct.pack("<HHHHB", left, top, fw, fh, descriptor)
        if local_palette:
            out += palette
        rows = list(range(fh))
        if interlaced:
            rows = rows[0::8] + rows[4::8] + rows[2::4] + rows[1::2]
        out += lzw([(x + y + f) % 8 for y in rows for x in range(fw)], 3)
    return out + b"\x3b"


def gif_seeds():
    return {
        "gif_plain": gif(5, 4, 1),
        "gif_interlaced": gif(6, 11, 1, interlaced=True),
        "gif_transparent_two_frames": gif(5, 5, 2, transparent=3),
        "gif_local_palette": gif(4, 3, 1, local_palette=True),
    }


# --- BMP -------------------------------------------------------------------

def bmp(w, h, bpp, rows, palette=None, compression=0, top_down=False, masks=None, core=False,
        v5=False):
    """rows: the pixel bytes of each row as stored (bottom-up unless top_down)."""
    palette = palette or []
    pixel_data = b""
    for row in rows:
        pixel_data += row if compression else row + b"\x00" * (-len(row) % 4)
    if core:
        header = struct.pack("<IHHHH", 12, w, h, 1, bpp)
        colours = b"".join(bytes((b, g, r)) for r, g, b in palette)
    else:
        size = 124 if v5 else 40
        header = struct.pack("<IiiHHIIiiII", size, w, -h if top_down else h, 1, bpp, compression,
                             len(pixel_data), 2835, 2835, len(palette), 0)
        if masks:
            header += struct.pack("<" + "I" * len(masks), *masks)
        if v5:
            header += b"\x00" * (124 - len(header))
            header = header[:56] + b"BGRs" + header[60:]
        colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    offset = 14 + len(header) + len(colours)
    return b"BM" + struct.pack("<IHHI", offset + len(pixel_data), 0, 0, offset) + header + \
        colours + pixel_data


def bmp_seeds():
    px = pattern(5, 4, 4)
    palette = [((i * 40) & 255, (i * 90) & 255, (255 - i * 16) & 255) for i in range(16)]
    bgr = [b"".join(bytes((p[2], p[1], p[0])) for p in row) for row in px]
    bgra = [b"".join(bytes((p[2], p[1], p[0], p[3])) for p in row) for row in px]
    rgb565 = [b"".join(struct.pack("<H", (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3)
                       for p in row) for row in px]
    index8 = [bytes((x + y) % 16 for x in range(5)) for y in range(4)]
    index4 = [pack_samples([(x * y) % 16 for x in range(5)], 4) for y in range(4)]
    index1 = [pack_samples([(x + y) & 1 for x in range(9)], 1) for y in range(3)]
    return {
        "bmp_rgb24": bmp(5, 4, 24, bgr),
        "bmp_rgb24_top_down": bmp(5, 4, 24, bgr, top_down=True),
        "bmp_bgrx32_bitfields": bmp(5, 4, 32, bgra, compression=3,
                                    masks=[0xFF0000, 0xFF00, 0xFF]),
        "bmp_bgrx32": bmp(5, 4, 32, bgra),
        "bmp_v5_bgra32": bmp(5, 4, 32, bgra, compression=3, v5=True,
                             masks=[0xFF0000, 0xFF00, 0xFF, 0xFF000000]),
        "bmp_rgb565": bmp(5, 4, 16, rgb565, compression=3, masks=[0xF800, 0x7E0, 0x1F]),
        "bmp_rgb555": bmp(5, 4, 16, rgb565),
        "bmp_palette8": bmp(5, 4, 8, index8, palette=palette),
        "bmp_palette4": bmp(5, 4, 4, index4, palette=palette),
        "bmp_palette1": bmp(9, 3, 1, index1, palette=palette[:2]),
        "bmp_os2_core": bmp(5, 4, 24, bgr, core=True),
        "bmp_os2_core_palette8": bmp(5, 4, 8, index8, palette=palette, core=True),
    }


# --- TGA -------------------------------------------------------------------

def tga_rle(pixels, bytes_per_pixel):
    """Alternates a repeat packet and a raw packet."""
    out, i = b"", 0
    while i < len(pixels):
        run = 1
        while i + run < len(pixels) and pixels[i + run] == pixels[i] and run < 128:
            run += 1
        if run > 1:
            out += bytes([0x80 | (run - 1)]) + pixels[i]
        else:
            raw = pixels[i:i + 3]
            out += bytes([len(raw) - 1]) + b"".join(raw)
            run = len(raw)
        i += run
    return out


def tga(w, h, image_type, bpp, pixels, colour_map=None, top_left=False, alpha_bits=0):
    """pixels: one bytes object per pixel as stored."""
    map_type, map_spec = 0, b"\x00" * 5
    colours = b""
    if colour_map:
        map_type = 1
        map_spec = struct.pack("<HHB", 0, len(colour_map), 24)
        colours = b"".join(bytes((b, g, r)) for r, g, b in colour_map)
    descriptor = alpha_bits | (0x20 if top_left else 0)
    header = struct.pack("<BBB", 0, map_type, image_type) + map_spec + \
        struct.pack("<HHHHBB", 0, 0, w, h, bpp, descriptor)
    body = tga_rle(pixels, bpp // 8) if image_type >= 9 else b"".join(pixels)
    return header + colours + body


def tga_seeds():
    px = [p for row in pattern(6, 4, 4) for p in row]
    bgr = [bytes((p[2], p[1], p[0])) for p in px]
    bgra = [bytes((p[2], p[1], p[0], p[3])) for p in px]
    runs = [bytes((10, 20, 30))] * 7 + bgr[7:]
    grey = [bytes((p[0],)) for p in px]
    rgb16 = [struct.pack("<H", (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3) for p in px]
    palette = [((i * 40) & 255, (i * 90) & 255, (255 - i * 16) & 255) for i in range(8)]
    indices = [bytes(((i * 3) % 8,)) for i in range(24)]
    return {
        "tga_rgb24": tga(6, 4, 2, 24, bgr),
        "tga_rgba32_top_left": tga(6, 4, 2, 32, bgra, top_left=True, alpha_bits=8),
        "tga_rgb24_rle": tga(6, 4, 10, 24, runs),
        "tga_rgba32_rle": tga(6, 4, 10, 32, bgra, alpha_bits=8),
        "tga_grey8": tga(6, 4, 3, 8, grey),
        "tga_grey8_rle": tga(6, 4, 11, 8, [grey[0]] * 10 + grey[10:]),
        "tga_rgb16": tga(6, 4, 2, 16, rgb16),
        "tga_colour_mapped": tga(6, 4, 1, 8, indices, colour_map=palette),
        "tga_colour_mapped_rle": tga(6, 4, 9, 8, indices, colour_map=palette),
    }


# --- PSD, HDR, PIC, PNM ----------------------------------------------------

def packbits(row):
    out, i = b"", 0
    while i < len(row):
        run = 1
        while i + run < len(row) and row[i + run] == row[i] and run < 128:
            run += 1
        if run > 1:
            out += bytes([(257 - run) & 255, row[i]])
            i += run
        else:
            literal = row[i:i + 4]
            out += bytes([len(literal) - 1]) + literal
            i += len(literal)
    return out


def psd(w, h, channels, depth=8, rle=False):
    header = b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, h, w, depth, 3)
    header += struct.pack(">I", 0) * 3  # colour mode data, resources, layers
    planes = []
    for c in range(channels):
        plane = []
        for y in range(h):
            values = [(x * 50 + y * 30 + c * 80) & 255 for x in range(w)]
            if c == 3:
                values = [255 - (x * 20) for x in range(w)]
            plane.append(bytes(values) if depth == 8 else
                         b"".join(struct.pack(">H", v * 257) for v in values))
        planes.append(plane)
    if not rle:
        return header + struct.pack(">H", 0) + b"".join(b"".join(p) for p in planes)
    packed = [[packbits(row) for row in plane] for plane in planes]
    counts = b"".join(struct.pack(">H", len(row)) for plane in packed for row in plane)
    return header + struct.pack(">H", 1) + counts + b"".join(b"".join(p) for p in packed)


def rgbe(r, g, b):
    import math
    v = max(r, g, b)
    if v < 1e-32:
        return bytes(4)
    mantissa, exponent = math.frexp(v)
    scale = mantissa * 256.0 / v
    return bytes((int(r * scale), int(g * scale), int(b * scale), exponent + 128))


def hdr(w, h, rle=False):
    out = b"#?RADIANCE\n# made for the fuzz corpus\nFORMAT=32-bit_rle_rgbe\n\n"
    out += f"-Y {h} +X {w}\n".encode()
    for y in range(h):
        pixels = [rgbe(x / w * 4.0, y / h, 0.25 + (x % 3)) for x in range(w)]
        if not rle:
            out += b"".join(pixels)
            continue
        out += bytes((2, 2, w >> 8, w & 255))
        for c in range(4):
            channel = bytes(p[c] for p in pixels)
            i = 0
            while i < w:  # a run of four, then literals
                if i + 4 <= w and len(set(channel[i:i + 4])) == 1:
                    out += bytes((128 + 4, channel[i]))
                    i += 4
                else:
                    chunk = channel[i:i + 3]
                    out += bytes((len(chunk),)) + chunk
                    i += len(chunk)
    return out


def pic(w, h, alpha=True, compression=2):
    out = b"\x53\x80\xf6\x34" + b"fuzz seed".ljust(80, b"\x00") + b"\x00" * 4 + b"PICT"
    out += struct.pack(">HHfHH", w, h, 1.0, 3, 0)
    packets = [(1 if alpha else 0, 8, compression, 0xE0)]
    if alpha:
        packets.append((0, 8, 0, 0x10))
    out += b"".join(bytes(p) for p in packets)
    for y in range(h):
        colour = [bytes(((x * 40) & 255, (y * 60) & 255, 90)) for x in range(w)]
        if compression == 0:
            out += b"".join(colour)
        elif compression == 1:
            out += b"".join(bytes((1,)) + c for c in colour)  # runs of one
        else:
            out += bytes((127 + 2,)) + colour[0]  # a repeat of two
            rest = colour[2:]
            if rest:
                out += bytes((len(rest) - 1,)) + b"".join(rest)
        if alpha:
            out += bytes((255 - x * 10) & 255 for x in range(w))
    return out


def pnm(magic, w, h, maxval, channels):
    header = f"{magic}\n# fuzz seed\n{w} {h}\n{maxval}\n".encode()
    samples = [(x * 31 + y * 17 + c * 50) % (maxval + 1)
               for y in range(h) for x in range(w) for c in range(channels)]
    body = bytes(samples) if maxval < 256 else b"".join(struct.pack(">H", s) for s in samples)
    return header + body


def other_seeds():
    return {
        "psd_rgb8_raw": psd(5, 3, 3),
        "psd_rgb8_rle": psd(6, 4, 3, rle=True),
        "psd_rgba8_rle": psd(4, 3, 4, rle=True),
        "psd_rgb16_raw": psd(3, 2, 3, depth=16),
        "psd_grey8_raw": psd(4, 4, 1),
        "hdr_flat": hdr(5, 3),
        "hdr_rle": hdr(16, 3, rle=True),
        "pic_rgba_mixed_rle": pic(5, 3),
        "pic_rgb_pure_rle": pic(4, 2, alpha=False, compression=1),
        "pic_rgb_raw": pic(3, 3, alpha=False, compression=0),
        "pnm_p6": pnm("P6", 5, 3, 255, 3),
        "pnm_p5": pnm("P5", 4, 4, 255, 1),
        "pnm_p6_16bit": pnm("P6", 3, 2, 65535, 3),
        "pnm_p5_maxval100": pnm("P5", 3, 3, 100, 1),
    }


def all_images():
    images = {}
    for make in (png_seeds, jpeg_seeds, gif_seeds, bmp_seeds, tga_seeds, other_seeds):
        images.update(make())
    return images


def harness_header(index):
    """Spreads the seeds over the operations, sizes and extensions."""
    return bytes((index % 4, 5 + index * 7 % 40, 3 + index * 11 % 40, index * 5 % 32,
                  index % 6, 0))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for index, (name, data) in enumerate(sorted(all_images().items())):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(harness_header(index) + data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
