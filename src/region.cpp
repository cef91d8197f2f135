/*
 * Translates a read set into row pointers and span offsets, for pixels that lie in a whole
 * picture, in a packed block or in a block held from an earlier stream. The held case runs in a
 * fixed order: start, add for each read set, hold to fix the layout and allocate, add_row as
 * picture rows arrive, then describe. While gathering, row_index_ and column_added_ act as marks;
 * hold turns them into row numbers and column spans, which add_row and describe both use to find a
 * pixel.
 */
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
      // Rows keep their picture spacing, so unwanted rows still take up space, unlike in the
      // packed layout.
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
      // Advances for wanted rows only: if rows 0 and 2 are wanted, row 2 starts one packed row
      // into the block.
      next += row_bytes;
    }
  }
  std::int64_t offset = 0;
  for (int s = 0; s < set.span_count; ++s) {
    span_offset[s] = offset;
    offset += set.spans[s].count;
  }
}

bool HeldPixels::start(int width, int height) {
  release();
  width_ = width;
  height_ = height;
  row_index_ = static_cast<std::int32_t *>(
      heap_alloc(static_cast<std::size_t>(height) * sizeof(std::int32_t)));
  // Zeroed memory means that no column is added yet, as -1 does for the rows below.
  column_added_ = static_cast<std::uint8_t *>(heap_calloc(static_cast<std::size_t>(width), 1));
  if (row_index_ == nullptr || column_added_ == nullptr) {
    release();
    return false;
  }
  std::fill(row_index_, row_index_ + height, -1);
  return true;
}

// Ignores a set of another picture size, and any set that comes before start or after hold, since
// column_added_ is null then.
void HeldPixels::add(const ReadSet &set) noexcept {
  if (column_added_ == nullptr || set.picture_width != width_ || set.picture_height != height_) {
    return;
  }
  for (int r = 0; r < set.rows; ++r) {
    if (set.wants(r)) {
      // Zero is only a mark for an added row; hold replaces it with the row's real place.
      row_index_[set.top + r] = 0;
    }
  }
  for (int s = 0; s < set.span_count; ++s) {
    std::fill(column_added_ + set.spans[s].first,
              column_added_ + set.spans[s].first + set.spans[s].count, std::uint8_t{1});
  }
}

bool HeldPixels::hold() {
  if (column_added_ == nullptr) {
    return false;
  }
  // The added columns in runs, the added rows numbered from the top.
  int runs = 0;
  std::int64_t columns = 0;
  for (int x = 0; x < width_; ++x) {
    columns += column_added_[x];
    // A run begins at an added column whose left neighbour is not added. The flags 1 1 0 1 give 3
    // columns in 2 runs.
    runs += column_added_[x] != 0 && (x == 0 || column_added_[x - 1] == 0) ? 1 : 0;
  }
  std::int32_t rows = 0;
  for (int y = 0; y < height_; ++y) {
    // Added rows are numbered without gaps: -1 0 0 -1 0 becomes -1 0 1 -1 2.
    row_index_[y] = row_index_[y] < 0 ? -1 : rows++;
  }
  const std::int64_t bytes = std::int64_t{rows} * columns * 4;
  // Zero bytes means that no row or no column was added.
  if (bytes <= 0 || bytes > kHeldBytesLimit) {
    release();
    return false;
  }
  spans_ =
      static_cast<ColumnSpan *>(heap_alloc(static_cast<std::size_t>(runs) * sizeof(ColumnSpan)));
  block_ = static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(bytes)));
  if (spans_ == nullptr || block_ == nullptr) {
    release();
    return false;
  }
  for (int x = 0; x < width_; ++x) {
    if (column_added_[x] == 0) {
      continue;
    }
    if (x > 0 && column_added_[x - 1] != 0) {
      // The left neighbour was added too, so a span is already open and span_count_ is at least 1.
      ++spans_[span_count_ - 1].count;
    } else {
      spans_[span_count_++] = ColumnSpan{x, 1};
    }
  }
  held_width_ = columns;
  heap_free(column_added_);
  column_added_ = nullptr;
  return true;
}

// Rows may come in any order, since each has its own place, but y must lie inside the picture.
// Nothing records which rows have arrived, so describe can succeed for a row whose pixels are not
// yet copied.
void HeldPixels::add_row(int y, const unsigned char *pixels) noexcept {
  if (block_ == nullptr || row_index_[y] < 0) {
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
      // Clears the entries already filled for earlier rows, so that a failure leaves no partial
      // description.
      std::fill(where.row, where.row + set.rows, nullptr);
      return false;
    }
    where.row[r] = block_ + static_cast<std::int64_t>(index) * held_width_ * 4;
  }
  return true;
}

// Each span of set inside one held span, at its place in a held row.
bool HeldPixels::place_spans(const ReadSet &set, std::int64_t *span_offset) const noexcept {
  // Held spans are maximal runs, so a wanted span that fits in none of them includes a column that
  // is not held. With held spans of 5 columns from 10 and 8 from 40, a wanted span from 42 gets
  // offset 5 + 2 = 7.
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
  heap_free(column_added_);
  heap_free(spans_);
  heap_free(block_);
  // Nulling the pointers lets release run again, from start or the destructor, without freeing a
  // block twice, and makes holding() false.
  row_index_ = nullptr;
  column_added_ = nullptr;
  spans_ = nullptr;
  block_ = nullptr;
  span_count_ = 0;
  held_width_ = 0;
}

} // namespace tamsel::internal
