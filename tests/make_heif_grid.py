"""Rewrites a HEIC that heif-enc wrote (a grid of one tile) into a grid of
rows x columns references to that one tile: make_heif_grid.py IN OUT ROWS COLUMNS.
The grid's output size is the tile grid's, less the one-tile grid's padding."""
import struct
import sys


def boxes(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, at, size
        at += size


def main():
    source, target, rows, columns = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = bytearray(open(source, "rb").read())
    meta_at, meta_size = next((at, size) for kind, at, size in boxes(data, 0, len(data))
                              if kind == b"meta")
    inner = {kind: (at, size) for kind, at, size in boxes(data, meta_at + 12, meta_at + meta_size)}
    idat_at, _ = inner[b"idat"]
    grid = idat_at + 8
    version, flags, _, _ = struct.unpack(">BBBB", data[grid:grid + 4])
    assert version == 0 and flags & 1 == 0, "16-bit grid sizes"
    width, height = struct.unpack(">HH", data[grid + 4:grid + 8])
    # The tile's own size: the first ispe in the property container.
    ipco_at = next(at for kind, at, size in boxes(data, inner[b"iprp"][0] + 8,
                                                  inner[b"iprp"][0] + inner[b"iprp"][1])
                   if kind == b"ipco")
    ispes = [at for kind, at, size in boxes(data, ipco_at + 8, ipco_at + struct.unpack(
        ">I", data[ipco_at:ipco_at + 4])[0]) if kind == b"ispe"]
    tile_w, tile_h = struct.unpack(">II", data[ispes[0] + 12:ispes[0] + 20])
    out_w = tile_w * (columns - 1) + width
    out_h = tile_h * (rows - 1) + height
    data[grid:grid + 8] = struct.pack(">BBBBHH", 0, 0, rows - 1, columns - 1, out_w, out_h)
    data[ispes[1] + 12:ispes[1] + 20] = struct.pack(">II", out_w, out_h)
    # The dimg reference: from the grid to the one tile, rows x columns times.
    iref_at, iref_size = inner[b"iref"]
    dimg = data.find(b"dimg", iref_at, iref_at + iref_size) - 4
    from_id, count = struct.unpack(">HH", data[dimg + 8:dimg + 12])
    assert count == 1
    tile_id = struct.unpack(">H", data[dimg + 12:dimg + 14])[0]
    tiles = rows * columns
    new_dimg = struct.pack(">I4sHH", 12 + 2 * tiles, b"dimg", from_id, tiles) + \
        struct.pack(">H", tile_id) * tiles
    grown = len(new_dimg) - 14
    data[dimg:dimg + 14] = new_dimg
    struct.pack_into(">I", data, iref_at, iref_size + grown)
    struct.pack_into(">I", data, meta_at, meta_size + grown)
    # Every base offset into the file moves with the box (iloc version 1,
    # 4-byte offsets, lengths and base offsets, no index).
    iloc_at, _ = inner[b"iloc"]
    assert data[iloc_at + 8] == 1 and data[iloc_at + 12:iloc_at + 14] == b"\x44\x40"
    count = struct.unpack(">H", data[iloc_at + 14:iloc_at + 16])[0]
    at = iloc_at + 16
    for _ in range(count):
        _, method, _, base, extents = struct.unpack(">HHHIH", data[at:at + 12])
        if method & 15 == 0:
            struct.pack_into(">I", data, at + 6, base + grown)
        at += 12 + 8 * extents
    open(target, "wb").write(data)


main()
