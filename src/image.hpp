// The in-memory picture shared by every stage: w x h pixels of 4 bytes (red,
// green, blue, alpha), rows top to bottom with no gap between them.
#pragma once

#include <cstdint>
#include <utility>

namespace tamsel::internal {

// A rectangle of a picture: left column, top row, width and height.
struct CropRect {
  int left;
  int top;
  int width;
  int height;
};

// Releases a pixel buffer the way the decoder's own buffers are released.
void release_pixels(unsigned char *rgba) noexcept;

// An Image owns its pixel buffer and releases it when it goes out of scope or
// is reset, so every buffer is released on every path by construction. A
// failed stage returns an Image with the requested size and a null buffer:
// test rgba, never the size.
class Image {
public:
  int w = 0;
  int h = 0;
  unsigned char *rgba = nullptr;

  Image() noexcept = default;
  // Takes ownership of pixels (which may be null).
  Image(int width, int height, unsigned char *pixels) noexcept;
  ~Image() { reset(); }
  Image(Image &&other) noexcept
      : w(std::exchange(other.w, 0)), h(std::exchange(other.h, 0)),
        rgba(std::exchange(other.rgba, nullptr)) {}
  Image &operator=(Image &&other) noexcept {
    if (this != &other) {
      reset();
      w = std::exchange(other.w, 0);
      h = std::exchange(other.h, 0);
      rgba = std::exchange(other.rgba, nullptr);
    }
    return *this;
  }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  // Releases the buffer at once and leaves an empty 0 x 0 picture.
  void reset() noexcept;

  // Bytes in the buffer, formed in 64 bits.
  [[nodiscard]] std::int64_t byte_count() const noexcept {
    return std::int64_t{w} * std::int64_t{h} * 4;
  }
};

} // namespace tamsel::internal
