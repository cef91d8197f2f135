/*
 * Resamples in two passes: columns first, into a float buffer of height rows by src_w pixels, then
 * rows, into bytes. A sample is the weighted sum of the source pixels around its centre, divided
 * by the sum of the weights. The places where values narrow from double to float, and the order of
 * the additions, decide the last bit, so rearranging the arithmetic can change the output bytes.
 */
#include "reference_resize.hpp"

#include <cmath>
#include <cstdint>
#include <memory>

#include "pixels.hpp"

namespace tamsel::test {
namespace {

// The library's kernel, whose values the kernel tests pin on their own; the
// rest of the resampling is written out here in its literal form.
double kernel(double t) { return internal::lanczos3(t); }

// Repeats the border pixel for taps outside the picture: with n = 5, index -2 becomes 0 and 6
// becomes 4.
std::int64_t clamp_index(std::int64_t j, int n) { return j < 0 ? 0 : (j > n - 1 ? n - 1 : j); }

// Weights can be negative, so sums may overshoot either end; clamping comes before the cast.
// Halves round up: 99.5 gives 100.
unsigned char to_byte(float v) {
  if (v < 0.0F) {
    return 0;
  }
  if (v > 255.0F) {
    return 255;
  }
  return static_cast<unsigned char>(v + 0.5F);
}

} // namespace

std::vector<unsigned char> reference_resize(const unsigned char *rgba, int src_w, int src_h,
                                            int width, int height) {
  // Vertical pass: height rows of src_w four-float elements.
  // Left uninitialised like a fresh heap block: every element is written first.
  const std::unique_ptr<float[]> mid(
      new float[static_cast<std::size_t>(std::int64_t{height} * src_w * 4)]);
  const double v_scale = static_cast<double>(src_h) / static_cast<double>(height);
  for (int i = 0; i < height; ++i) {
    // Centre of output row i in source rows: 8 rows to 4 gives scale 2 and centre 0.5 for i = 0,
    // so taps run from -3 to 4. The reach stays three rows each way however strong the reduction.
    const double c = (i + 0.5) * v_scale - 0.5;
    const auto lo = static_cast<std::int64_t>(std::floor(c - 3.0));
    const auto hi = static_cast<std::int64_t>(std::ceil(c + 3.0));
    for (int x = 0; x < src_w; ++x) {
      float sum[4] = {0, 0, 0, 0};
      double weight_sum = 0.0;
      for (std::int64_t j = lo; j <= hi; ++j) {
        const double w = kernel(static_cast<double>(j) - c);
        if (w == 0.0) {
          continue;
        }
        weight_sum += w;
        const unsigned char *px = rgba + (clamp_index(j, src_h) * src_w + x) * 4;
        for (int ch = 0; ch < 4; ++ch) {
          // The product is formed in double and narrowed before it is added; the horizontal pass
          // narrows the weight instead.
          sum[ch] += static_cast<float>(static_cast<double>(px[ch]) * w);
        }
      }
      for (int ch = 0; ch < 4; ++ch) {
        // Dividing by the weights actually used keeps a flat area at its level.
        mid[static_cast<std::size_t>((std::int64_t{i} * src_w + x) * 4 + ch)] =
            sum[ch] / static_cast<float>(weight_sum);
      }
    }
  }

  // Horizontal pass into bytes.
  std::vector<unsigned char> out(static_cast<std::size_t>(std::int64_t{width} * height * 4));
  const double h_scale = static_cast<double>(src_w) / static_cast<double>(width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double c = (x + 0.5) * h_scale - 0.5;
      const auto lo = static_cast<std::int64_t>(std::floor(c - 3.0));
      const auto hi = static_cast<std::int64_t>(std::ceil(c + 3.0));
      float sum[4] = {0, 0, 0, 0};
      double weight_sum = 0.0;
      for (std::int64_t j = lo; j <= hi; ++j) {
        const double w = kernel(static_cast<double>(j) - c);
        if (w == 0.0) {
          continue;
        }
        weight_sum += w;
        const auto wf = static_cast<float>(w);
        const float *e = mid.get() + (std::int64_t{y} * src_w + clamp_index(j, src_w)) * 4;
        for (int ch = 0; ch < 4; ++ch) {
          sum[ch] += e[ch] * wf;
        }
      }
      for (int ch = 0; ch < 4; ++ch) {
        out[static_cast<std::size_t>((std::int64_t{y} * width + x) * 4 + ch)] =
            to_byte(sum[ch] / static_cast<float>(weight_sum));
      }
    }
  }
  return out;
}

} // namespace tamsel::test
