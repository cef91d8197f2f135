/*
 * Maps what is to be read of a picture as viewed into the frame its file stores, and turns the
 * decoded pixels back. stored_place gives the linear mapping on which the rest is built.
 * TurnedReadSet::make must come first: it derives the stored read set and reserves the working
 * tables. The decoder then fills the row pointers and span offsets, and turn() reads through them
 * to write the upright packed block.
 */
#include "upright.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "error.hpp"
#include "heap.hpp"

namespace tamsel::internal {

bool swaps_sides(int orientation) noexcept { return orientation >= 5 && orientation <= 8; }

// Each case sets only what differs from the identity in StoredPlace's defaults. For orientation 6
// and a 4x3 stored picture, the view is 3 wide and 4 high: viewed (0, 0) is stored column 0, row
// 2, viewed (2, 0) is column 0, row 0, and viewed (0, 3) is column 3, row 2.
StoredPlace stored_place(int orientation, int stored_w, int stored_h) noexcept {
  const std::int64_t last_column = stored_w - 1;
  const std::int64_t last_row = stored_h - 1;
  StoredPlace p;
  switch (orientation) {
  case 2: // mirrored left to right
    p.cx = last_column, p.dx_x = -1;
    break;
  case 3: // turned half way
    p.cx = last_column, p.dx_x = -1, p.cy = last_row, p.dy_y = -1;
    break;
  case 4: // mirrored top to bottom
    p.cy = last_row, p.dy_y = -1;
    break;
  case 5: // mirrored along the main diagonal
    p.dx_x = 0, p.dx_y = 1, p.dy_x = 1, p.dy_y = 0;
    break;
  case 6: // stored turned a quarter anticlockwise: viewed turned clockwise
    p.dx_x = 0, p.dx_y = 1, p.cy = last_row, p.dy_x = -1, p.dy_y = 0;
    break;
  case 7: // mirrored along the other diagonal
    p.cx = last_column, p.dx_x = 0, p.dx_y = -1, p.cy = last_row, p.dy_x = -1, p.dy_y = 0;
    break;
  case 8: // stored turned a quarter clockwise
    p.cx = last_column, p.dx_x = 0, p.dx_y = -1, p.dy_x = 1, p.dy_y = 0;
    break;
  default:
    break;
  }
  return p;
}

CropRect stored_rect(const CropRect &viewed, int orientation, int stored_w, int stored_h) noexcept {
  const StoredPlace p = stored_place(orientation, stored_w, stored_h);
  const std::int64_t x0 = viewed.left;
  const std::int64_t y0 = viewed.top;
  // The corners are inclusive, so both sides of viewed must be at least 1. Opposite corners stay
  // opposite under a turn or mirroring, but may change order, hence the minimum below. With
  // orientation 3 and a stored width of 10, viewed columns 2..4 map to 7..5, giving left 5 and
  // width 3.
  const std::int64_t x1 = x0 + viewed.width - 1;
  const std::int64_t y1 = y0 + viewed.height - 1;
  const std::int64_t c0 = p.column(x0, y0);
  const std::int64_t c1 = p.column(x1, y1);
  const std::int64_t r0 = p.row(x0, y0);
  const std::int64_t r1 = p.row(x1, y1);
  const std::int64_t left = c0 < c1 ? c0 : c1;
  const std::int64_t top = r0 < r1 ? r0 : r1;
  return {static_cast<int>(left), static_cast<int>(top),
          static_cast<int>((c0 < c1 ? c1 : c0) - left + 1),
          static_cast<int>((r0 < r1 ? r1 : r0) - top + 1)};
}

namespace {

// Upright rows that are read, as runs of consecutive rows (first, count) in
// upright row numbers; calls on_run for each, top to bottom.
template <typename OnRun> void wanted_row_runs(const ReadSet &set, OnRun on_run) {
  // wants() takes a row relative to set.top, while on_run receives picture rows. With top 5 and
  // rows wanted, wanted, skipped, wanted, the runs are (5, 2) and (8, 1).
  int r = 0;
  while (r < set.rows) {
    if (!set.wants(r)) {
      ++r;
      continue;
    }
    const int first = r;
    while (r < set.rows && set.wants(r)) {
      ++r;
    }
    on_run(set.top + first, r - first);
  }
}

// Upright rows turned in one go: each upright column then reads that many
// neighbouring stored pixels, which share cache lines.
constexpr int kTurnGroup = 16;

} // namespace

// row_, span_offset_ and the arrays that stored_ refers to all lie inside work_, so two frees
// cover everything, and those pointers must be cleared along with it.
void TurnedReadSet::release() noexcept {
  heap_free(work_);
  heap_free(block_);
  work_ = nullptr;
  block_ = nullptr;
  row_ = nullptr;
  span_offset_ = nullptr;
  stored_ = ReadSet{};
}

int TurnedReadSet::make(const ReadSet &upright, const CropRect &crop, int orientation) {
  // An object can be mapped again: the earlier blocks go first, and a failed allocation below
  // leaves the stored read set empty.
  release();
  orientation_ = orientation;
  crop_ = crop;
  const bool swap = swaps_sides(orientation);
  const int stored_w = swap ? upright.picture_height : upright.picture_width;
  const int stored_h = swap ? upright.picture_width : upright.picture_height;
  const StoredPlace place = stored_place(orientation, stored_w, stored_h);
  stored_crop_ = stored_rect(crop, orientation, stored_w, stored_h);

  // With swapped sides, upright rows become stored columns, so each run of wanted rows becomes one
  // column span. The runs are counted here because the block's size depends on them.
  int span_count = upright.span_count;
  if (swap) {
    span_count = 0;
    wanted_row_runs(upright, [&span_count](int, int) { ++span_count; });
  }
  // One block holds all the tables, from pointers and 64-bit values down to single bytes. The
  // total leaves no room for padding, so this order is what keeps the parts aligned.
  const std::int64_t rows = stored_crop_.height;
  const std::int64_t row_pointer_bytes = rows * std::int64_t{sizeof(unsigned char *)};
  const std::int64_t span_offset_bytes =
      std::int64_t{span_count} * std::int64_t{sizeof(std::int64_t)};
  const std::int64_t lookup_bytes =
      std::int64_t{stored_crop_.width} * std::int64_t{sizeof(std::int64_t)};
  const std::int64_t columns_bytes = upright.packed_width * std::int64_t{sizeof(unsigned char *)};
  const std::int64_t spans_bytes = std::int64_t{span_count} * std::int64_t{sizeof(ColumnSpan)};
  work_ = static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(
      row_pointer_bytes + span_offset_bytes + lookup_bytes + columns_bytes + spans_bytes + rows)));
  if (work_ == nullptr) {
    set_err("out of memory");
    return 0;
  }
  BlockParts parts(work_);
  row_ = reinterpret_cast<unsigned char **>(parts.take(row_pointer_bytes));
  span_offset_ = reinterpret_cast<std::int64_t *>(parts.take(span_offset_bytes));
  // turn() finds this space by address arithmetic: the column lookup directly after the span
  // offsets, the column pointers directly after the lookup. Moving any of these parts means
  // changing turn() too.
  parts.take(lookup_bytes + columns_bytes); // filled by turn()
  auto *spans = reinterpret_cast<ColumnSpan *>(parts.take(spans_bytes));
  auto *wanted = reinterpret_cast<std::uint8_t *>(parts.take(rows));
  // The swapped branch below only sets flags, so rows matching upright columns outside every span
  // rely on this zero.
  std::memset(wanted, 0, static_cast<std::size_t>(rows));

  const int stored_top = stored_crop_.top;
  std::int64_t packed_width = 0;
  if (!swap) {
    for (int r = 0; r < upright.rows; ++r) {
      wanted[place.row(0, upright.top + r) - stored_top] = upright.wants(r) ? 1 : 0;
    }
    for (int s = 0; s < span_count; ++s) {
      const ColumnSpan &span = upright.spans[s];
      // Mirroring swaps a span's ends, so the smaller one becomes its first column. In a stored
      // width of 10, mirrored columns 2..4 become 7..5, a span starting at 5 with count 3.
      const std::int64_t a = place.column(span.first, 0);
      const std::int64_t b = place.column(span.first + span.count - 1, 0);
      spans[s] = ColumnSpan{static_cast<std::int32_t>(a < b ? a : b), span.count};
      packed_width += span.count;
    }
  } else {
    // Here the roles cross over: each upright column in a span marks a stored row, and each run of
    // upright rows gives a stored span.
    for (int s = 0; s < upright.span_count; ++s) {
      const ColumnSpan &span = upright.spans[s];
      for (std::int64_t x = span.first; x < std::int64_t{span.first} + span.count; ++x) {
        wanted[place.row(x, 0) - stored_top] = 1;
      }
    }
    int s = 0;
    // This walk must find the same runs as the count above, which fixed the size of spans.
    wanted_row_runs(upright, [&](int first, int count) {
      const std::int64_t a = place.column(0, first);
      const std::int64_t b = place.column(0, first + count - 1);
      spans[s++] = ColumnSpan{static_cast<std::int32_t>(a < b ? a : b), count};
      packed_width += count;
    });
  }
  // Mirrored columns reverse the spans' order; ascending is the contract.
  std::sort(spans, spans + span_count,
            [](const ColumnSpan &a, const ColumnSpan &b) { return a.first < b.first; });
  // No pixels are delivered yet. The decoder supplies the pointers, and turn() follows only those
  // of rows flagged in wanted.
  for (std::int64_t r = 0; r < rows; ++r) {
    row_[r] = nullptr;
  }
  for (int s = 0; s < span_count; ++s) {
    span_offset_[s] = 0;
  }
  stored_ = ReadSet{.picture_width = stored_w,
                    .picture_height = stored_h,
                    .top = stored_top,
                    .rows = static_cast<int>(rows),
                    .row_wanted = wanted,
                    .spans = spans,
                    .span_count = span_count,
                    .packed_width = packed_width};
  return 1;
}

