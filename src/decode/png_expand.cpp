#include "decode/png_expand.hpp"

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
  const std::int64_t bit = x * depth;
  const int shift = 8 - depth - static_cast<int>(bit & 7);
  return (row[bit >> 3] >> shift) & ((1U << depth) - 1);
}

void grey_low(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
              std::uint8_t *d) {
  const auto scale = static_cast<unsigned>(grey_scale(h.depth));
  for (std::int64_t x = first; x < first + count; ++x, d += 4) {
    const auto v = static_cast<std::uint8_t>(scale * low_depth_sample(row, x, h.depth));
    put(d, v, v, v, h.has_key && v == h.key8[0] ? 0 : 255);
  }
}

void palette_low(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
                 std::uint8_t *d) {
  for (std::int64_t x = first; x < first + count; ++x, d += 4) {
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

void grey8(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
           std::uint8_t *d) {
  const std::uint8_t *s = row + first;
  if (h.has_key) {
    for (std::int64_t i = 0; i < count; ++i, d += 4) {
      put(d, s[i], s[i], s[i], s[i] == h.key8[0] ? 0 : 255);
    }
  } else {
    for (std::int64_t i = 0; i < count; ++i, d += 4) {
      put(d, s[i], s[i], s[i], 255);
    }
  }
}

void grey_alpha8(const Header &, const std::uint8_t *row, std::int64_t first, std::int64_t count,
                 std::uint8_t *d) {
  const std::uint8_t *s = row + first * 2;
  for (std::int64_t i = 0; i < count; ++i, d += 4, s += 2) {
    put(d, s[0], s[0], s[0], s[1]);
  }
}

void rgb8(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
          std::uint8_t *d) {
  const std::uint8_t *s = row + first * 3;
  if (h.has_key) {
    for (std::int64_t i = 0; i < count; ++i, d += 4, s += 3) {
      const bool keyed = s[0] == h.key8[0] && s[1] == h.key8[1] && s[2] == h.key8[2];
      put(d, s[0], s[1], s[2], keyed ? 0 : 255);
    }
  } else {
    for (std::int64_t i = 0; i < count; ++i, d += 4, s += 3) {
      put(d, s[0], s[1], s[2], 255);
    }
  }
}

void rgba8(const Header &, const std::uint8_t *row, std::int64_t first, std::int64_t count,
           std::uint8_t *d) {
  std::memcpy(d, row + first * 4, static_cast<std::size_t>(count) * 4);
}

inline std::uint16_t sample16(const std::uint8_t *s) noexcept {
  return static_cast<std::uint16_t>((s[0] << 8) | s[1]);
}

// Sixteen-bit samples keep their high byte; the colour key is compared at
// full depth first.
void grey16(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
            std::uint8_t *d) {
  const std::uint8_t *s = row + first * 2;
  for (std::int64_t i = 0; i < count; ++i, d += 4, s += 2) {
    const bool keyed = h.has_key && sample16(s) == h.key16[0];
    put(d, s[0], s[0], s[0], keyed ? 0 : 255);
  }
}

void grey_alpha16(const Header &, const std::uint8_t *row, std::int64_t first, std::int64_t count,
                  std::uint8_t *d) {
  const std::uint8_t *s = row + first * 4;
  for (std::int64_t i = 0; i < count; ++i, d += 4, s += 4) {
    put(d, s[0], s[0], s[0], s[2]);
  }
}

void rgb16(const Header &h, const std::uint8_t *row, std::int64_t first, std::int64_t count,
           std::uint8_t *d) {
  const std::uint8_t *s = row + first * 6;
  for (std::int64_t i = 0; i < count; ++i, d += 4, s += 6) {
    const bool keyed = h.has_key && sample16(s) == h.key16[0] && sample16(s + 2) == h.key16[1] &&
                       sample16(s + 4) == h.key16[2];
    put(d, s[0], s[2], s[4], keyed ? 0 : 255);
  }
}

void rgba16(const Header &, const std::uint8_t *row, std::int64_t first, std::int64_t count,
            std::uint8_t *d) {
  const std::uint8_t *s = row + first * 8;
  for (std::int64_t i = 0; i < count; ++i, d += 4, s += 8) {
    put(d, s[0], s[2], s[4], s[6]);
  }
}

Span span_expander(const Header &h) noexcept {
  if (h.palette_type) {
    return h.depth == 8 ? palette8 : palette_low;
  }
  const bool wide = h.depth == 16;
  switch (h.channels) {
  case 1:
    return wide ? grey16 : h.depth == 8 ? grey8 : grey_low;
  case 2:
    return wide ? grey_alpha16 : grey_alpha8;
  case 3:
    return wide ? rgb16 : rgb8;
  default:
    return wide ? rgba16 : rgba8;
  }
}

} // namespace

void expand_row(const Header &h, const std::uint8_t *row, const ReadSet &set, std::uint8_t *dest,
                const std::int64_t *span_offset) noexcept {
  const Span expand = span_expander(h);
  for (int s = 0; s < set.span_count; ++s) {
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
    for (std::int64_t x = x_start; x < end; x += dx) {
      expand(h, row, (x - x0) / dx, 1, dest + (span_offset[s] + x - first) * 4);
    }
  }
}

} // namespace tamsel::internal::png
