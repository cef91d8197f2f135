#include "decode/jpeg_rows.hpp"

#include "heap.hpp"

#include <cstring>

extern "C" {
unsigned char *tsl_jpeg_resample(int kind, unsigned char *out, unsigned char *in_near,
                                 unsigned char *in_far, int w, int hs);
void tsl_jpeg_ycbcr(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                    const unsigned char *cr, int count);
unsigned char tsl_jpeg_blinn(unsigned char x, unsigned char y);
}

namespace tamsel::internal::jpeg {

namespace {

enum ResampleKind { same = 0, vertical_2 = 1, horizontal_2 = 2, both_2 = 3, nearest = 4 };
enum OutputKind { grey, rgb, ycbcr, cmyk, ycck };

int output_kind(const Frame &frame) noexcept {
  if (frame.img_n == 1)
    return grey;
  if (frame.img_n == 3) {
    const bool is_rgb = frame.rgb == 3 || (frame.app14_color_transform == 0 && frame.jfif == 0);
    return is_rgb ? rgb : ycbcr;
  }
  if (frame.app14_color_transform == 0)
    return cmyk;
  if (frame.app14_color_transform == 2)
    return ycck;
  return ycbcr;
}

void convert(int kind, std::uint8_t *out, std::uint8_t *const c[4], int count) noexcept {
  switch (kind) {
  case grey:
    for (int i = 0; i < count; ++i, out += 4) {
      out[0] = out[1] = out[2] = c[0][i];
      out[3] = 255;
    }
    break;
  case rgb:
    for (int i = 0; i < count; ++i, out += 4) {
      out[0] = c[0][i];
      out[1] = c[1][i];
      out[2] = c[2][i];
      out[3] = 255;
    }
    break;
  case ycbcr:
    tsl_jpeg_ycbcr(out, c[0], c[1], c[2], count);
    break;
  case cmyk:
    for (int i = 0; i < count; ++i, out += 4) {
      const std::uint8_t m = c[3][i];
      out[0] = tsl_jpeg_blinn(c[0][i], m);
      out[1] = tsl_jpeg_blinn(c[1][i], m);
      out[2] = tsl_jpeg_blinn(c[2][i], m);
      out[3] = 255;
    }
    break;
  default:
    tsl_jpeg_ycbcr(out, c[0], c[1], c[2], count);
    for (int i = 0; i < count; ++i, out += 4) {
      const std::uint8_t m = c[3][i];
      out[0] = tsl_jpeg_blinn(static_cast<std::uint8_t>(255 - out[0]), m);
      out[1] = tsl_jpeg_blinn(static_cast<std::uint8_t>(255 - out[1]), m);
      out[2] = tsl_jpeg_blinn(static_cast<std::uint8_t>(255 - out[2]), m);
    }
    break;
  }
}

} // namespace

RowAssembler::~RowAssembler() noexcept {
  for (int k = 0; k < 4; ++k) {
    heap_free(ring_[k]);
    heap_free(needed_[k]);
    heap_free(linebuf_[k]);
  }
  heap_free(rgba_);
}

void RowAssembler::rows_for(const Resample &r, int &near_row, int &far_row) noexcept {
  const bool bottom = r.ystep >= (r.vs >> 1);
  near_row = bottom ? r.line1 : r.line0;
  far_row = bottom ? r.line0 : r.line1;
}

void RowAssembler::step(Resample &r, int comp_y) noexcept {
  if (++r.ystep >= r.vs) {
    r.ystep = 0;
    r.line0 = r.line1;
    if (++r.ypos < comp_y)
      ++r.line1;
  }
}

bool RowAssembler::start(const Frame &frame, const ReadSet &set, const RegionPixels &out) noexcept {
  frame_ = &frame;
  set_ = &set;
  out_ = &out;
  kind_ = output_kind(frame);
  const int n = frame.img_n;
  groups_ = n == 1 ? (frame.comp[0].y + 7) / 8 : frame.mcu_y;
  for (int k = 0; k < n; ++k) {
    const Component &comp = frame.comp[k];
    group_rows_[k] = n == 1 ? 8 : comp.v * 8;
    stride_[k] = comp.w2;
    const std::size_t ring_bytes =
        static_cast<std::size_t>(group_rows_[k]) * 3 * static_cast<std::size_t>(comp.w2);
    ring_[k] = static_cast<std::uint8_t *>(heap_alloc(ring_bytes));
    needed_[k] = static_cast<std::uint8_t *>(heap_calloc(static_cast<std::size_t>(groups_), 1));
    linebuf_[k] =
        static_cast<std::uint8_t *>(heap_alloc(static_cast<std::size_t>(frame.img_x) + 3));
    if (ring_[k] == nullptr || needed_[k] == nullptr || linebuf_[k] == nullptr)
      return false;
    Resample &r = res_[k];
    r.hs = frame.h_max / comp.h;
    r.vs = frame.v_max / comp.v;
    r.ystep = r.vs >> 1;
    r.w_lores = (frame.img_x + r.hs - 1) / r.hs;
    r.ypos = 0;
    r.line0 = r.line1 = 0;
    if (r.hs == 1 && r.vs == 1)
      r.kind = same;
    else if (r.hs == 1 && r.vs == 2)
      r.kind = vertical_2;
    else if (r.hs == 2 && r.vs == 1)
      r.kind = horizontal_2;
    else if (r.hs == 2 && r.vs == 2)
      r.kind = both_2;
    else
      r.kind = nearest;
  }
  const bool whole_rows =
      set.span_count == 1 && set.spans[0].first == 0 && set.spans[0].count == frame.img_x;
  if (!whole_rows) {
    rgba_ = static_cast<std::uint8_t *>(heap_alloc(static_cast<std::size_t>(frame.img_x) * 4));
    if (rgba_ == nullptr)
      return false;
  }

  // Which groups the read set's rows reach, through the same row stepping.
  Resample probe[4];
  for (int k = 0; k < n; ++k)
    probe[k] = res_[k];
  const int last = set.top + set.rows;
  for (int y = 0; y < last && y < frame.img_y; ++y) {
    const bool wanted = y >= set.top && set.wants(y - set.top);
    for (int k = 0; k < n; ++k) {
      if (wanted) {
        int near_row = 0;
        int far_row = 0;
        rows_for(probe[k], near_row, far_row);
        needed_[k][near_row / group_rows_[k]] = 1;
        needed_[k][far_row / group_rows_[k]] = 1;
      }
      step(probe[k], frame.comp[k].y);
    }
  }
  next_row_ = 0;
  return true;
}

bool RowAssembler::group_needed(int k, int m) const noexcept { return needed_[k][m] != 0; }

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
      if (filled < groups_ && highest >= filled * group_rows_[k])
        return;
    }
    const int y = next_row_;
    if (y >= set_->top && set_->wants(y - set_->top))
      emit_row(y, near_rows, far_rows);
    for (int k = 0; k < n; ++k)
      step(res_[k], frame.comp[k].y);
    ++next_row_;
  }
}

