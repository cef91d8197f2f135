#include "salient.hpp"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "error.hpp"
#include "heap.hpp"
#include "test_hooks.hpp"
#include "upright.hpp"

namespace tamsel::internal {
namespace {

struct HeapFree {
  void operator()(void *block) const noexcept { heap_free(block); }
};
template <typename T> using HeapArray = std::unique_ptr<T[], HeapFree>;

template <typename T> HeapArray<T> allocate_array(std::int64_t count) noexcept {
  return HeapArray<T>(static_cast<T *>(heap_alloc(static_cast<std::size_t>(count) * sizeof(T))));
}

// Start and end (exclusive) of box i when n source pixels are split into
// boxes boxes; the products are 64-bit so that no side can overflow them.
void box_span(int i, int n, int boxes, int &start, int &end) noexcept {
  start = static_cast<int>(std::int64_t{i} * n / boxes);
  end = static_cast<int>((std::int64_t{i} + 1) * n / boxes);
  if (end <= start) {
    end = start + 1;
  }
  if (end > n) {
    end = n;
  }
}

// Adds the channels of count consecutive pixels into sum[0..3]. Integer sums
// are exact in any order, so sixteen bytes at a time give the same totals as
// one byte at a time: 16-bit lanes take at most 128 steps of two bytes each
// (65280) before they are widened, and a row of at most 32768 pixels keeps
// each 32-bit total below 2^24.
void add_pixels(const unsigned char *px, int count, std::uint64_t *sum) noexcept {
  const __m128i zero = _mm_setzero_si128();
  __m128i wide = zero; // four 32-bit channel totals
  while (count >= 4) {
    __m128i narrow = zero; // two pixels' channels in 16-bit lanes
    for (int step = 0; step < 128 && count >= 4; ++step, px += 16, count -= 4) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(px));
      narrow = _mm_add_epi16(
          narrow, _mm_add_epi16(_mm_unpacklo_epi8(four, zero), _mm_unpackhi_epi8(four, zero)));
    }
    wide = _mm_add_epi32(
        wide, _mm_add_epi32(_mm_unpacklo_epi16(narrow, zero), _mm_unpackhi_epi16(narrow, zero)));
  }
  alignas(16) std::uint32_t totals[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(totals), wide);
  for (; count > 0; --count, px += 4) {
    totals[0] += px[0];
    totals[1] += px[1];
    totals[2] += px[2];
    totals[3] += px[3];
  }
  for (int c = 0; c < 4; ++c) {
    sum[c] += totals[c];
  }
}

// Fills out (aw x ah) with the rounded means of the boxes that tile decoded.
// Each output row sums its source rows one after another, so the decoded
// picture is read in a single sequential pass.
void box_average(const Image &decoded, int aw, int ah, unsigned char *out) noexcept {
  int column_start[kAnalysisSide];
  int column_end[kAnalysisSide];
  for (int x = 0; x < aw; ++x) {
    box_span(x, decoded.width(), aw, column_start[x], column_end[x]);
  }
  const std::int64_t src_row_bytes = std::int64_t{decoded.width()} * 4;
  std::uint64_t sums[kAnalysisSide * 4];
  for (int y = 0; y < ah; ++y) {
    int row_start = 0;
    int row_end = 0;
    box_span(y, decoded.height(), ah, row_start, row_end);
    std::memset(sums, 0, sizeof sums);
    for (int row = row_start; row < row_end; ++row) {
      const unsigned char *src = decoded.pixels() + std::int64_t{row} * src_row_bytes;
      for (int x = 0; x < aw; ++x) {
        add_pixels(src + std::int64_t{column_start[x]} * 4, column_end[x] - column_start[x],
                   sums + std::ptrdiff_t{x} * 4);
      }
    }
    unsigned char *dst = out + std::int64_t{y} * aw * 4;
    for (int x = 0; x < aw; ++x) {
      const int n = (column_end[x] - column_start[x]) * (row_end - row_start);
      const auto count = static_cast<std::uint64_t>(n);
      for (int c = 0; c < 4; ++c) {
        dst[x * 4 + c] = static_cast<unsigned char>((sums[x * 4 + c] + count / 2) / count);
      }
    }
  }
}

