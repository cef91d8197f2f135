/*
 * Pairs the image hooks with buffer ownership: a non-null buffer counts once when an Image takes
 * it and once when reset() frees it.
 */
#include "image.hpp"

#include "heap.hpp"
#include "test_hooks.hpp"

namespace tamsel::internal {

Image::Image(int width, int height, unsigned char *pixels) noexcept
    : width_(width), height_(height), pixels_(pixels) {
  if (pixels_ != nullptr) {
    test_hooks::image_acquired();
  }
}

void Image::reset() noexcept {
  if (pixels_ != nullptr) {
    heap_free(pixels_);
    test_hooks::image_released();
    pixels_ = nullptr;
  }
  width_ = 0;
  height_ = 0;
}

} // namespace tamsel::internal
