// The JPEG decoder of the library's own: exact or declining.
#pragma once

#include <cstddef>

#include "decode/region.hpp"

namespace tamsel::internal::jpeg {

// Decodes the read set of a JPEG held in memory with exactly stbi_load's
// (4 channels) RGBA bytes, or declines.
FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept;

} // namespace tamsel::internal::jpeg
