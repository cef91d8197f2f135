/*
 * Makes the RGBA rows of the read set from component planes that arrive group by group. start
 * allocates the buffers and marks the blocks the read set touches; the scan code then writes
 * groups where group points and calls emit, which makes rows for as long as their source rows are
 * present. The Resample state ties an output row to two component rows and is moved on by step, so
 * rows are walked in order from the top. The frame, read set and output are held by pointer and
 * must outlive their use here.
 */
#include "decode/jpeg_rows.hpp"

#include "decode/jpeg_kernels.hpp"
#include "heap.hpp"

#include <cstring>

namespace tamsel::internal::jpeg {

// start can fail part way or fill fewer than four slots; the rest are still null from their
// initialisers.
RowAssembler::~RowAssembler() noexcept {
  for (int k = 0; k < 4; ++k) {
    heap_free(ring_[k]);
    heap_free(needed_[k]);
    heap_free(linebuf_[k]);
    heap_free(needed_columns_[k]);
  }
  heap_free(scratch_);
}

// The near row is the component row closer to the output row, the far one its neighbour on the
// other side. With vs 2, output rows 0 to 3 get near/far 0/0, 0/1, 1/0 and 1/2, the first pair
// because ystep starts at vs / 2.
void RowAssembler::rows_for(const Resample &r, int &near_row, int &far_row) noexcept {
  const bool bottom = r.ystep >= (r.vs >> 1);
  near_row = bottom ? r.line1 : r.line0;
  far_row = bottom ? r.line0 : r.line1;
}

// Both lines move down one component row after vs output rows. At the bottom line1 stays at comp_y
// - 1 and line0 catches up, so the last row serves as its own neighbour.
void RowAssembler::step(Resample &r, int comp_y) noexcept {
  if (++r.ystep >= r.vs) {
    r.ystep = 0;
    r.line0 = r.line1;
    if (++r.ypos < comp_y) {
      ++r.line1;
    }
  }
}

bool RowAssembler::start(const Frame &frame, const ReadSet &set, const RegionPixels &out,
                         cpu::Isa isa) noexcept {
  frame_ = &frame;
  isa_ = isa;
  set_ = &set;
  out_ = &out;
  choose_conversion();
  const int n = frame.img_n;
  // A lone component comes in groups of 8 rows whatever its sampling factor, so its groups are
  // counted from its own rows.
  groups_ = n == 1 ? (frame.comp[0].y + 7) / 8 : frame.mcu_y;
  for (int k = 0; k < n; ++k) {
    const Component &comp = frame.comp[k];
    group_rows_[k] = n == 1 ? 8 : comp.v * 8;
    stride_[k] = comp.w2;
    const std::size_t ring_bytes =
        static_cast<std::size_t>(group_rows_[k]) * 3 * static_cast<std::size_t>(comp.w2);
    // Zeroed, as is the line buffer: the span kernels read the columns
    // between close spans too, whose blocks may never be transformed.
    ring_[k] = static_cast<std::uint8_t *>(heap_calloc(ring_bytes, 1));
    needed_[k] = static_cast<std::uint8_t *>(
        heap_calloc(static_cast<std::size_t>(groups_) * static_cast<std::size_t>(comp.v), 1));
    linebuf_[k] =
        static_cast<std::uint8_t *>(heap_calloc(static_cast<std::size_t>(frame.img_x) + 3, 1));
    needed_columns_[k] =
        static_cast<std::uint8_t *>(heap_calloc(static_cast<std::size_t>(comp.w2 / 8), 1));
    if (ring_[k] == nullptr || needed_[k] == nullptr || linebuf_[k] == nullptr ||
        needed_columns_[k] == nullptr) {
      return false;
    }
    Resample &r = res_[k];
    r.hs = frame.h_max / comp.h;
    r.vs = frame.v_max / comp.v;
    r.ystep = r.vs >> 1;
    r.w_lores = (frame.img_x + r.hs - 1) / r.hs;
    r.ypos = 0;
    r.line0 = r.line1 = 0;
    r.upsample = choose_upsampler(r.hs, r.vs);
  }
  whole_rows_ = set.span_count == 1 && set.spans[0].first == 0 && set.spans[0].count == frame.img_x;
  if (!whole_rows_) {
    scratch_ = static_cast<std::uint8_t *>(heap_alloc(static_cast<std::size_t>(frame.img_x) * 4));
    if (scratch_ == nullptr) {
      return false;
    }
  }
  // The block columns the spans reach, through the upsamplers' one-sample
  // neighbourhood on either side (a component at full width has none).
  for (int k = 0; k < n; ++k) {
    const Resample &r = res_[k];
    const int reach = r.hs > 1 ? 1 : 0;
    for (int s = 0; s < set.span_count; ++s) {
      const ColumnSpan &span = set.spans[s];
      if (span.count <= 0) {
        continue;
      }
      // With hs 2, a span of 50 pixels from 100 reads samples 49 to 75, which lie in block columns
      // 6 to 9.
      int low = span.first / r.hs - reach;
      int high = (span.first + span.count - 1) / r.hs + reach;
      if (low < 0) {
        low = 0;
      }
      if (high > r.w_lores - 1) {
        high = r.w_lores - 1;
      }
      for (int b = low / 8; b <= high / 8; ++b) {
        needed_columns_[k][b] = 1;
      }
    }
  }

  // Which block rows the read set's rows reach, through the same row stepping.
  Resample probe[4];
  // Stepping a copy leaves res_ at row 0 for emit. Rows above the read set are stepped through as
  // well, because a row's source lines follow from the steps before it.
  for (int k = 0; k < n; ++k) {
    probe[k] = res_[k];
  }
  const int last = set.top + set.rows;
  for (int y = 0; y < last && y < frame.img_y; ++y) {
    const bool wanted = y >= set.top && set.wants(y - set.top);
    for (int k = 0; k < n; ++k) {
      if (wanted) {
        int near_row = 0;
        int far_row = 0;
        rows_for(probe[k], near_row, far_row);
        needed_[k][near_row / 8] = 1;
        needed_[k][far_row / 8] = 1;
      }
      step(probe[k], frame.comp[k].y);
    }
  }
  next_row_ = 0;
  return true;
}

void RowAssembler::choose_conversion() noexcept { kind_ = current_kind(); }

bool RowAssembler::conversion_unchanged() const noexcept { return kind_ == current_kind(); }

// Reads the frame's fields afresh, so an application segment met after start can change the
// answer, while kind_ keeps the earlier choice.
OutputKind RowAssembler::current_kind() const noexcept {
  const Frame &frame = *frame_;
  return output_kind(frame.img_n, frame.app14_color_transform, frame.jfif != 0, frame.rgb == 3);
}

bool RowAssembler::group_needed(int k, int m) const noexcept {
  const int block_rows = group_rows_[k] / 8;
  for (int b = 0; b < block_rows; ++b) {
    if (needed_[k][m * block_rows + b] != 0) {
      return true;
    }
  }
  return false;
}

// Group m takes the place of group m - 3, so the rows that need the older group must be emitted
// before this one is written.
std::uint8_t *RowAssembler::group(int k, int m) const noexcept {
  return ring_[k] + static_cast<std::size_t>(m % 3) * static_cast<std::size_t>(group_rows_[k]) *
                        static_cast<std::size_t>(stride_[k]);
}

void RowAssembler::emit(int filled) noexcept {
  const Frame &frame = *frame_;
  const int n = frame.img_n;
  const int last = set_->top + set_->rows;
  while (next_row_ < frame.img_y && next_row_ < last) {
    int near_rows[4];
    int far_rows[4];
    for (int k = 0; k < n; ++k) {
      rows_for(res_[k], near_rows[k], far_rows[k]);
      const int highest = near_rows[k] > far_rows[k] ? near_rows[k] : far_rows[k];
      // With 16-row groups and one filled, a row that reads component row 16 has to wait.
      // Returning before any step leaves the state untouched, so the next call resumes at this
      // same row. Once all groups are filled the test no longer applies.
      if (filled < groups_ && highest >= filled * group_rows_[k]) {
        return;
      }
    }
    const int y = next_row_;
    if (y >= set_->top && set_->wants(y - set_->top)) {
      emit_row(y, near_rows, far_rows);
      if (out_->row_done != nullptr) {
        out_->row_done(out_->context, y - set_->top);
      }
    }
    // Rows outside the read set are stepped too, or the later ones would read the wrong component
    // rows.
    for (int k = 0; k < n; ++k) {
      step(res_[k], frame.comp[k].y);
    }
    ++next_row_;
  }
}

void RowAssembler::emit_row(int y, const int near_rows[4], const int far_rows[4]) noexcept {
  const Frame &frame = *frame_;
  const std::uint8_t *c[4] = {};
  const std::uint8_t *near_rows_at[4] = {};
  const std::uint8_t *far_rows_at[4] = {};
  for (int k = 0; k < frame.img_n; ++k) {
    const int g = group_rows_[k];
    // With 16-row groups, component row 21 is row 5 of group 1.
    near_rows_at[k] =
        group(k, near_rows[k] / g) + static_cast<std::size_t>(near_rows[k] % g) * stride_[k];
    far_rows_at[k] =
        group(k, far_rows[k] / g) + static_cast<std::size_t>(far_rows[k] % g) * stride_[k];
  }
  const ReadSet &set = *set_;
  unsigned char *row = out_->row[y - set.top];
  if (whole_rows_) {
    for (int k = 0; k < frame.img_n; ++k) {
      const Resample &r = res_[k];
      c[k] = r.upsample(isa_, linebuf_[k], near_rows_at[k], far_rows_at[k], r.w_lores, r.hs);
    }
    convert_row(isa_, row + out_->span_offset[0] * 4, c, 0, frame.img_x, kind_);
    return;
  }
  // Only the spans' samples are expanded, each at its own column of the line
  // buffer, so that the conversion reads them where a whole row has them.
  for (int k = 0; k < frame.img_n; ++k) {
    const Resample &r = res_[k];
    c[k] = upsample_spans(isa_, linebuf_[k], near_rows_at[k], far_rows_at[k], r.w_lores, r.hs, r.vs,
                          set.spans, set.span_count);
  }
  convert_spans(isa_, row, out_->span_offset, c, set.spans, set.span_count, kind_, scratch_);
}

} // namespace tamsel::internal::jpeg
