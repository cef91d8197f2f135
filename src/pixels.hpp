// The Lanczos-3 resampler.
#pragma once

#include <cstdint>

#include "image.hpp"
#include "region.hpp"

namespace tamsel::internal {

namespace resample {
struct RowTaps;
struct ColumnTaps;
} // namespace resample

// The Lanczos kernel with three lobes.
double lanczos3(double t) noexcept;

// The resampler in two steps, so that its source can be decoded in between:
// the plan is made from the sizes alone and says which source pixels carry
// weight (the read set); the pixels are then delivered where the decoder put
// them and read in place. The filter is a separable Lanczos-3, vertical pass
// first. A plan owns its blocks and releases them on every path.
class ResizePlan {
public:
  ResizePlan() noexcept = default;
  ~ResizePlan() { release(); }
  ResizePlan(const ResizePlan &) = delete;
  ResizePlan &operator=(const ResizePlan &) = delete;

  // Plans the resampling of the crop (a rectangle of a picture_w x
  // picture_h picture) to width x height. Returns 1, or 0 with "out of memory
  // for WxH resize" (result buffer) or "out of memory for resize" (work
  // buffer) in the error slot and nothing held.
  int make(const CropRect &crop, int picture_w, int picture_h, int width, int height);

  // The rows and column spans of the picture that the passes read, in
  // picture coordinates. Valid while the plan lives.
  [[nodiscard]] const ReadSet &read_set() const noexcept { return read_set_; }

  // Where the decoder records the read set's place: read_set().rows row
  // entries (all null to begin with) and read_set().span_count span offsets.
  [[nodiscard]] unsigned char **row() noexcept { return row_; }
  [[nodiscard]] std::int64_t *span_offset() noexcept { return span_offset_; }

  // Runs both passes over the pixels that row and span_offset point at, on the best
  // instruction set (every set gives the same bytes), and hands the result
  // over; the plan is spent. Every wanted row's entry must be filled in.
  Image run() noexcept;

private:
  void release() noexcept;

  int width_ = 0;
  int height_ = 0;
  unsigned char *result_ = nullptr;
  unsigned char *work_ = nullptr;
  const resample::RowTaps *rows_ = nullptr;
  const resample::ColumnTaps *columns_ = nullptr;
  float *mid_ = nullptr;
  std::int64_t mid_w_ = 0;
  ReadSet read_set_{};
  unsigned char **row_ = nullptr;
  std::int64_t *span_offset_ = nullptr;
};

} // namespace tamsel::internal
