#include "region.hpp"

#include <algorithm>
#include <cstring>

#include "heap.hpp"

namespace tamsel::internal {

void describe_in_place(unsigned char *picture, const ReadSet &set, unsigned char **row,
                       std::int64_t *span_offset) noexcept {
  const std::int64_t row_bytes = static_cast<std::int64_t>(set.picture_width) * 4;
  unsigned char *top_row = picture + static_cast<std::int64_t>(set.top) * row_bytes;
  for (int r = 0; r < set.rows; ++r) {
    row[r] = nullptr;
    if (set.wants(r)) {
      row[r] = top_row + r * row_bytes;
    }
  }
  for (int s = 0; s < set.span_count; ++s) {
    span_offset[s] = set.spans[s].first;
  }
}

std::int64_t wanted_row_count(const ReadSet &set) noexcept {
  std::int64_t count = 0;
  for (int r = 0; r < set.rows; ++r) {
    count += set.wants(r) ? 1 : 0;
  }
  return count;
}

void describe_packed(unsigned char *block, const ReadSet &set, unsigned char **row,
                     std::int64_t *span_offset) noexcept {
  const std::int64_t row_bytes = set.packed_width * 4;
  unsigned char *next = block;
  for (int r = 0; r < set.rows; ++r) {
    row[r] = nullptr;
    if (set.wants(r)) {
      row[r] = next;
      next += row_bytes;
    }
  }
  std::int64_t offset = 0;
  for (int s = 0; s < set.span_count; ++s) {
    span_offset[s] = offset;
    offset += set.spans[s].count;
  }
}

bool HeldPixels::start(const ReadSet &probe, bool rows_whole) {
  release();
  width_ = probe.picture_width;
  height_ = probe.picture_height;
  std::int64_t held_rows = height_;
  held_width_ = width_;
  if (rows_whole) {
    held_rows = wanted_row_count(probe);
  } else {
    held_width_ = probe.packed_width;
    span_count_ = probe.span_count;
  }
  const std::int64_t bytes = held_rows * held_width_ * 4;
  if (bytes <= 0 || bytes > kHeldBytesLimit || span_count_ < 1) {
    return false;
  }
  row_index_ = static_cast<std::int32_t *>(
      heap_alloc(static_cast<std::size_t>(height_) * sizeof(std::int32_t)));
  spans_ = static_cast<ColumnSpan *>(
      heap_alloc(static_cast<std::size_t>(span_count_) * sizeof(ColumnSpan)));
  block_ = static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(bytes)));
  if (row_index_ == nullptr || spans_ == nullptr || block_ == nullptr) {
    release();
    return false;
  }
  if (rows_whole) {
    spans_[0] = ColumnSpan{0, width_};
    std::fill(row_index_, row_index_ + height_, -1);
    std::int32_t next = 0;
    for (int r = 0; r < probe.rows; ++r) {
      if (probe.wants(r)) {
        row_index_[probe.top + r] = next++;
      }
    }
  } else {
    std::copy(probe.spans, probe.spans + span_count_, spans_);
    for (int y = 0; y < height_; ++y) {
      row_index_[y] = y;
    }
  }
  return true;
}

void HeldPixels::add_row(int y, const unsigned char *pixels) noexcept {
  if (row_index_[y] < 0) {
    return;
  }
  unsigned char *to = block_ + std::int64_t{row_index_[y]} * held_width_ * 4;
  for (int s = 0; s < span_count_; ++s) {
    const std::size_t bytes = static_cast<std::size_t>(spans_[s].count) * 4;
    std::memcpy(to, pixels + std::int64_t{spans_[s].first} * 4, bytes);
    to += bytes;
  }
}

bool HeldPixels::describe(const ReadSet &set, const RegionPixels &where) const noexcept {
  std::fill(where.row, where.row + set.rows, nullptr);
  if (!holding() || set.picture_width != width_ || set.picture_height != height_ ||
      !place_spans(set, where.span_offset)) {
    return false;
  }
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    const std::int32_t index = row_index_[set.top + r];
    if (index < 0) {
      std::fill(where.row, where.row + set.rows, nullptr);
      return false;
    }
    where.row[r] = block_ + std::int64_t{index} * held_width_ * 4;
  }
  return true;
}

// Each span of set inside one held span, at its place in a held row.
bool HeldPixels::place_spans(const ReadSet &set, std::int64_t *span_offset) const noexcept {
  for (int s = 0; s < set.span_count; ++s) {
    const ColumnSpan &wanted = set.spans[s];
    std::int64_t packed = 0;
    bool found = false;
    for (int h = 0; h < span_count_ && !found; ++h) {
      const ColumnSpan &held = spans_[h];
      if (wanted.first >= held.first && wanted.first + wanted.count <= held.first + held.count) {
        span_offset[s] = packed + (wanted.first - held.first);
        found = true;
      }
      packed += held.count;
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

void HeldPixels::release() noexcept {
  heap_free(row_index_);
  heap_free(spans_);
  heap_free(block_);
  row_index_ = nullptr;
  spans_ = nullptr;
  block_ = nullptr;
  span_count_ = 1;
}

} // namespace tamsel::internal
