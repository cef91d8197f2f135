// The library's own PNM decoder: the read set of a binary PGM (P5) or PPM
// (P6) held in memory, with exactly stb's RGBA bytes.
//
// Samples lie at fixed offsets after the header, so only the rows and columns
// read are looked at. 8-bit samples (maximum value up to 255) are taken as
// they are, 16-bit ones (maximum 256..65535) by their high byte, as stb
// does. It declines what stb refuses: a header that
// runs into the end of the file, a maximum over 65535, numbers that overflow.
// A file whose pixels are cut short it refuses as stb does, with stb's
// reason, but without first copying the samples there are.
#pragma once

#include <cstddef>

#include "region.hpp"

namespace tamsel::internal::pnm {

// Decodes the rows and columns of `set` into `out` (the packed layout), top
// row first, handing each on to out.row_done when it is set; or declines. It
// declines when the file's size is not set.picture_width x
// set.picture_height.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::pnm