// box_average for a picture viewed turned or mirrored: out holds the means
// of the boxes that tile the viewed picture, each summed over the stored
// rectangle that holds it (integer sums, so the order does not matter).
void box_average_turned(const Image &stored, int orientation, int aw, int ah,
                        unsigned char *out) noexcept {
  const bool swap = swaps_sides(orientation);
  const int viewed_w = swap ? stored.height() : stored.width();
  const int viewed_h = swap ? stored.width() : stored.height();
  int column_start[kAnalysisSide];
  int column_end[kAnalysisSide];
  for (int x = 0; x < aw; ++x) {
    box_span(x, viewed_w, aw, column_start[x], column_end[x]);
  }
  const std::int64_t src_row_bytes = std::int64_t{stored.width()} * 4;
  for (int y = 0; y < ah; ++y) {
    int row_start = 0;
    int row_end = 0;
    box_span(y, viewed_h, ah, row_start, row_end);
    for (int x = 0; x < aw; ++x) {
      const CropRect box =
          stored_rect(CropRect{column_start[x], row_start, column_end[x] - column_start[x],
                               row_end - row_start},
                      orientation, stored.width(), stored.height());
      std::uint64_t sums[4] = {0, 0, 0, 0};
      for (int row = box.top; row < box.top + box.height; ++row) {
        add_pixels(stored.pixels() + std::int64_t{row} * src_row_bytes + std::int64_t{box.left} * 4,
                   box.width, sums);
      }
      const auto count =
          static_cast<std::uint64_t>(box.width) * static_cast<std::uint64_t>(box.height);
      unsigned char *dst = out + (std::int64_t{y} * aw + x) * 4;
      for (int c = 0; c < 4; ++c) {
        dst[c] = static_cast<unsigned char>((sums[c] + count / 2) / count);
      }
    }
  }
}

void compute_luminance(const Image &analysis, float *luminance) noexcept {
  const std::int64_t pixels = std::int64_t{analysis.width()} * analysis.height();
  for (std::int64_t i = 0; i < pixels; ++i) {
    const unsigned char *px = analysis.pixels() + i * 4;
    luminance[i] = (static_cast<float>(px[0]) * 0.299f + static_cast<float>(px[1]) * 0.587f) +
                   static_cast<float>(px[2]) * 0.114f;
  }
}

// Local contrast: absolute forward differences to the right and downward
// neighbours, zero where there is no neighbour.
void compute_energy(const float *luminance, int aw, int ah, float *energy) noexcept {
  for (int y = 0; y < ah; ++y) {
    for (int x = 0; x < aw; ++x) {
      const std::int64_t i = std::int64_t{y} * aw + x;
      const float here = luminance[i];
      const float dh = x + 1 < aw ? std::fabs(luminance[i + 1] - here) : 0.0f;
      const float dv = y + 1 < ah ? std::fabs(luminance[i + aw] - here) : 0.0f;
      energy[i] = dh + dv;
    }
  }
}

// table holds (ah + 1) rows of (aw + 1) zeros on entry; entry [i][j] becomes
// the energy sum over rows 0..i-1 and columns 0..j-1.
void build_summed_area(const float *energy, int aw, int ah, double *table) noexcept {
  const std::int64_t stride = std::int64_t{aw} + 1;
  for (int y = 0; y < ah; ++y) {
    const double *above = table + std::int64_t{y} * stride;
    double *row = table + (std::int64_t{y} + 1) * stride;
    for (int x = 0; x < aw; ++x) {
      const double e = static_cast<double>(energy[std::int64_t{y} * aw + x]);
      row[x + 1] = ((e + above[x + 1]) + row[x]) - above[x];
    }
  }
}

} // namespace

AnalysisSize analysis_size(int w, int h) noexcept {
  const int longer = w > h ? w : h;
  if (longer <= kAnalysisSide) {
    return {w, h};
  }
  const double scale = static_cast<double>(kAnalysisSide) / static_cast<double>(longer);
  auto scaled = [scale](int side) {
    const int length = static_cast<int>(static_cast<double>(side) * scale + 0.5);
    return length < 1 ? 1 : length;
  };
  return {scaled(w), scaled(h)};
}

Image make_analysis_picture(const Image &decoded) { return make_analysis_picture(decoded, 1); }

Image make_analysis_picture(const Image &decoded, int orientation) {
  test_hooks::analysis_begun();
  if (orientation >= 2 && orientation <= 8) {
    const bool swap = swaps_sides(orientation);
    const AnalysisSize size = analysis_size(swap ? decoded.height() : decoded.width(),
                                            swap ? decoded.width() : decoded.height());
    auto *pixels = static_cast<unsigned char *>(
        heap_alloc(static_cast<std::size_t>(std::int64_t{size.w} * size.h * 4)));
    if (pixels != nullptr) {
      // Within the cap every box is one pixel: the viewed picture itself.
      box_average_turned(decoded, orientation, size.w, size.h, pixels);
    }
    return Image{size.w, size.h, pixels};
  }
  const AnalysisSize size = analysis_size(decoded.width(), decoded.height());
  auto *pixels = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(std::int64_t{size.w} * size.h * 4)));
  if (pixels == nullptr) {
    return Image{size.w, size.h, nullptr};
  }
  // A picture within the cap keeps its size, and so its pixels.
  if (size.w == decoded.width() && size.h == decoded.height()) {
    std::memcpy(pixels, decoded.pixels(), static_cast<std::size_t>(decoded.byte_count()));
  } else {
    box_average(decoded, size.w, size.h, pixels);
  }
  return Image{size.w, size.h, pixels};
}

