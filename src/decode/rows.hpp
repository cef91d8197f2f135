// What the row-ordered decoders (BMP, TGA, PNM, GIF) share: the file as
// stb reads it, and the rows and spans of a read set.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "region.hpp"

namespace tamsel::internal::rows {

// A file as stb's byte reader sees it: its bytes, then
// zeros for ever. Every read past the end gives 0 and a skip past the end
// is allowed, as there.
class ZeroPadded {
public:
  ZeroPadded(const unsigned char *data, std::size_t size) noexcept : data_(data), size_(size) {}

  [[nodiscard]] std::uint8_t at(std::uint64_t offset) const noexcept {
    return offset < size_ ? data_[offset] : 0;
  }
  std::uint8_t get8() noexcept { return at(position_++); }
  std::uint32_t get16le() noexcept {
    const std::uint32_t low = get8();
    return low | (std::uint32_t{get8()} << 8);
  }
  std::uint32_t get32le() noexcept {
    const std::uint32_t low = get16le();
    return low | (get16le() << 16);
  }
  void skip(std::uint64_t count) noexcept { position_ += count; }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  void seek(std::uint64_t position) noexcept { position_ = position; }
  // Whether every byte before position + count is in the file.
  [[nodiscard]] bool holds(std::uint64_t count) const noexcept {
    return position_ <= size_ && count <= size_ - position_;
  }
  [[nodiscard]] bool at_end() const noexcept { return position_ >= size_; }

private:
  const unsigned char *data_;
  std::size_t size_;
  std::uint64_t position_ = 0;
};

// stb forms every picture's byte count as an int: its
// RGBA result of width x height, and its intermediate of `channels` bytes a
// pixel. A picture past either fails there.
[[nodiscard]] inline bool reference_can_hold(int width, int height, int channels) noexcept {
  const std::int64_t pixels = std::int64_t{width} * height;
  const std::int64_t widest = channels > 4 ? channels : 4;
  return width > 0 && height > 0 && pixels * widest <= INT_MAX;
}

// Where picture row y of set lies in out, or null when it is not read.
[[nodiscard]] inline unsigned char *wanted_row(const ReadSet &set, const RegionPixels &out,
                                               int y) noexcept {
  const int r = y - set.top;
  if (r < 0 || r >= set.rows || !set.wants(r)) {
    return nullptr;
  }
  return out.row[r];
}

// Tells out's caller that read row r is final, when it asked to be told.
inline void row_finished(const RegionPixels &out, int r) noexcept {
  if (out.row_done != nullptr) {
    out.row_done(out.context, r);
  }
}

// Calls put(y, x, pixel) for every read pixel, row by row from the top, so
// that it writes the RGBA pixel of picture column x of picture row y to
// pixel; each row is final (row_finished) once its pixels are put.
template <class Put>
void for_each_read_pixel(const ReadSet &set, const RegionPixels &out, Put &&put) noexcept {
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    for (int s = 0; s < set.span_count; ++s) {
      unsigned char *pixel = out.row[r] + out.span_offset[s] * 4;
      const int first = set.spans[s].first;
      for (int i = 0; i < set.spans[s].count; ++i, pixel += 4) {
        put(set.top + r, first + i, pixel);
      }
    }
    row_finished(out, r);
  }
}

// stb sets blocks aside before some of its refusals and says "outofmem"
// where it cannot have them. The same blocks are asked of the heap, held
// together as stb holds them, never touched (so they cost no memory) and
// given back, to learn which message stb gives: `message`, or "outofmem".
FastDecodeResult refuse_as_reference(const char *reason, const char *message,
                                     std::initializer_list<std::size_t> blocks) noexcept;

// The read pixels of one picture row, visited run by run from the left.
struct RowCursor {
  const ReadSet &set;
  const RegionPixels &out;
  unsigned char *row;
  int span = 0;

  // Calls visit(x, pixel) for each read column x in x .. x + count - 1.
  template <class Visit> void each(int x, int count, Visit &&visit) noexcept {
    if (row == nullptr) {
      return;
    }
    const int end = x + count;
    for (; span < set.span_count; ++span) {
      const ColumnSpan &s = set.spans[span];
      const int span_end = s.first + s.count;
      if (span_end <= x) {
        continue;
      }
      if (s.first >= end) {
        return;
      }
      const int from = x > s.first ? x : s.first;
      const int to = end < span_end ? end : span_end;
      unsigned char *pixel = row + (out.span_offset[span] + from - s.first) * 4;
      for (int c = from; c < to; ++c, pixel += 4) {
        visit(c, pixel);
      }
      if (span_end > end) {
        return; // the span goes on past this run
      }
    }
  }
};

// Copies the spans of one whole decoded RGBA picture row into its place.
void scatter_row(const ReadSet &set, const RegionPixels &out, unsigned char *row,
                 const unsigned char *rgba) noexcept;

// Sets every pixel of one read row, which lies at row, to one RGBA value.
void fill_row(const ReadSet &set, const RegionPixels &out, unsigned char *row,
              const unsigned char *rgba) noexcept;

// For each picture column, its pixel's index in a packed read row, or -1
// when the column is not read (set.picture_width entries).
void column_slots(const ReadSet &set, const RegionPixels &out, std::int32_t *slot) noexcept;

} // namespace tamsel::internal::rows
