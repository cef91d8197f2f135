/*
 * Moves RGBA pixels from picture columns to the packed rows of a read set, and picks the message
 * for a refused picture. The row helpers pair each span's first picture column with its
 * span_offset, a pixel index in the packed row; a pixel takes 4 bytes.
 */
#include "decode/rows.hpp"

#include <cstring>
#include <iterator>

#include "heap.hpp"

namespace tamsel::internal::rows {

FastDecodeResult refuse_as_reference(const char *reason, const char *message,
                                     std::initializer_list<std::size_t> blocks) noexcept {
  void *held[4] = {};
  std::size_t count = 0;
  bool had = true;
  for (const std::size_t bytes : blocks) {
    // A fifth size counts as a failure too. A failed block is not counted, so the loop below frees
    // just those obtained.
    if (count == std::size(held) || (held[count] = heap_alloc(bytes)) == nullptr) {
      had = false;
      break;
    }
    ++count;
  }
  while (count > 0) {
    heap_free(held[--count]);
  }
  return {false, reason, had ? message : "outofmem"};
}

void scatter_row(const ReadSet &set, const RegionPixels &out, unsigned char *row,
                 const unsigned char *rgba) noexcept {
  for (int s = 0; s < set.span_count; ++s) {
    std::memcpy(row + out.span_offset[s] * 4, rgba + std::int64_t{set.spans[s].first} * 4,
                static_cast<std::size_t>(set.spans[s].count) * 4);
  }
}

// The row must not be null, though wanted_row gives null for unread rows.
void fill_row(const ReadSet &set, const RegionPixels &out, unsigned char *row,
              const unsigned char *rgba) noexcept {
  for (int s = 0; s < set.span_count; ++s) {
    unsigned char *pixel = row + out.span_offset[s] * 4;
    for (int i = 0; i < set.spans[s].count; ++i, pixel += 4) {
      std::memcpy(pixel, rgba, 4);
    }
  }
}

void column_slots(const ReadSet &set, const RegionPixels &out, std::int32_t *slot) noexcept {
  for (int x = 0; x < set.picture_width; ++x) {
    slot[x] = -1;
  }
  // A span of columns 10 to 12 at offset 5 sets slots 10, 11, 12 to 5, 6, 7.
  for (int s = 0; s < set.span_count; ++s) {
    for (int i = 0; i < set.spans[s].count; ++i) {
      slot[set.spans[s].first + i] = static_cast<std::int32_t>(out.span_offset[s] + i);
    }
  }
}

} // namespace tamsel::internal::rows