bool replaces_best(double score, int distance, double best, int best_distance) noexcept {
  return score > best + 1e-9 || (score >= best - 1e-9 && distance < best_distance);
}

int find_salient_window(const Image &decoded, int width, int height, SalientWindow &window) {
  return find_salient_window(decoded, 1, width, height, window);
}

void AnalysisSums::release() noexcept {
  heap_free(sums_);
  heap_free(row_box_);
  heap_free(spans_);
  heap_free(box_area_);
  sums_ = nullptr;
  row_box_ = nullptr;
  spans_ = nullptr;
  box_area_ = nullptr;
  span_count_ = 0;
}

int AnalysisSums::start(int stored_w, int stored_h, int orientation) {
  test_hooks::analysis_begun();
  release();
  swap_ = swaps_sides(orientation);
  const int viewed_w = swap_ ? stored_h : stored_w;
  const int viewed_h = swap_ ? stored_w : stored_h;
  const AnalysisSize size = analysis_size(viewed_w, viewed_h);
  analysis_w_ = size.w;
  analysis_h_ = size.h;
  const std::int64_t boxes = std::int64_t{size.w} * size.h;
  sums_ = static_cast<std::uint64_t *>(
      heap_calloc(static_cast<std::size_t>(boxes * 4), sizeof(std::uint64_t)));
  row_box_ = static_cast<int *>(heap_alloc(static_cast<std::size_t>(stored_h) * sizeof(int)));
  // One span per box along the stored columns at most.
  const int column_boxes = swap_ ? size.h : size.w;
  spans_ =
      static_cast<BoxSpan *>(heap_alloc(static_cast<std::size_t>(column_boxes) * sizeof(BoxSpan)));
  box_area_ = static_cast<std::uint64_t *>(
      heap_alloc(static_cast<std::size_t>(boxes) * sizeof(std::uint64_t)));
  if (sums_ == nullptr || row_box_ == nullptr || spans_ == nullptr || box_area_ == nullptr) {
    release();
    return 0;
  }
  // The viewed picture's boxes tile it (an analysis side never exceeds the
  // picture's), so each stored pixel falls in exactly one. Along the stored
  // rows lie the viewed rows (the viewed columns when the sides swap), along
  // the stored columns the other ones; the boxes are cut on the viewed
  // picture and then mirrored into the stored frame where it is mirrored.
  const StoredPlace place = stored_place(orientation, stored_w, stored_h);
  const bool columns_reversed = swap_ ? place.dx_y < 0 : place.dx_x < 0;
  rows_reversed_ = swap_ ? place.dy_x < 0 : place.dy_y < 0;
  const int row_boxes = swap_ ? size.w : size.h;
  for (int i = 0; i < row_boxes; ++i) {
    int first = 0;
    int end = 0;
    box_span(i, stored_h, row_boxes, first, end);
    for (int y = first; y < end; ++y) {
      row_box_[rows_reversed_ ? stored_h - 1 - y : y] = i;
    }
  }
  for (int i = 0; i < column_boxes; ++i) {
    int first = 0;
    int end = 0;
    box_span(i, stored_w, column_boxes, first, end);
    spans_[span_count_++] = BoxSpan{columns_reversed ? stored_w - end : first, end - first, i};
  }
  // Box areas, from the viewed picture's own box sides.
  for (int y = 0; y < size.h; ++y) {
    int row_start = 0;
    int row_end = 0;
    box_span(y, viewed_h, size.h, row_start, row_end);
    for (int x = 0; x < size.w; ++x) {
      int column_start = 0;
      int column_end = 0;
      box_span(x, viewed_w, size.w, column_start, column_end);
      box_area_[std::int64_t{y} * size.w + x] =
          static_cast<std::uint64_t>(column_end - column_start) *
          static_cast<std::uint64_t>(row_end - row_start);
    }
  }
  return 1;
}

void AnalysisSums::add_row(int y, const unsigned char *pixels) noexcept {
  const int along_rows = row_box_[y];
  for (int k = 0; k < span_count_; ++k) {
    const BoxSpan &span = spans_[k];
    // Without a swap a stored row is a viewed row (box row along_rows) and
    // its spans are viewed box columns; with one, the other way round.
    const std::int64_t box = swap_ ? (std::int64_t{span.box} * analysis_w_ + along_rows)
                                   : (std::int64_t{along_rows} * analysis_w_ + span.box);
    add_pixels(pixels + std::int64_t{span.first} * 4, span.count, sums_ + box * 4);
  }
}

