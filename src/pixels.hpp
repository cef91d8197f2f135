// Pixel operations: the rectangular crop and the Lanczos-3 resampler.
#pragma once

#include "image.hpp"

namespace tamsel::internal {

// Copies the rectangle (x, y, width, height), which lies inside src, into a
// new Image. On failure the result has the requested size, a null buffer and
// "out of memory for WxH crop" is in the error slot.
Image sub_image(const Image &src, int x, int y, int width, int height);

// The Lanczos kernel with three lobes.
double lanczos3(double t) noexcept;

// Resamples src to width x height with a separable Lanczos-3 filter, vertical
// pass first. On failure the result has the requested size and a null buffer.
Image resize_image(const Image &src, int width, int height);

} // namespace tamsel::internal
