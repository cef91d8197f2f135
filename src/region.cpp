#include "region.hpp"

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

} // namespace tamsel::internal