Image AnalysisSums::picture() const {
  const std::int64_t boxes = std::int64_t{analysis_w_} * analysis_h_;
  auto *pixels = static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(boxes * 4)));
  if (pixels == nullptr) {
    return Image{analysis_w_, analysis_h_, nullptr};
  }
  for (std::int64_t i = 0; i < boxes; ++i) {
    const std::uint64_t count = box_area_[i];
    for (int c = 0; c < 4; ++c) {
      pixels[i * 4 + c] = static_cast<unsigned char>((sums_[i * 4 + c] + count / 2) / count);
    }
  }
  return Image{analysis_w_, analysis_h_, pixels};
}

int find_salient_window(const Image &decoded, int orientation, int width, int height,
                        SalientWindow &window) {
  const Image analysis = make_analysis_picture(decoded, orientation);
  return find_salient_window_in(analysis, width, height, window);
}

int find_salient_window_in(const Image &analysis, int width, int height, SalientWindow &window) {
  if (!analysis.valid()) {
    set_err("out of memory");
    return 0;
  }
  const int aw = analysis.width();
  const int ah = analysis.height();
  const std::int64_t pixels = std::int64_t{aw} * ah;
  HeapArray<float> luminance = allocate_array<float>(pixels);
  if (luminance == nullptr) {
    set_err("out of memory");
    return 0;
  }
  HeapArray<float> energy = allocate_array<float>(pixels);
  if (energy == nullptr) {
    set_err("out of memory");
    return 0;
  }
  const std::int64_t stride = std::int64_t{aw} + 1;
  HeapArray<double> table(static_cast<double *>(
      heap_calloc(static_cast<std::size_t>(stride * (std::int64_t{ah} + 1)), sizeof(double))));
  if (table == nullptr) {
    set_err("out of memory");
    return 0;
  }

  compute_luminance(analysis, luminance.get());
  compute_energy(luminance.get(), aw, ah, energy.get());
  build_summed_area(energy.get(), aw, ah, table.get());

  const int w = width < aw ? width : aw;
  const int h = height < ah ? height : ah;
  const int cx = aw / 2;
  const int cy = ah / 2;
  const int hx = w / 2;
  const int hy = h / 2;
  const double *sat = table.get();
  double best = 0.0;
  int best_distance = 0;
  int best_x = 0;
  int best_y = 0;
  bool have_best = false;
  for (int y = 0; y <= ah - h; ++y) {
    const double *top = sat + std::int64_t{y} * stride;
    const double *bottom = sat + (std::int64_t{y} + h) * stride;
    for (int x = 0; x <= aw - w; ++x) {
      const double score = ((bottom[x + w] - top[x + w]) - bottom[x]) + top[x];
      const int dx = x + hx - cx;
      const int dy = y + hy - cy;
      const int distance = dx * dx + dy * dy;
      if (!have_best || replaces_best(score, distance, best, best_distance)) {
        have_best = true;
        best = score;
        best_distance = distance;
        best_x = x;
        best_y = y;
      }
    }
  }
  window = SalientWindow{best_x, best_y, w, h, aw, ah};
  return 1;
}

bool whole_analysis_window(int picture_w, int picture_h, int window_w, int window_h,
                           SalientWindow &window) noexcept {
  const AnalysisSize size = analysis_size(picture_w, picture_h);
  if (window_w < size.w || window_h < size.h) {
    return false;
  }
  window = SalientWindow{0, 0, size.w, size.h, size.w, size.h};
  return true;
}

CropRect crop_for_window(const SalientWindow &window, int decoded_w, int decoded_h) noexcept {
  const double sx = static_cast<double>(decoded_w) / static_cast<double>(window.analysis_w);
  const double sy = static_cast<double>(decoded_h) / static_cast<double>(window.analysis_h);
  int left = static_cast<int>(std::floor(static_cast<double>(window.x) * sx));
  int top = static_cast<int>(std::floor(static_cast<double>(window.y) * sy));
  int right = static_cast<int>(std::ceil(static_cast<double>(window.x + window.w) * sx));
  int bottom = static_cast<int>(std::ceil(static_cast<double>(window.y + window.h) * sy));

  left = left < 0 ? 0 : (left > decoded_w - 1 ? decoded_w - 1 : left);
  top = top < 0 ? 0 : (top > decoded_h - 1 ? decoded_h - 1 : top);
  if (right <= left) {
    right = left + 1;
  }
  if (bottom <= top) {
    bottom = top + 1;
  }
  const int crop_w = (right < decoded_w ? right : decoded_w) - left;
  const int crop_h = (bottom < decoded_h ? bottom : decoded_h) - top;
  return {left, top, crop_w, crop_h};
}

} // namespace tamsel::internal
