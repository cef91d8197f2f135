#include "pixels.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "error.hpp"
#include "fault_points.hpp"
#include "heap.hpp"
#include "pixels_resample.hpp"

namespace tamsel::internal {

namespace {

// The crop's own block, or null with the crop's message in the error slot.
unsigned char *allocate_crop(int width, int height) {
  auto *pixels = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(std::int64_t{width} * height * 4)));
  if (pixels == nullptr) {
    set_err("out of memory for %dx%d crop", width, height);
  }
  return pixels;
}

} // namespace

Image sub_image(const Image &src, int x, int y, int width, int height) {
  unsigned char *pixels = allocate_crop(width, height);
  if (pixels == nullptr) {
    return Image{width, height, nullptr};
  }
  const std::int64_t row_bytes = std::int64_t{width} * 4;
  const std::int64_t src_row_bytes = std::int64_t{src.width()} * 4;
  const unsigned char *from = src.pixels() + (std::int64_t{y} * src.width() + x) * 4;
  for (int r = 0; r < height; ++r) {
    std::memcpy(pixels + r * row_bytes, from + r * src_row_bytes,
                static_cast<std::size_t>(row_bytes));
  }
  return Image{width, height, pixels};
}

Image crop_and_release(Image &src, int x, int y, int width, int height) {
  if (x != 0 || y != 0 || width != src.width() || height != src.height()) {
    Image crop = sub_image(src, x, y, width, height);
    src.reset();
    return crop;
  }
  // An untouched block costs no memory pages; asking for it keeps the point
  // where a short heap makes the crop fail.
  unsigned char *block = allocate_crop(width, height);
  if (block == nullptr) {
    src.reset();
    return Image{width, height, nullptr};
  }
  heap_free(block);
  return std::move(src);
}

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

using resample::ColumnRun;
using resample::ColumnTaps;
using resample::kMaxTaps;
using resample::Plan;
using resample::RowTaps;

bool cpu_has_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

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
// read into runs. Each column's taps read one interval of source columns, and
// both ends of that interval never move left as the column moves right, so an
// interval either extends the last run or starts a new one. Calls
// on_column(x, window, element of the first tap) for every column and
// on_run(first, count) for every run as soon as it is complete.
template <typename OnColumn, typename OnRun>
std::int64_t plan_columns(int src_w, int width, OnColumn on_column, OnRun on_run) {
  const double scale = static_cast<double>(src_w) / static_cast<double>(width);
  std::int64_t elements = 0;
  std::int32_t run_first = 0;
  std::int32_t run_last = -2; // no run yet
  std::int64_t run_element = 0;
  for (int x = 0; x < width; ++x) {
    const Window window = window_for(x, scale);
    const std::int32_t first = clamp_index(window.first, src_w);
    const std::int32_t last = clamp_index(window.first + window.count - 1, src_w);
    if (first > run_last + 1) {
      if (run_last >= 0) {
        on_run(run_first, run_last - run_first + 1);
      }
      run_first = first;
      run_last = first - 1;
      run_element = elements;
    }
    if (last > run_last) {
      elements += last - run_last;
      run_last = last;
    }
    on_column(x, window, run_element + (first - run_first));
  }
  on_run(run_first, run_last - run_first + 1);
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

// AVX2 when the CPU has it; a test build may pin either path (a pinned AVX2
// on a CPU without it still runs SSE2).
bool use_avx2() noexcept {
#if defined(TAMSEL_TESTING)
  switch (fault_points::resample_path()) {
  case ResamplePath::sse2:
    return false;
  case ResamplePath::avx2:
  case ResamplePath::automatic:
    break;
  }
#endif
  return cpu_has_avx2();
}

void run_passes(const Plan &plan) noexcept {
  if (use_avx2()) {
    resample::vertical_pass_avx2(plan);
    resample::horizontal_pass_avx2(plan);
  } else {
    resample::vertical_pass_sse2(plan);
    resample::horizontal_pass_sse2(plan);
  }
}

} // namespace

bool resample_path_available(ResamplePath path) noexcept {
  return path != ResamplePath::avx2 || cpu_has_avx2();
}

Image resize_image(const Image &src, int width, int height) {
  const auto out_bytes = static_cast<std::size_t>(std::int64_t{width} * height * 4);
  auto *pixels = static_cast<unsigned char *>(heap_alloc(out_bytes));
  if (pixels == nullptr) {
    set_err("out of memory for %dx%d resize", width, height);
    return Image{width, height, nullptr};
  }

  // One work block holds the intermediate rows and, after them, the tables.
  // A row keeps only the source columns the horizontal pass reads, so a hard
  // shrink in width neither computes nor touches the others.
  int run_count = 0;
  const std::int64_t mid_w = plan_columns(
      src.width(), width, [](int, const Window &, std::int64_t) {},
      [&run_count](std::int32_t, std::int32_t) { ++run_count; });
  const std::int64_t mid_bytes = std::int64_t{height} * mid_w * 16;
  const std::int64_t rows_bytes = std::int64_t{height} * std::int64_t{sizeof(RowTaps)};
  const std::int64_t columns_bytes = std::int64_t{width} * std::int64_t{sizeof(ColumnTaps)};
  const std::int64_t runs_bytes = std::int64_t{run_count} * std::int64_t{sizeof(ColumnRun)};
  const auto work_bytes =
      static_cast<std::size_t>(mid_bytes + rows_bytes + columns_bytes + runs_bytes);
  auto *work = static_cast<unsigned char *>(heap_alloc(work_bytes));
  if (work == nullptr) {
    heap_free(pixels);
    set_err("out of memory for resize");
    return Image{width, height, nullptr};
  }

  auto *rows = reinterpret_cast<RowTaps *>(work + mid_bytes);
  auto *columns = reinterpret_cast<ColumnTaps *>(work + mid_bytes + rows_bytes);
  auto *runs = reinterpret_cast<ColumnRun *>(work + mid_bytes + rows_bytes + columns_bytes);
  fill_row_taps(rows, src.height(), height);
  int run_index = 0;
  plan_columns(
      src.width(), width,
      [columns, src_w = src.width()](int x, const Window &window, std::int64_t first_element) {
        ColumnTaps &taps = columns[x];
        taps.count = window.count;
        taps.weight_sum = static_cast<float>(window.weight_sum);
        // The taps' columns form one interval inside one run, so each tap's
        // element lies as far after the first tap's as its clamped column.
        const std::int32_t first_column = clamp_index(window.first, src_w);
        for (int k = 0; k < window.count; ++k) {
          taps.weight[k] = static_cast<float>(window.weight[k]);
          taps.element[k] = static_cast<std::int32_t>(
              first_element + (clamp_index(window.first + k, src_w) - first_column));
        }
      },
      [runs, &run_index](std::int32_t first, std::int32_t count) {
        runs[run_index++] = ColumnRun{first, count};
      });

  const Plan plan{.src = src.pixels(),
                  .src_w = src.width(),
                  .width = width,
                  .height = height,
                  .rows = rows,
                  .columns = columns,
                  .runs = runs,
                  .run_count = run_count,
                  .mid_w = mid_w,
                  .mid = reinterpret_cast<float *>(work),
                  .out = pixels};
  run_passes(plan);
  heap_free(work);
  return Image{width, height, pixels};
}

} // namespace tamsel::internal
