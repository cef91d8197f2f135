// The library's own Radiance RGBE decoder: the read set of an .hdr file held
// in memory, with exactly stb's RGBA bytes.
//
// Flat pixels (pictures under 8 or from 32768 columns wide) lie at fixed
// offsets and only the pixels read are looked at. Run-length rows are walked
// packet by packet to the end of the picture, since a later row that is not
// run-length makes stb read the whole picture again as flat pixels from
// there; only the rows read are expanded and converted. Each RGBE pixel
// becomes 8-bit RGB through stb's gamma and scale in single-precision float,
// with an opaque alpha. A file cut short reads as stb reads it (zeros where a
// byte is read alone, the pixel before repeated where four are read at once).
// It declines a header that runs into the end of the file, and everything
// stb refuses before it allocates; a run-length row that stb refuses after
// allocating the whole picture is refused with stb's reason.
#pragma once

#include <cstddef>

#include "region.hpp"

namespace tamsel::internal::hdr {

// Whether the first bytes are one of the two signatures stb tests.
bool claims(const unsigned char *bytes, std::size_t size) noexcept;

// Decodes the rows and columns of `set` into `out` (the packed layout), or
// declines; it declines when the file's size is not
// set.picture_width x set.picture_height. With out.row_done set, each row is
// handed on once it is final, in order.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::hdr
