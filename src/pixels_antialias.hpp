// The resampler with a kernel widened by the reduction factor: Lanczos-3
// stretched to three times the scale on each side, so that every source
// pixel of a strong reduction carries weight and fine detail averages out
// instead of aliasing. An opt-in alternative to ResizePlan, whose kernel
// keeps three source pixels either side at any scale; it reads every row and
// column of the crop, so it runs on a decoded picture.
#pragma once

#include "image.hpp"

namespace tamsel::internal {

// The crop of picture resampled to width x height (each side >= 1), each
// axis with lanczos3(t / s) over |t| < 3 s where s is that axis's reduction
// factor (1 when enlarging), weights normalised to sum 1, vertical pass
// first, in single precision. Returns the result, or an invalid Image with
// "out of memory for WxH resize" in the error slot.
Image resize_antialiased(const Image &picture, const CropRect &crop, int width, int height);

} // namespace tamsel::internal
