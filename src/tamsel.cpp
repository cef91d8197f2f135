// The exported single-file operations.
#include "tamsel.h"

#include <cstdint>

#include "error.hpp"
#include "image_io.hpp"
#include "operations.hpp"
#include "pixels.hpp"
#include "salient.hpp"

namespace tamsel::internal {

const int ASPECT_NUM[4] = {1, 4, 16, 3};
const int ASPECT_DEN[4] = {1, 3, 9, 2};

bool size_in_range(int size) noexcept {
  return static_cast<std::uint32_t>(size) - 1U <= static_cast<std::uint32_t>(kMaxThumbnailSide - 1);
}

CropRect centred_crop(int w, int h, int num, int den) noexcept {
  int crop_w = 0;
  int crop_h = 0;
  if (std::int64_t{w} * den > std::int64_t{h} * num) {
    crop_h = h;
    crop_w = (num * h + den / 2) / den;
  } else {
    crop_w = w;
    crop_h = (den * w + num / 2) / num;
  }
  crop_w = crop_w <= 0 ? 1 : (crop_w > w ? w : crop_w);
  crop_h = crop_h <= 0 ? 1 : (crop_h > h ? h : crop_h);
  return {(w - crop_w) / 2, (h - crop_h) / 2, crop_w, crop_h};
}

void set_size_err(const char *operation, int size) {
  set_err("%s: size %d out of range 1..%d", operation, size, kMaxThumbnailSide);
}

namespace {

// Where the thumbnail goes: a path, or a name in an opened directory.
struct Destination {
  const char *path;
  const DestinationAt *at;
};

int save_to(const Destination &destination, const Image &thumbnail) {
  return destination.at == nullptr ? save_image(destination.path, thumbnail)
                                   : save_image_at(destination.at->dir_fd, destination.at->name,
                                                   destination.path, thumbnail);
}

// The shared end of every single-file operation: cut rect out of the decoded
// picture, release the picture at once (it is by far the largest buffer),
// resample the crop to width x height, release it, save and release. At most
// two pixel buffers are alive at any moment.
int crop_resize_save(Image &decoded, const CropRect &rect, int width, int height,
                     const Destination &output) {
  Image crop = crop_and_release(decoded, rect.left, rect.top, rect.width, rect.height);
  if (!crop.valid()) {
    return 0;
  }
  Image thumbnail = resize_image(crop, width, height);
  crop.reset();
  if (!thumbnail.valid()) {
    return 0;
  }
  const int saved = save_to(output, thumbnail);
  thumbnail.reset();
  return saved;
}

// The largest centred rectangle of ratio num:den (num >= den) of a decoded
// picture, and the thumbnail of width size in that ratio.
int ratio_thumbnail(Image &decoded, const Destination &output, int size, int num, int den) {
  const CropRect rect = centred_crop(decoded.width(), decoded.height(), num, den);
  int thumb_h = (den * size + num / 2) / num;
  thumb_h = thumb_h < 1 ? 1 : thumb_h;
  if (crop_resize_save(decoded, rect, size, thumb_h, output) == 0) {
    return 0;
  }
  clear_err();
  return 1;
}

int op_aspect_common(const char *input, const char *output, int size, int num, int den) {
  Image decoded;
  if (load_image(input, decoded) == 0) {
    return 0;
  }
  return ratio_thumbnail(decoded, Destination{output, nullptr}, size, num, den);
}

} // namespace

int square_at(int source_fd, const char *source_path, const DestinationAt &destination,
              int size) noexcept {
  Image decoded;
  if (load_image_fd(source_fd, source_path, decoded) == 0) {
    return 0;
  }
  return ratio_thumbnail(decoded, Destination{destination.path, &destination}, size, 1, 1);
}

int square_thumbnail(const char *input, const char *output, int size) noexcept {
  if (input == nullptr || output == nullptr) {
    set_err("square: NULL input/output");
    return 0;
  }
  if (!size_in_range(size)) {
    set_size_err("square", size);
    return 0;
  }
  return op_aspect_common(input, output, size, 1, 1);
}

} // namespace tamsel::internal

using namespace tamsel::internal;

extern "C" {

TAMSEL_API int tamsel_square(const char *input, const char *output, int size) TAMSEL_NOEXCEPT {
  return square_thumbnail(input, output, size);
}

TAMSEL_API int tamsel_aspect(const char *input, const char *output, int size,
                             int ratio) TAMSEL_NOEXCEPT {
  if (input == nullptr || output == nullptr) {
    set_err("aspect: NULL input/output");
    return 0;
  }
  if (!size_in_range(size)) {
    set_size_err("aspect", size);
    return 0;
  }
  if (ratio < 0 || ratio > 3) {
    set_err("aspect: ratio %d out of range 0..3", ratio);
    return 0;
  }
  return op_aspect_common(input, output, size, ASPECT_NUM[ratio], ASPECT_DEN[ratio]);
}

TAMSEL_API int tamsel_smart(const char *input, const char *output, int width,
                            int height) TAMSEL_NOEXCEPT {
  if (input == nullptr || output == nullptr) {
    set_err("smart: NULL input/output");
    return 0;
  }
  if (!size_in_range(width)) {
    set_size_err("smart", width);
    return 0;
  }
  if (!size_in_range(height)) {
    set_size_err("smart", height);
    return 0;
  }
  Image decoded;
  if (load_image(input, decoded) == 0) {
    return 0;
  }
  SalientWindow window{};
  if (find_salient_window(decoded, width, height, window) == 0) {
    return 0;
  }
  const CropRect rect = crop_for_window(window, decoded.width(), decoded.height());
  if (crop_resize_save(decoded, rect, width, height, Destination{output, nullptr}) == 0) {
    return 0;
  }
  clear_err();
  return 1;
}

} // extern "C"
