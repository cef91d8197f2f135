#include "image.hpp"

#include "fault_points.hpp"

namespace tamsel::internal {

Image::Image(int width, int height, unsigned char *pixels) noexcept
    : w(width), h(height), rgba(pixels) {
  if (rgba != nullptr) {
    fault_points::image_acquired();
  }
}

void Image::reset() noexcept {
  if (rgba != nullptr) {
    release_pixels(rgba);
    fault_points::image_released();
    rgba = nullptr;
  }
  w = 0;
  h = 0;
}

} // namespace tamsel::internal
