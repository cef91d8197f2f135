// The exported single-file operations.
#include "tamsel.h"

#include <fcntl.h>

#include <cstdint>

#include "decode/decode.hpp"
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

// The shared end of every single-file operation: resample what the plan's
// slots point at, release the decoded pixels at once (by far the largest
// buffer), save and release. At most two pixel buffers are alive at once.
int resample_and_save(ResizePlan &plan, DecodedRegion &region, const Destination &output) {
  Image thumbnail = plan.run();
  region.reset();
  if (!thumbnail.valid()) {
    return 0;
  }
  const int saved = save_to(output, thumbnail);
  thumbnail.reset();
  return saved;
}

// Plans the thumbnail of the centred num:den crop of a decoded picture and
// points the plan at the crop where it lies.
int plan_in_place(Image &picture, int num, int den, int width, int height, ResizePlan &plan) {
  const CropRect rect = centred_crop(picture.width(), picture.height(), num, den);
  if (plan.make(rect, picture.width(), picture.height(), width, height) == 0) {
    return 0;
  }
  describe_in_place(picture.pixels(), plan.read_set(), plan.row_slots(), plan.span_slots());
  return 1;
}

// The largest centred rectangle of ratio num:den (num >= den) of the picture
// in source, and the thumbnail of width size in that ratio. The crop and the
// plan come from the header, so only the rows and columns the resampler reads
// are decoded where a fast path can.
int ratio_thumbnail(const EncodedSource &source, const Destination &output, int size, int num,
                    int den) {
  int thumb_h = (den * size + num / 2) / num;
  thumb_h = thumb_h < 1 ? 1 : thumb_h;
  ResizePlan plan;
  DecodedRegion region;
  int picture_w = 0;
  int picture_h = 0;
  switch (probe_header(source, picture_w, picture_h)) {
  case HeaderSize::refused:
    return 0;
  case HeaderSize::known: {
    const CropRect rect = centred_crop(picture_w, picture_h, num, den);
    if (plan.make(rect, picture_w, picture_h, size, thumb_h) == 0) {
      return 0;
    }
    const RegionDelivery delivery = decode_region(source, plan.read_set(), rect.width,
                                                  plan.row_slots(), plan.span_slots(), region);
    if (delivery == RegionDelivery::failed) {
      return 0;
    }
    if (delivery == RegionDelivery::other_size &&
        plan_in_place(region.picture, num, den, size, thumb_h, plan) == 0) {
      return 0;
    }
    break;
  }
  case HeaderSize::unknown:
    if (decode_picture(source, region.picture) == 0 ||
        plan_in_place(region.picture, num, den, size, thumb_h, plan) == 0) {
      return 0;
    }
    break;
  }
  if (resample_and_save(plan, region, output) == 0) {
    return 0;
  }
  clear_err();
  return 1;
}

// The smart thumbnail: the whole picture for the search, then the window's
// crop read in place.
int smart_thumbnail(const EncodedSource &source, const Destination &output, int width, int height) {
  DecodedRegion region;
  if (decode_picture(source, region.picture) == 0) {
    return 0;
  }
  Image &picture = region.picture;
  SalientWindow window{};
  if (find_salient_window(picture, width, height, window) == 0) {
    return 0;
  }
  const CropRect rect = crop_for_window(window, picture.width(), picture.height());
  ResizePlan plan;
  if (plan.make(rect, picture.width(), picture.height(), width, height) == 0) {
    return 0;
  }
  describe_in_place(picture.pixels(), plan.read_set(), plan.row_slots(), plan.span_slots());
  if (resample_and_save(plan, region, output) == 0) {
    return 0;
  }
  clear_err();
  return 1;
}

// A source's bytes, read whole through one descriptor, and how the stage
// sees them.
struct ReadSource {
  SourceBytes bytes;
  EncodedSource source{};

  int read_at(int dir_fd, const char *path, const char *name) {
    if (read_source_at(dir_fd, path, name, bytes) == 0) {
      return 0;
    }
    source = EncodedSource{bytes.data(), bytes.size(), name};
    return 1;
  }
  int read_fd(int fd, const char *name) {
    if (read_source_fd(fd, name, bytes) == 0) {
      return 0;
    }
    source = EncodedSource{bytes.data(), bytes.size(), name};
    return 1;
  }
};

int op_aspect_common(const char *input, const char *output, int size, int num, int den) {
  ReadSource read;
  return read.read_at(AT_FDCWD, input, input) != 0 &&
                 ratio_thumbnail(read.source, Destination{output, nullptr}, size, num, den) != 0
             ? 1
             : 0;
}

} // namespace

int square_at(int source_fd, const char *source_path, const DestinationAt &destination,
              int size) noexcept {
  ReadSource read;
  if (read.read_fd(source_fd, source_path) == 0) {
    return 0;
  }
  return ratio_thumbnail(read.source, Destination{destination.path, &destination}, size, 1, 1);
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
  ReadSource read;
  if (read.read_at(AT_FDCWD, input, input) == 0) {
    return 0;
  }
  return smart_thumbnail(read.source, Destination{output, nullptr}, width, height);
}

} // extern "C"
