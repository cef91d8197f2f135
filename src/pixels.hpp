// Pixel operations: the rectangular crop and the Lanczos-3 resampler.
#pragma once

#include "image.hpp"

namespace tamsel::internal {

// Copies the rectangle (x, y, width, height), which lies inside src, into a
// new Image. On failure the result has the requested size, a null buffer and
// "out of memory for WxH crop" is in the error slot.
Image sub_image(const Image &src, int x, int y, int width, int height);

// The crop as the operations take it: sub_image, then src released at once,
// with the same request and the same failure. When the rectangle is the whole
// of src, the requested block goes back untouched and the crop takes over
// src's buffer, which already holds exactly the bytes a copy would.
Image crop_and_release(Image &src, int x, int y, int width, int height);

// The Lanczos kernel with three lobes.
double lanczos3(double t) noexcept;

// Resamples src to width x height with a separable Lanczos-3 filter, vertical
// pass first. On failure the result has the requested size and a null buffer,
// and the error slot holds "out of memory for WxH resize" (result buffer) or
// "out of memory for resize" (work buffer).
Image resize_image(const Image &src, int width, int height);

// The vector instructions the resampler runs on. Every path gives the same
// bytes; `automatic` takes AVX2 when the CPU and the system support it.
enum class ResamplePath { automatic, sse2, avx2 };

// Whether this CPU can run the path (automatic and sse2 always can).
bool resample_path_available(ResamplePath path) noexcept;

} // namespace tamsel::internal
