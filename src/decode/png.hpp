// The library's own PNG decoder: the read set of a PNG held in memory, with
// exactly stb's RGBA bytes for every file it accepts.
//
// It takes the files it fully understands (every colour type and bit depth of
// the PNG format, palettes and transparency chunks, interlaced or not) and
// declines everything else before the caller uses a pixel: an unusual chunk
// layout, anything stb would refuse, a stream that would
// need stb's exact behaviour on corrupt data, an allocation
// failure. The caller then has stb decode the file.
#pragma once

#include "region.hpp"

#include <cstddef>

namespace tamsel::internal::png {

// Decodes the rows and columns of `set` into `out` (the packed layout), or
// declines. It declines when the file's size is not
// set.picture_width x set.picture_height.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::png
