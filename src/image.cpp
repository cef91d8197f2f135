#include "image.hpp"

#include "seam.hpp"

namespace tamsel::internal {

Image::Image(int width, int height, unsigned char *pixels) noexcept
    : w(width), h(height), rgba(pixels) {
  if (rgba != nullptr) {
    seam::note_image_acquired();
  }
}

void Image::reset() noexcept {
  if (rgba != nullptr) {
    release_pixels(rgba);
    seam::note_image_released();
    rgba = nullptr;
  }
  w = 0;
  h = 0;
}

} // namespace tamsel::internal
