// The library's own BMP decoder: the read set of an uncompressed BMP held in
// memory, with exactly stb's RGBA bytes.
//
// Rows of a BMP lie at fixed offsets, so only the rows and columns read are
// decoded. It takes what stb reads (1, 4 and 8 bits with a
// palette, 16 and 32 bits with bit masks, 24 bits, every header size,
// bottom-up or top-down, files cut short) and declines every file
// stb refuses or reads in an odd way (offsets that point back into the
// header, unusual compression values).
#pragma once

#include <cstddef>

#include "region.hpp"

namespace tamsel::internal::bmp {

// Decodes the rows and columns of `set` into `out` (the packed layout), top
// row first whichever way the file stores them (its rows lie at fixed
// offsets), handing each on to out.row_done when it is set; or declines; it declines when the
// file's size is not set.picture_width x set.picture_height.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::bmp
