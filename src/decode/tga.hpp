// The library's own TGA decoder: the read set of a TGA held in memory, with
// exactly stb's RGBA bytes.
//
// Uncompressed rows lie at fixed offsets and only the rows and columns read
// are decoded; run-length rows are walked packet by packet up to the last
// row read, keeping only the pixels read. It takes every kind stb
// decoder reads (grey, grey with alpha, 15/16/24/32-bit colour, palettes of
// every entry size with 8- or 16-bit indices, run-length or not, bottom-up or
// top-down, cut short: the missing bytes read as zeros) and declines what
// stb refuses.
#pragma once

#include <cstddef>

#include "region.hpp"

namespace tamsel::internal::tga {

// Whether the first bytes are those of a TGA header as stb
// decoder recognises one (no other format it reads starts so).
bool claims(const unsigned char *bytes, std::size_t size) noexcept;

// Decodes the rows and columns of `set` into `out` (the packed layout), or
// declines. Each row is handed on to out.row_done, when it is set, as soon as
// it is made: top row first where the rows lie at fixed offsets, otherwise
// in the order the file stores them (bottom row first, unless the file is
// top-down). It declines when the file's size is not
// set.picture_width x set.picture_height.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::tga
