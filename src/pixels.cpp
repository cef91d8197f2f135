#include "pixels.hpp"

#include <cmath>
#include <cstring>

#include "error.hpp"
#include "seam.hpp"

namespace tamsel::internal {

Image sub_image(const Image &src, int x, int y, int width, int height) {
  const std::int64_t row_bytes = std::int64_t{width} * 4;
  auto *pixels =
      static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(row_bytes * height)));
  if (pixels == nullptr) {
    set_err("out of memory for %dx%d crop", width, height);
    return Image{width, height, nullptr};
  }
  const std::int64_t src_row_bytes = std::int64_t{src.w} * 4;
  const unsigned char *from = src.rgba + (std::int64_t{y} * src.w + x) * 4;
  for (int r = 0; r < height; ++r) {
    std::memcpy(pixels + r * row_bytes, from + r * src_row_bytes,
                static_cast<std::size_t>(row_bytes));
  }
  return Image{width, height, pixels};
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

int clamp_index(std::int64_t j, int n) noexcept {
  return j < 0 ? 0 : (j > n - 1 ? n - 1 : static_cast<int>(j));
}

void vertical_pass(const Image &src, int height, float *mid) {
  const double scale = static_cast<double>(src.h) / static_cast<double>(height);
  for (int i = 0; i < height; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - 3.0));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + 3.0));
    for (int x = 0; x < src.w; ++x) {
      float sum[4] = {0, 0, 0, 0};
      double weight_sum = 0.0;
      for (std::int64_t j = lo; j <= hi; ++j) {
        const double weight = lanczos3(static_cast<double>(j) - centre);
        if (weight == 0.0) {
          continue;
        }
        weight_sum += weight;
        const unsigned char *px = src.rgba + (std::int64_t{clamp_index(j, src.h)} * src.w + x) * 4;
        for (int c = 0; c < 4; ++c) {
          sum[c] += static_cast<float>(px[c] * weight);
        }
      }
      float *out = mid + (std::int64_t{i} * src.w + x) * 4;
      for (int c = 0; c < 4; ++c) {
        out[c] = sum[c] / static_cast<float>(weight_sum);
      }
    }
  }
}

unsigned char to_byte(float v) noexcept {
  if (v < 0.0F) {
    return 0;
  }
  if (v > 255.0F) {
    return 255;
  }
  return static_cast<unsigned char>(v + 0.5F);
}

void horizontal_pass(const float *mid, int src_w, int width, int height, unsigned char *out) {
  const double scale = static_cast<double>(src_w) / static_cast<double>(width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double centre = (x + 0.5) * scale - 0.5;
      const auto lo = static_cast<std::int64_t>(std::floor(centre - 3.0));
      const auto hi = static_cast<std::int64_t>(std::ceil(centre + 3.0));
      float sum[4] = {0, 0, 0, 0};
      double weight_sum = 0.0;
      for (std::int64_t j = lo; j <= hi; ++j) {
        const double weight = lanczos3(static_cast<double>(j) - centre);
        if (weight == 0.0) {
          continue;
        }
        weight_sum += weight;
        const auto weight_f = static_cast<float>(weight);
        const float *element = mid + (std::int64_t{y} * src_w + clamp_index(j, src_w)) * 4;
        for (int c = 0; c < 4; ++c) {
          sum[c] += element[c] * weight_f;
        }
      }
      unsigned char *px = out + (std::int64_t{y} * width + x) * 4;
      for (int c = 0; c < 4; ++c) {
        px[c] = to_byte(sum[c] / static_cast<float>(weight_sum));
      }
    }
  }
}

} // namespace

Image resize_image(const Image &src, int width, int height) {
  auto *pixels = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(std::int64_t{width} * height * 4)));
  if (pixels == nullptr) {
    set_err("out of memory for %dx%d resize", width, height);
    return Image{width, height, nullptr};
  }
  auto *mid = static_cast<float *>(
      heap_alloc(static_cast<std::size_t>(std::int64_t{height} * src.w * 4) * sizeof(float)));
  if (mid == nullptr) {
    heap_free(pixels);
    set_err("out of memory for resize");
    return Image{width, height, nullptr};
  }
  vertical_pass(src, height, mid);
  horizontal_pass(mid, src.w, width, height, pixels);
  heap_free(mid);
  return Image{width, height, pixels};
}

} // namespace tamsel::internal