// Expects the same upright read set that make() was given, and row() and span_offset() already
// filled by the decoder.
int TurnedReadSet::turn(const ReadSet &upright, unsigned char **row, std::int64_t *span_offset) {
  // Four bytes a pixel, for wanted rows and span columns only: 3 wanted rows with a packed width
  // of 5 take 60 bytes.
  const std::int64_t bytes = wanted_row_count(upright) * upright.packed_width * 4;
  block_ = static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(bytes)));
  if (block_ == nullptr) {
    set_err("out of memory for %dx%d crop", crop_.width, crop_.height);
    return 0;
  }
  describe_packed(block_, upright, row, span_offset);

  // Where each stored column of the crop lies after its row's pointer.
  auto *lookup = reinterpret_cast<std::int64_t *>(span_offset_ + stored_.span_count);
  for (int s = 0; s < stored_.span_count; ++s) {
    const ColumnSpan &span = stored_.spans[s];
    for (std::int32_t i = 0; i < span.count; ++i) {
      // Offsets count pixels, not bytes. With a crop starting at column 10 and a span of 3 from
      // column 12 at offset 0, entries 2..4 become 0..2. Entries between spans are not written,
      // and no wanted pixel maps to them.
      lookup[span.first - stored_crop_.left + i] = span_offset_[s] + i;
    }
  }
  const StoredPlace place =
      stored_place(orientation_, stored_.picture_width, stored_.picture_height);
  const int stored_top = stored_.top;
  const int left = stored_crop_.left;

  if (!swaps_sides(orientation_)) {
    // A stored row per upright row; each span's pixels are one run of its
    // stored row, in the same or the opposite order.
    for (int r = 0; r < upright.rows; ++r) {
      if (!upright.wants(r)) {
        continue;
      }
      const unsigned char *from = row_[place.row(0, upright.top + r) - stored_top];
      unsigned char *out = row[r];
      for (int s = 0; s < upright.span_count; ++s) {
        const ColumnSpan &span = upright.spans[s];
        unsigned char *to = out + span_offset[s] * 4;
        // Of orientations 2 to 4, only 4 keeps the column order and can copy a span whole; 2 and 3
        // need it reversed.
        if (place.dx_x > 0) {
          std::memcpy(to, from + lookup[place.column(span.first, 0) - left] * 4,
                      static_cast<std::size_t>(span.count) * 4);
          continue;
        }
        // The span's first upright pixel is the last of its stored run, so reading goes backwards.
        // Whole 4-byte pixels are moved, which keeps the channel order within each.
        const unsigned char *last = from + lookup[place.column(span.first, 0) - left] * 4;
        for (std::int32_t i = 0; i < span.count; ++i) {
          std::memcpy(to + std::ptrdiff_t{i} * 4, last - std::ptrdiff_t{i} * 4, 4);
        }
      }
    }
    return 1;
  }

  // Swapped sides: upright column x is stored row place.row(x, 0), upright
  // row y stored column place.column(0, y).
  auto *column_row = reinterpret_cast<const unsigned char **>(lookup + stored_crop_.width);
  // j numbers the packed upright columns across all spans and ends at packed_width, the count of
  // pointers make() reserved.
  std::int64_t j = 0;
  for (int s = 0; s < upright.span_count; ++s) {
    const ColumnSpan &span = upright.spans[s];
    for (std::int64_t x = span.first; x < std::int64_t{span.first} + span.count; ++x) {
      column_row[j++] = row_[place.row(x, 0) - stored_top];
    }
  }
  const std::int64_t width = upright.packed_width;
  unsigned char *group_out[kTurnGroup];
  std::int64_t group_offset[kTurnGroup];
  int r = 0;
  while (r < upright.rows) {
    int members = 0;
    // Unwanted rows are passed over without taking a slot, so 40 wanted rows form groups of 16, 16
    // and 8. A last group may be empty when only unwanted rows remain; the copy loop then does
    // nothing.
    for (; r < upright.rows && members < kTurnGroup; ++r) {
      if (upright.wants(r)) {
        group_out[members] = row[r];
        // An upright row reads the same stored column in every stored row, so one byte offset
        // serves the whole row.
        group_offset[members] = lookup[place.column(0, upright.top + r) - left] * 4;
        ++members;
      }
    }
    for (std::int64_t x = 0; x < width; ++x) {
      const unsigned char *from = column_row[x];
      for (int k = 0; k < members; ++k) {
        // x counts packed columns, so this relies on the spans lying back to back from each row's
        // pointer.
        std::memcpy(group_out[k] + x * 4, from + group_offset[k], 4);
      }
    }
  }
  return 1;
}

} // namespace tamsel::internal
