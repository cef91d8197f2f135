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

// An Image owns its pixel buffer, a block of the heap module (heap_alloc; stb's
// buffers are such blocks too, see codec_impl.c), and releases it with
// heap_free when it goes out of scope or is reset, so every buffer is released on every path by construction. A
// failed stage returns an Image with the requested size and no buffer: test
// valid(), never the size.
class Image {
public:
  Image() noexcept = default;
  // Takes ownership of pixels (which may be null).
  Image(int width, int height, unsigned char *pixels) noexcept;
  ~Image() { reset(); }
  Image(Image &&other) noexcept
      : width_(std::exchange(other.width_, 0)), height_(std::exchange(other.height_, 0)),
        pixels_(std::exchange(other.pixels_, nullptr)) {}
  Image &operator=(Image &&other) noexcept {
    if (this != &other) {
      reset();
      width_ = std::exchange(other.width_, 0);
      height_ = std::exchange(other.height_, 0);
      pixels_ = std::exchange(other.pixels_, nullptr);
    }
    return *this;
  }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  // Whether the Image holds a buffer; a failed stage's result does not.
  [[nodiscard]] bool valid() const noexcept { return pixels_ != nullptr; }
  [[nodiscard]] int width() const noexcept { return width_; }
  [[nodiscard]] int height() const noexcept { return height_; }
  [[nodiscard]] unsigned char *pixels() noexcept { return pixels_; }
  [[nodiscard]] const unsigned char *pixels() const noexcept { return pixels_; }

  // Releases the buffer at once and leaves an empty 0 x 0 picture.
  void reset() noexcept;

  // Bytes in the buffer, formed in 64 bits.
  [[nodiscard]] std::int64_t byte_count() const noexcept {
    return std::int64_t{width_} * std::int64_t{height_} * 4;
  }

private:
  int width_ = 0;
  int height_ = 0;
  unsigned char *pixels_ = nullptr;
};

} // namespace tamsel::internal
