// The library's own JPEG decoder: the read set of a baseline or progressive
// Huffman-coded 8-bit JPEG with exactly stb's RGBA bytes, or a decline before
// anything is handed over.
#pragma once

#include "region.hpp"

#include <cstddef>

namespace tamsel::internal::jpeg {

// Decodes the read set of a JPEG held in memory with exactly stbi_load's (4
// channels) RGBA bytes, or declines. Baseline files in one scan stream their
// rows; baseline files in several scans keep their coefficients until the
// end, as progressive ones do. It declines every file stb refuses, every
// variant it does not reproduce (arithmetic coding, 12 bits, lossless, a
// baseline scan after one that already held every component, colour markers
// after streamed rows that change the conversion), a header whose size
// differs from set.picture_width x picture_height, and every allocation
// failure. Past each scan it tells out.input_done (when set) that it reads
// none of the bytes before it again.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::jpeg
