#include "pixels_antialias.hpp"

#include <cmath>
#include <cstdint>

#include "error.hpp"
#include "heap.hpp"
#include "pixels.hpp"

namespace tamsel::internal {
namespace {

// One destination sample's taps: consecutive clamped source indices from
// first, count weights stored from offset in the shared weight block.
struct Taps {
  std::int64_t offset;
  int first;
  int count;
};

// The taps of every destination sample of an axis of src source samples
// reduced (or enlarged) to dst. Weights at or past the widened kernel's
// support weigh 0; the window never leaves the source.
// Returns the weight count needed when weights is null.
std::int64_t plan_axis(int src, int dst, Taps *taps, float *weights) noexcept {
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  const double widen = scale > 1.0 ? scale : 1.0;
  const double support = 3.0 * widen;
  std::int64_t used = 0;
  for (int d = 0; d < dst; ++d) {
    const double centre = (d + 0.5) * scale - 0.5;
    // The window is cut to the source and the weights that remain sum to
    // 1: repeating an edge sample instead would weigh it many times over
    // once the support spans many samples.
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = lo < 0 ? 0 : lo;
    hi = hi > src - 1 ? src - 1 : hi;
    const std::int64_t start = used;
    double sum = 0.0;
    if (weights != nullptr) {
      for (std::int64_t j = lo; j <= hi; ++j) {
        sum += lanczos3((static_cast<double>(j) - centre) / widen);
      }
    }
    for (std::int64_t j = lo; j <= hi; ++j) {
      if (weights != nullptr) {
        weights[used] = static_cast<float>(lanczos3((static_cast<double>(j) - centre) / widen) /
                                           (sum != 0.0 ? sum : 1.0));
      }
      ++used;
    }
    if (taps != nullptr) {
      taps[d] = Taps{start, static_cast<int>(lo), static_cast<int>(hi - lo + 1)};
    }
  }
  return used;
}

int clamped(std::int64_t index, int n) noexcept {
  return static_cast<int>(index < 0 ? 0 : (index > n - 1 ? n - 1 : index));
}

unsigned char to_byte(float v) noexcept {
  const float c = v < 0.0F ? 0.0F : (v > 255.0F ? 255.0F : v);
  return static_cast<unsigned char>(static_cast<int>(c + 0.5F));
}

} // namespace

Image resize_antialiased(const Image &picture, const CropRect &crop, int width, int height) {
  const int src_w = crop.width;
  const int src_h = crop.height;
  const std::int64_t column_weights = plan_axis(src_w, width, nullptr, nullptr);
  const std::int64_t row_weights = plan_axis(src_h, height, nullptr, nullptr);
  const std::int64_t mid_elements = std::int64_t{src_w} * height * 4;
  const std::int64_t float_count = column_weights + row_weights + mid_elements;
  const std::int64_t taps_count = std::int64_t{width} + height;
  const std::int64_t float_bytes = float_count * std::int64_t{sizeof(float)};
  const std::int64_t taps_bytes = taps_count * std::int64_t{sizeof(Taps)};
  const auto work_bytes = static_cast<std::size_t>(float_bytes + taps_bytes);
  auto *work = static_cast<unsigned char *>(heap_alloc(work_bytes));
  auto *out = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(std::int64_t{width} * height * 4)));
  if (work == nullptr || out == nullptr) {
    heap_free(work);
    heap_free(out);
    set_err("out of memory for %dx%d resize", width, height);
    return Image{};
  }
  auto *column_taps = reinterpret_cast<Taps *>(work);
  auto *row_taps = column_taps + width;
  auto *column_w = reinterpret_cast<float *>(row_taps + height);
  float *row_w = column_w + column_weights;
  float *mid = row_w + row_weights;
  plan_axis(src_w, width, column_taps, column_w);
  plan_axis(src_h, height, row_taps, row_w);

  const auto stride = static_cast<std::int64_t>(picture.width()) * 4;
  const auto offset =
      static_cast<std::int64_t>(crop.top) * stride + static_cast<std::int64_t>(crop.left) * 4;
  const unsigned char *origin = picture.pixels() + offset;
  for (int y = 0; y < height; ++y) {
    const Taps &taps = row_taps[y];
    float *line = mid + std::int64_t{y} * src_w * 4;
    for (std::int64_t e = 0; e < std::int64_t{src_w} * 4; ++e) {
      line[e] = 0.0F;
    }
    for (int k = 0; k < taps.count; ++k) {
      const float w = row_w[taps.offset + k];
      const unsigned char *row = origin + std::int64_t{clamped(taps.first + k, src_h)} * stride;
      for (std::int64_t e = 0; e < std::int64_t{src_w} * 4; ++e) {
        line[e] += w * static_cast<float>(row[e]);
      }
    }
  }
  for (int y = 0; y < height; ++y) {
    const float *line = mid + std::int64_t{y} * src_w * 4;
    unsigned char *dst = out + std::int64_t{y} * width * 4;
    for (int x = 0; x < width; ++x) {
      const Taps &taps = column_taps[x];
      float sum[4] = {0.0F, 0.0F, 0.0F, 0.0F};
      for (int k = 0; k < taps.count; ++k) {
        const float w = column_w[taps.offset + k];
        const float *px = line + std::int64_t{clamped(taps.first + k, src_w)} * 4;
        for (int c = 0; c < 4; ++c) {
          sum[c] += w * px[c];
        }
      }
      for (int c = 0; c < 4; ++c) {
        dst[std::int64_t{x} * 4 + c] = to_byte(sum[c]);
      }
    }
  }
  heap_free(work);
  return Image{width, height, out};
}

} // namespace tamsel::internal
