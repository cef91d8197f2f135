// From an unfiltered PNG row to the RGBA pixels of the read set's spans.
#pragma once

#include "decode/png_header.hpp"
#include "region.hpp"

#include <cstdint>

namespace tamsel::internal::png {

// Writes the pixels of every span of `set` from the unfiltered row `row` to
// dest + span_offset[s] * 4, exactly as stb gives them in
// four channels: samples reduced to their high byte, low-depth grey scaled,
// palette entries looked up, the colour key turned into alpha 0.
void expand_row(const Header &h, const std::uint8_t *row, const ReadSet &set, std::uint8_t *dest,
                const std::int64_t *span_offset) noexcept;

// The same for a row of an interlacing pass, whose pixel i is the picture's
// column x0 + i * dx: writes the spans' pixels that the row holds.
void expand_row_spaced(const Header &h, const std::uint8_t *row, std::uint32_t x0, std::uint32_t dx,
                       const ReadSet &set, std::uint8_t *dest,
                       const std::int64_t *span_offset) noexcept;

} // namespace tamsel::internal::png