void RowAssembler::emit_row(int y, const int near_rows[4], const int far_rows[4]) noexcept {
  const Frame &frame = *frame_;
  std::uint8_t *c[4] = {};
  for (int k = 0; k < frame.img_n; ++k) {
    const int g = group_rows_[k];
    std::uint8_t *near_row =
        group(k, near_rows[k] / g) + static_cast<std::size_t>(near_rows[k] % g) * stride_[k];
    std::uint8_t *far_row =
        group(k, far_rows[k] / g) + static_cast<std::size_t>(far_rows[k] % g) * stride_[k];
    const Resample &r = res_[k];
    c[k] = tsl_jpeg_resample(r.kind, linebuf_[k], near_row, far_row, r.w_lores, r.hs);
  }
  const ReadSet &set = *set_;
  unsigned char *row = out_->row[y - set.top];
  if (rgba_ == nullptr) {
    convert(kind_, row + out_->span_offset[0] * 4, c, frame.img_x);
    return;
  }
  convert(kind_, rgba_, c, frame.img_x);
  for (int s = 0; s < set.span_count; ++s) {
    std::memcpy(row + out_->span_offset[s] * 4,
                rgba_ + static_cast<std::size_t>(set.spans[s].first) * 4,
                static_cast<std::size_t>(set.spans[s].count) * 4);
  }
}

} // namespace tamsel::internal::jpeg
