/*
 * Turns the samples of an unfiltered row into RGBA bytes through one small function per sample
 * layout. Both entry points ask span_expander once per row for the function that fits the header,
 * so the pixel loops need not test colour type or depth. expand_row then hands it each span whole,
 * while expand_row_spaced hands it one pixel at a time, because neighbours in a pass row lie apart
 * in the picture. The functions keep no state, and rows can come in any order.
 */
#include "decode/png_expand.hpp"

#include <cstddef>
#include <cstring>

namespace tamsel::internal::png {

namespace {

using Span = void (*)(const Header &, const std::uint8_t *, std::int64_t, std::int64_t,
                      std::uint8_t *);

inline void put(std::uint8_t *d, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                std::uint8_t a) noexcept {
  d[0] = r;
  d[1] = g;
  d[2] = b;
  d[3] = a;
}

// A sample of a row packed at `depth` bits (1, 2 or 4), most significant
// first.
inline unsigned low_depth_sample(const std::uint8_t *row, std::int64_t x, int depth) noexcept {
  // For x = 5 at depth 2 the sample starts at bit 10, which is bit 2 of byte 1. The shift is 8 - 2
  // - 2 = 4, and the mask 3 then drops the samples to its left.
  const std::int64_t bit = x * depth;
  const int shift = 8 - depth - static_cast<int>(bit & 7);
  return (row[bit >> 3] >> shift) & ((1U << depth) - 1);
}

void grey_low(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
              std::uint8_t *d) {
  const auto scale = static_cast<unsigned>(grey_scale(h.depth));
  for (std::int64_t x = first; x < first + count; ++x, d += 4) {
    const auto v = static_cast<std::uint8_t>(scale * low_depth_sample(row, x, h.depth));
    // The key is compared after scaling because key8 holds it scaled too: at depth 2 a sample of 2
    // becomes 170 on both sides.
    put(d, v, v, v, h.has_key && v == h.key8[0] ? 0 : 255);
  }
}

void palette_low(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
                 std::uint8_t *d) {
  for (std::int64_t x = first; x < first + count; ++x, d += 4) {
    // The table always has 256 entries, so an index past the file's own palette stays in bounds
    // and reads transparent black.
    std::memcpy(d, h.palette + std::size_t{low_depth_sample(row, x, h.depth)} * 4, 4);
  }
}

void palette8(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
              std::uint8_t *d) {
  const std::uint8_t *s = row + first;
  for (std::int64_t i = 0; i < count; ++i, d += 4) {
    std::memcpy(d, h.palette + std::size_t{s[i]} * 4, 4);
  }
}

inline std::uint16_t sample16(const std::uint8_t *s) noexcept {
  return static_cast<std::uint16_t>((s[0] << 8) | s[1]);
}

// Samples of `Bytes` bytes each (1, or 2 for sixteen bits): a pixel keeps a
// sample's high byte, while the colour key is compared at full depth.
template <std::ptrdiff_t Bytes>
inline bool matches_key(const Header &h, const std::uint8_t *sample, int channel) noexcept {
  if constexpr (Bytes == 1) {
    return sample[0] == h.key8[channel];
  } else {
    // Both bytes must match: with a key of 0x1234 the sample 0x12ff stays opaque, although both
    // give the byte 0x12.
    return sample16(sample) == h.key16[channel];
  }
}

template <std::ptrdiff_t Bytes>
void grey(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
          std::uint8_t *d) {
  const std::uint8_t *s = row + first * Bytes;
  if (h.has_key) {
    for (std::int64_t i = 0; i < count; ++i, d += 4, s += Bytes) {
      put(d, s[0], s[0], s[0], matches_key<Bytes>(h, s, 0) ? 0 : 255);
    }
  } else {
    for (std::int64_t i = 0; i < count; ++i, d += 4, s += Bytes) {
      put(d, s[0], s[0], s[0], 255);
    }
  }
}

template <std::ptrdiff_t Bytes>
void grey_alpha(const Header &, const std::uint8_t *row, std::int64_t first, std::int64_t count,
                std::uint8_t *d) {
  const std::uint8_t *s = row + first * 2 * Bytes;
  for (std::int64_t i = 0; i < count; ++i, d += 4, s += 2 * Bytes) {
    // Bytes is also the distance from the grey sample to the alpha sample, so s[Bytes] is alpha's
    // high byte at sixteen bits.
    put(d, s[0], s[0], s[0], s[Bytes]);
  }
}

template <std::ptrdiff_t Bytes>
void rgb(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
         std::uint8_t *d) {
  const std::uint8_t *s = row + first * 3 * Bytes;
  if (h.has_key) {
    for (std::int64_t i = 0; i < count; ++i, d += 4, s += 3 * Bytes) {
      // A pixel turns transparent only when all three samples match; it keeps its colour bytes
      // even then.
      const bool keyed = matches_key<Bytes>(h, s, 0) && matches_key<Bytes>(h, s + Bytes, 1) &&
                         matches_key<Bytes>(h, s + 2 * Bytes, 2);
      put(d, s[0], s[Bytes], s[2 * Bytes], keyed ? 0 : 255);
    }
  } else {
    for (std::int64_t i = 0; i < count; ++i, d += 4, s += 3 * Bytes) {
      put(d, s[0], s[Bytes], s[2 * Bytes], 255);
    }
  }
}

void rgba8(const Header &, const std::uint8_t *row, std::int64_t first, std::int64_t count,
           std::uint8_t *d) {
  // Eight-bit RGBA already has the output's layout, so the span is copied as it stands.
  std::memcpy(d, row + first * 4, static_cast<std::size_t>(count) * 4);
}

void rgba16(const Header &, const std::uint8_t *row, std::int64_t first, std::int64_t count,
            std::uint8_t *d) {
  const std::uint8_t *s = row + first * 8;
  for (std::int64_t i = 0; i < count; ++i, d += 4, s += 8) {
    put(d, s[0], s[2], s[4], s[6]);
  }
}

Span span_expander(const Header &h) noexcept {
  // Palette files go first: they too have one channel, and the switch would take their indices for
  // grey levels.
  if (h.palette_type) {
    return h.depth == 8 ? palette8 : palette_low;
  }
  const bool wide = h.depth == 16;
  switch (h.channels) {
  case 1:
    return wide ? grey<2> : h.depth == 8 ? grey<1> : grey_low;
  case 2:
    return wide ? grey_alpha<2> : grey_alpha<1>;
  case 3:
    return wide ? rgb<2> : rgb<1>;
  // Four channels: red, green, blue and alpha.
  default:
    return wide ? rgba16 : rgba8;
  }
}

} // namespace

void expand_row(const Header &h, const std::uint8_t *row, const ReadSet &set, std::uint8_t *dest,
                const std::int64_t *span_offset) noexcept {
  const Span expand = span_expander(h);
  for (int s = 0; s < set.span_count; ++s) {
    // span_offset counts pixels, hence the factor 4, while first counts picture columns; each
    // expander turns it into a position in the row by itself.
    expand(h, row, set.spans[s].first, set.spans[s].count, dest + span_offset[s] * 4);
  }
}

void expand_row_spaced(const Header &h, const std::uint8_t *row, std::uint32_t x0, std::uint32_t dx,
                       const ReadSet &set, std::uint8_t *dest,
                       const std::int64_t *span_offset) noexcept {
  const Span expand = span_expander(h);
  for (int s = 0; s < set.span_count; ++s) {
    const std::int64_t first = set.spans[s].first;
    const std::int64_t end = first + set.spans[s].count;
    // The first column of the pass at or after the span's start.
    const std::int64_t x_start = first <= x0 ? x0 : x0 + (first - x0 + dx - 1) / dx * dx;
    // With x0 = 4, dx = 8 and a span starting at column 10, x_start is 4 + 13 / 8 * 8 = 12. That
    // is pixel 1 of the pass row and lands two pixels into the span. Columns between the steps are
    // left untouched for other passes, and a span the pass misses gets no write.
    for (std::int64_t x = x_start; x < end; x += dx) {
      expand(h, row, (x - x0) / dx, 1, dest + (span_offset[s] + x - first) * 4);
    }
  }
}

} // namespace tamsel::internal::png
