/*
 * Makes a thumbnail in whole-picture steps, each handing a complete RGBA Image to the next. The
 * loaders differ only in where the encoded bytes come from, and all end in load_image_memory.
 * reference_thumbnail decodes, turns, crops and resamples in that order, because both crop rules
 * work on the upright picture. A step reports failure by returning 0 or an Image without pixels,
 * and the chain stops there with 0. Large pictures are dropped as soon as the next one has been
 * made from them.
 */
#include "reference_pipeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "decode/decode.hpp"
#include "error.hpp"
#include "heap.hpp"
#include "operations.hpp"
#include "salient.hpp"
#include "source_file.hpp"

namespace tamsel::internal {

int load_image_memory(const unsigned char *bytes, std::size_t size, const char *name, Image &out) {
  return decode_picture(EncodedSource{bytes, size, name}, out);
}

int load_image_fd(int fd, const char *name, Image &out) {
  // Cleared before reading, so a failed read cannot leave an earlier picture in out.
  out = Image{};
  SourceBytes bytes;
  if (read_source_fd(fd, name, bytes) == 0) {
    return 0;
  }
  return load_image_memory(bytes.data(), bytes.size(), name, out);
}

int load_image_at(int dir_fd, const char *path, const char *name, Image &out) {
  out = Image{};
  SourceBytes bytes;
  if (read_source_at(dir_fd, path, name, bytes) == 0) {
    return 0;
  }
  return load_image_memory(bytes.data(), bytes.size(), name, out);
}

int load_image(const char *path, Image &out) { return load_image_at(AT_FDCWD, path, path, out); }

Image sub_image(const Image &src, int x, int y, int width, int height) {
  // The product is taken in 64 bits: 30000 x 30000 x 4 is 3.6e9, beyond a 32-bit int.
  auto *pixels = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(std::int64_t{width} * height * 4)));
  if (pixels == nullptr) {
    set_err("out of memory for %dx%d crop", width, height);
    return Image{width, height, nullptr};
  }
  const std::int64_t row_bytes = std::int64_t{width} * 4;
  const std::int64_t src_row_bytes = std::int64_t{src.width()} * 4;
  // First byte of the crop: in a source 10 wide, x = 2 and y = 3 give (3 * 10 + 2) * 4 = 128.
  // Source rows then advance by the source's width, copied rows by the crop's.
  const unsigned char *from = src.pixels() + (std::int64_t{y} * src.width() + x) * 4;
  for (int r = 0; r < height; ++r) {
    std::memcpy(pixels + r * row_bytes, from + r * src_row_bytes,
                static_cast<std::size_t>(row_bytes));
  }
  return Image{width, height, pixels};
}

Image crop_and_release(Image &src, int x, int y, int width, int height) {
  // src is given up on both paths: moved out when the rectangle is the whole picture, which saves
  // a copy, and otherwise reset even if the copy failed. Callers must read its size beforehand.
  if (x != 0 || y != 0 || width != src.width() || height != src.height()) {
    Image crop = sub_image(src, x, y, width, height);
    src.reset();
    return crop;
  }
  return std::move(src);
}

Image resize_image(const Image &src, int width, int height) {
  ResizePlan plan;
  if (plan.make(CropRect{0, 0, src.width(), src.height()}, src.width(), src.height(), width,
                height) == 0) {
    return Image{width, height, nullptr};
  }
  // The rows are writable for a decoder; the passes only read through them.
  describe_in_place(const_cast<unsigned char *>(src.pixels()), plan.read_set(), plan.row(),
                    plan.span_offset());
  // run takes no picture, so the rows have to be described to the plan first, and src must stay
  // alive until it returns.
  return plan.run();
}

Image turn_upright(const Image &src, int orientation) {
  // Orientations 5 to 8 exchange the axes, so a 4 x 3 source gives a 3 x 4 result.
  const bool swaps = orientation >= 5 && orientation <= 8;
  const int width = swaps ? src.height() : src.width();
  const int height = swaps ? src.width() : src.height();
  const std::int64_t bytes = std::int64_t{width} * height * 4;
  // An empty picture still asks for one byte, so a null result is not confused with a request for
  // nothing.
  auto *pixels =
      static_cast<unsigned char *>(heap_alloc(static_cast<std::size_t>(bytes > 0 ? bytes : 1)));
  if (pixels == nullptr) {
    set_err("out of memory");
    return Image{width, height, nullptr};
  }
  // Written out per orientation rather than through the library's mapping,
  // so that a fault there cannot hide in the reference too.
  const std::int64_t last_column = src.width() - 1;
  const std::int64_t last_row = src.height() - 1;
  const std::int64_t stride = std::int64_t{src.width()} * 4;
  // Walks the result and looks up the source pixel for each place. With orientation 6 and a 4 x 3
  // source, result (0, 0) reads column 0, row 2, and result (2, 0) reads column 0, row 0: the top
  // left corner moves to the top right.
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      std::int64_t column = x;
      std::int64_t row = y;
      switch (orientation) {
      case 2:
        column = last_column - x;
        break;
      case 3:
        column = last_column - x, row = last_row - y;
        break;
      case 4:
        row = last_row - y;
        break;
      case 5:
        column = y, row = x;
        break;
      case 6:
        column = y, row = last_row - x;
        break;
      case 7:
        column = last_column - y, row = last_row - x;
        break;
      case 8:
        column = last_column - y, row = x;
        break;
      default:
        break;
      }
      std::memcpy(pixels + (y * width + x) * 4, src.pixels() + row * stride + column * 4, 4);
    }
  }
  return Image{width, height, pixels};
}

int reference_thumbnail(const unsigned char *bytes, std::size_t size, int orientation, bool salient,
                        int num, int den, int width, int height, Image &thumbnail) {
  Image decoded;
  if (load_image_memory(bytes, size, "reference", decoded) == 0) {
    return 0;
  }
  Image upright = turn_upright(decoded, orientation);
  decoded.reset();
  if (!upright.valid()) {
    return 0;
  }
  CropRect rect{};
  if (salient) {
    SalientWindow window{};
    if (find_salient_window(upright, width, height, window) == 0) {
      return 0;
    }
    rect = crop_for_window(window, upright.width(), upright.height());
  } else {
    // num:den shapes only this crop; height still sets the size of the resampled result below.
    rect = centred_crop(upright.width(), upright.height(), num, den);
  }
  Image crop = crop_and_release(upright, rect.left, rect.top, rect.width, rect.height);
  if (!crop.valid()) {
    return 0;
  }
  thumbnail = resize_image(crop, width, height);
  return thumbnail.valid() ? 1 : 0;
}

} // namespace tamsel::internal
