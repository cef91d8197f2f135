#include "pixels.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "cpu.hpp"
#include "error.hpp"
#include "heap.hpp"
#include "pixels_resample.hpp"

namespace tamsel::internal {

double lanczos3(double t) noexcept {
  const double a = std::fabs(t);
  if (a >= 3.0) {
    return 0.0;
  }
  if (a < 1e-9) {
    return 1.0;
  }
  const double p = 3.141592653589793 * a;
  const double q = p / 3.0;
  return (std::sin(p) / p) * (std::sin(q) / q);
}

namespace {

using resample::ColumnTaps;
using resample::kMaxTaps;
using resample::Plan;
using resample::RowTaps;

// The taps of destination sample d that carry weight, visited in ascending
// order with the weight sum formed as they come. They are consecutive: the
// kernel is 0 exactly from distance 3 on and nowhere nearer.
struct Window {
  std::int64_t first = 0; // unclamped index of the first weighted tap
  int count = 0;
  double weight[kMaxTaps];
  double weight_sum = 0.0;
};

Window window_for(int d, double scale) noexcept {
  Window window;
  const double c = (d + 0.5) * scale - 0.5;
  const auto lo = static_cast<std::int64_t>(std::floor(c - 3.0));
  const auto hi = static_cast<std::int64_t>(std::ceil(c + 3.0));
  for (std::int64_t j = lo; j <= hi && window.count < kMaxTaps; ++j) {
    const double w = lanczos3(static_cast<double>(j) - c);
    if (w == 0.0) {
      continue;
    }
    if (window.count == 0) {
      window.first = j;
    }
    window.weight[window.count++] = w;
    window.weight_sum += w;
  }
  return window;
}

std::int32_t clamp_index(std::int64_t j, int n) noexcept {
  return static_cast<std::int32_t>(j < 0 ? 0 : (j > n - 1 ? n - 1 : j));
}

// Walks the destination columns and gathers the source columns their taps
// read into spans. Each column's taps read one interval of source columns, and
// both ends of that interval never move left as the column moves right, so an
// interval either extends the last span or starts a new one. Calls
// on_column(x, window, element of the first tap) for every column and
// on_span(first, count) for every span as soon as it is complete.
template <typename OnColumn, typename OnSpan>
std::int64_t plan_columns(int src_w, int width, OnColumn on_column, OnSpan on_span) {
  const double scale = static_cast<double>(src_w) / static_cast<double>(width);
  std::int64_t elements = 0;
  std::int32_t span_first = 0;
  std::int32_t span_last = -2; // no span yet
  std::int64_t span_element = 0;
  for (int x = 0; x < width; ++x) {
    const Window window = window_for(x, scale);
    const std::int32_t first = clamp_index(window.first, src_w);
    const std::int32_t last = clamp_index(window.first + window.count - 1, src_w);
    if (first > span_last + 1) {
      if (span_last >= 0) {
        on_span(span_first, span_last - span_first + 1);
      }
      span_first = first;
      span_last = first - 1;
      span_element = elements;
    }
    if (last > span_last) {
      elements += last - span_last;
      span_last = last;
    }
    on_column(x, window, span_element + (first - span_first));
  }
  on_span(span_first, span_last - span_first + 1);
  return elements;
}

void fill_row_taps(RowTaps *rows, int src_h, int height) noexcept {
  const double scale = static_cast<double>(src_h) / static_cast<double>(height);
  for (int i = 0; i < height; ++i) {
    const Window window = window_for(i, scale);
    RowTaps &taps = rows[i];
    taps.count = window.count;
    taps.weight_sum = static_cast<float>(window.weight_sum);
    for (int k = 0; k < window.count; ++k) {
      taps.weight[k] = window.weight[k];
      taps.row[k] = clamp_index(window.first + k, src_h);
    }
  }
}

void run_passes(const Plan &plan, cpu::Isa isa) noexcept {
  if (cpu::has(isa, cpu::Isa::avx2)) {
    resample::vertical_pass_avx2(plan);
    resample::horizontal_pass_avx2(plan);
  } else {
    resample::vertical_pass_sse2(plan);
    resample::horizontal_pass_sse2(plan);
  }
}

} // namespace

int ResizePlan::make(const CropRect &crop, int picture_w, int picture_h, int width, int height) {
  release();
  const int src_w = crop.width;
  const int src_h = crop.height;
  const auto out_bytes = static_cast<std::size_t>(std::int64_t{width} * height * 4);
  result_ = static_cast<unsigned char *>(heap_alloc(out_bytes));
  if (result_ == nullptr) {
    set_err("out of memory for %dx%d resize", width, height);
    return 0;
  }

  // One work block holds the intermediate rows and, after them, the tables
  // and the read set. A row keeps only the source columns the horizontal pass
  // reads, so a hard shrink in width neither computes nor touches the others.
  int span_count = 0;
  const std::int64_t mid_w = plan_columns(
      src_w, width, [](int, const Window &, std::int64_t) {},
      [&span_count](std::int32_t, std::int32_t) { ++span_count; });
  const std::int64_t mid_bytes = std::int64_t{height} * mid_w * 16;
  const std::int64_t rows_bytes = std::int64_t{height} * std::int64_t{sizeof(RowTaps)};
  const std::int64_t columns_bytes = std::int64_t{width} * std::int64_t{sizeof(ColumnTaps)};
  const std::int64_t spans_bytes = std::int64_t{span_count} * std::int64_t{sizeof(ColumnSpan)};
  const std::int64_t span_offset_bytes =
      std::int64_t{span_count} * std::int64_t{sizeof(std::int64_t)};
  const std::int64_t row_pointer_bytes =
      std::int64_t{src_h} * std::int64_t{sizeof(unsigned char *)};
  const std::int64_t wanted_bytes = src_h;
  const auto work_bytes =
      static_cast<std::size_t>(mid_bytes + rows_bytes + columns_bytes + spans_bytes +
                               span_offset_bytes + row_pointer_bytes + wanted_bytes);
  work_ = static_cast<unsigned char *>(heap_alloc(work_bytes));
  if (work_ == nullptr) {
    release();
    set_err("out of memory for resize");
    return 0;
  }

  BlockParts parts(work_);
  mid_ = reinterpret_cast<float *>(parts.take(mid_bytes));
  auto *rows = reinterpret_cast<RowTaps *>(parts.take(rows_bytes));
  auto *columns = reinterpret_cast<ColumnTaps *>(parts.take(columns_bytes));
  auto *spans = reinterpret_cast<ColumnSpan *>(parts.take(spans_bytes));
  span_offset_ = reinterpret_cast<std::int64_t *>(parts.take(span_offset_bytes));
  row_ = reinterpret_cast<unsigned char **>(parts.take(row_pointer_bytes));
  auto *wanted = parts.take(wanted_bytes);

  fill_row_taps(rows, src_h, height);
  int span_index = 0;
  plan_columns(
      src_w, width,
      [columns, src_w](int x, const Window &window, std::int64_t first_element) {
        ColumnTaps &taps = columns[x];
        taps.count = window.count;
        taps.weight_sum = static_cast<float>(window.weight_sum);
        // The taps' columns form one interval inside one span, so each tap's
        // element lies as far after the first tap's as its clamped column.
        const std::int32_t first_column = clamp_index(window.first, src_w);
        for (int k = 0; k < window.count; ++k) {
          taps.weight[k] = static_cast<float>(window.weight[k]);
          taps.element[k] = static_cast<std::int32_t>(
              first_element + (clamp_index(window.first + k, src_w) - first_column));
        }
      },
      [spans, &span_index, left = crop.left](std::int32_t first, std::int32_t count) {
        spans[span_index++] = ColumnSpan{left + first, count};
      });
  std::memset(wanted, 0, static_cast<std::size_t>(wanted_bytes));
  for (int i = 0; i < height; ++i) {
    for (int k = 0; k < rows[i].count; ++k) {
      wanted[rows[i].row[k]] = 1;
    }
  }
  for (int r = 0; r < src_h; ++r) {
    row_[r] = nullptr;
  }
  for (int k = 0; k < span_count; ++k) {
    span_offset_[k] = 0;
  }

  width_ = width;
  height_ = height;
  rows_ = rows;
  columns_ = columns;
  mid_w_ = mid_w;
  read_set_ = ReadSet{.picture_width = picture_w,
                      .picture_height = picture_h,
                      .top = crop.top,
                      .rows = src_h,
                      .row_wanted = wanted,
                      .spans = spans,
                      .span_count = span_count,
                      .packed_width = mid_w};
  return 1;
}

Image ResizePlan::run() noexcept {
  const Plan plan{.source = RegionPixels{row_, span_offset_},
                  .width = width_,
                  .height = height_,
                  .rows = rows_,
                  .columns = columns_,
                  .spans = read_set_.spans,
                  .span_count = read_set_.span_count,
                  .mid_w = mid_w_,
                  .mid = mid_,
                  .out = result_};
  run_passes(plan, cpu::best_isa());
  Image result{width_, height_, std::exchange(result_, nullptr)};
  release();
  return result;
}

void ResizePlan::release() noexcept {
  heap_free(result_);
  heap_free(work_);
  width_ = 0;
  height_ = 0;
  result_ = nullptr;
  work_ = nullptr;
  rows_ = nullptr;
  columns_ = nullptr;
  mid_ = nullptr;
  mid_w_ = 0;
  read_set_ = ReadSet{};
  row_ = nullptr;
  span_offset_ = nullptr;
}

} // namespace tamsel::internal
