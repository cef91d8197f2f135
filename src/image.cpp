#include "image.hpp"

#include "fault_points.hpp"

namespace tamsel::internal {

Image::Image(int width, int height, unsigned char *pixels) noexcept
    : width_(width), height_(height), pixels_(pixels) {
  if (pixels_ != nullptr) {
    fault_points::image_acquired();
  }
}

void Image::reset() noexcept {
  if (pixels_ != nullptr) {
    release_pixels(pixels_);
    fault_points::image_released();
    pixels_ = nullptr;
  }
  width_ = 0;
  height_ = 0;
}

} // namespace tamsel::internal
