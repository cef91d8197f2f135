#include "thumbnail.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "exif_orientation.hpp"
#include "operations.hpp"
#include "pixels.hpp"
#include "salient.hpp"
#include "tamsel.h"
#include "upright.hpp"
#include "write_cause.hpp"

namespace tamsel::tool {
namespace {

using internal::Image;

const char *operation_name(Shape shape) {
  switch (shape) {
  case Shape::square:
    return "square";
  case Shape::aspect:
    return "aspect";
  case Shape::smart:
    return "smart";
  }
  return "";
}

// The library's argument checks, in its order and with its messages.
bool operation_in_range(const Operation &operation) {
  const char *name = operation_name(operation.shape);
  if (operation.shape == Shape::smart) {
    if (!internal::size_in_range(operation.width)) {
      internal::set_size_err(name, operation.width);
      return false;
    }
    if (!internal::size_in_range(operation.height)) {
      internal::set_size_err(name, operation.height);
      return false;
    }
    return true;
  }
  if (!internal::size_in_range(operation.size)) {
    internal::set_size_err(name, operation.size);
    return false;
  }
  if (operation.shape == Shape::aspect && (operation.ratio < 0 || operation.ratio > 3)) {
    internal::set_err("aspect: ratio %d out of range 0..3", operation.ratio);
    return false;
  }
  return true;
}

// Opens the source to read its orientation tag. Only a regular file is read:
// a pipe or a device is not even opened (opening some has effects), and what
// is opened is checked again on its descriptor, without blocking. Returns the
// descriptor, or -1.
int open_for_tag(const char *path) {
  struct stat named {};
  if (stat(path, &named) != 0 || !S_ISREG(named.st_mode)) {
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// SIGINT, SIGTERM and SIGHUP held back for a scope; one that came meanwhile
// ends the process when the scope ends, as it would have.
class DeferredSignals {
public:
  DeferredSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&ending, signal_number);
    }
    held_ = sigprocmask(SIG_BLOCK, &ending, &before_) == 0;
  }
  ~DeferredSignals() {
    if (held_) {
      sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
  }
  DeferredSignals(const DeferredSignals &) = delete;
  DeferredSignals &operator=(const DeferredSignals &) = delete;

private:
  sigset_t before_{};
  bool held_ = false;
};

int library_operation(const Operation &operation, const Source &source, const Target &target) {
  if (source.fd >= 0 && target.dir_fd >= 0) {
    return internal::square_at(source.fd, source.path,
                               internal::DestinationAt{target.dir_fd, target.name, target.path},
                               operation.size);
  }
  const char *destination = target.path;
  switch (operation.shape) {
  case Shape::square:
    return tamsel_square(source.path, destination, operation.size);
  case Shape::aspect:
    return tamsel_aspect(source.path, destination, operation.size, operation.ratio);
  case Shape::smart:
    return tamsel_smart(source.path, destination, operation.width, operation.height);
  }
  return 0;
}

bool write_all(void *context, const void *data, std::size_t size) {
  const int fd = *static_cast<int *>(context);
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Returns 1, 0 with a message, or internal::kNameTaken for --no-clobber.
int write_thumbnail(const Image &thumbnail, const Target &target, const Settings &settings) {
  const internal::OutputFormat format =
      settings.format_given ? settings.format : internal::output_format(target.path);
  if (target.dir_fd >= 0) {
    return settings.no_clobber ? internal::save_new_image_at_as(target.dir_fd, target.name,
                                                                target.path, thumbnail, format)
                               : internal::save_image_at_as(target.dir_fd, target.name, target.path,
                                                            thumbnail, format);
  }
  if (std::strcmp(target.path, "-") != 0) {
    return settings.no_clobber ? internal::save_new_image_as(target.path, thumbnail, format)
                               : internal::save_image_as(target.path, thumbnail, format);
  }
  int fd = STDOUT_FILENO;
  const int encoded = internal::encode_image(thumbnail, format, write_all, &fd);
  if (encoded == 0) {
    internal::set_err("cannot write the thumbnail to standard output: %s", std::strerror(errno));
  }
  return encoded == 1 ? 1 : 0;
}

// The library's own sequence of stages, on the picture turned upright: the
// region is chosen on what the viewer sees. Returns as write_thumbnail.
int upright_operation(const Operation &operation, const Source &source, int orientation,
                      const Target &target, const Settings &settings) {
  Image decoded;
  const int loaded = source.fd >= 0 ? internal::load_image_fd(source.fd, source.path, decoded)
                                    : internal::load_image(source.path, decoded);
  if (loaded == 0) {
    return 0;
  }
  int width = 0;
  int height = 0;
  thumbnail_size(operation, width, height);
  Image crop;
  if (operation.shape == Shape::smart) {
    // The search looks at the whole picture as it is viewed.
    if (orientation != 1) {
      Image turned = turn_upright(decoded, orientation);
      decoded.reset();
      if (turned.pixels() == nullptr) {
        return 0;
      }
      decoded = static_cast<Image &&>(turned);
    }
    internal::SalientWindow window{};
    if (internal::find_salient_window(decoded, width, height, window) == 0) {
      return 0;
    }
    const internal::CropRect rect =
        internal::crop_for_window(window, decoded.width(), decoded.height());
    crop = internal::crop_and_release(decoded, rect.left, rect.top, rect.width, rect.height);
  } else {
    const int ratio = operation.shape == Shape::aspect ? operation.ratio : 0;
    const bool swapped = swaps_sides(orientation);
    const internal::CropRect viewed = internal::centred_crop(
        swapped ? decoded.height() : decoded.width(), swapped ? decoded.width() : decoded.height(),
        internal::ASPECT_NUM[ratio], internal::ASPECT_DEN[ratio]);
    // Turning only moves pixels, so the crop is cut where its pixels are
    // stored and only the crop is turned: less to turn, one picture fewer.
    const internal::CropRect rect =
        stored_rect(viewed, orientation, decoded.width(), decoded.height());
    crop = internal::crop_and_release(decoded, rect.left, rect.top, rect.width, rect.height);
    if (crop.pixels() != nullptr && orientation != 1) {
      Image turned = turn_upright(crop, orientation);
      crop = static_cast<Image &&>(turned);
    }
  }
  if (crop.pixels() == nullptr) {
    return 0;
  }
  Image thumbnail = internal::resize_image(crop, width, height);
  crop.reset();
  if (thumbnail.pixels() == nullptr) {
    return 0;
  }
  const int written = write_thumbnail(thumbnail, target, settings);
  if (written == 1) {
    internal::clear_err();
  }
  return written;
}

// The message with the spooled path replaced by the name the user gave.
std::string named_as_given(const char *message, const Source &source) {
  std::string text = message;
  if (std::strcmp(source.path, source.shown) == 0) {
    return text;
  }
  const std::string quoted = std::string("'") + source.path + "'";
  const std::size_t at = text.find(quoted);
  if (at != std::string::npos) {
    text.replace(at, quoted.size(), std::string("'") + source.shown + "'");
  }
  return text;
}

} // namespace

void thumbnail_size(const Operation &operation, int &width, int &height) {
  if (operation.shape == Shape::smart) {
    width = operation.width;
    height = operation.height;
    return;
  }
  const int num = internal::ASPECT_NUM[operation.shape == Shape::aspect ? operation.ratio : 0];
  const int den = internal::ASPECT_DEN[operation.shape == Shape::aspect ? operation.ratio : 0];
  width = operation.size;
  height = (den * operation.size + num / 2) / num;
  height = height < 1 ? 1 : height;
}

Made make_thumbnail(const Operation &operation, const Source &source, const Target &target,
                    const Settings &settings, std::string &message) {
  message.clear();
  const char *destination = target.path;
  const bool to_stdout = target.dir_fd < 0 && std::strcmp(destination, "-") == 0;
  if (!operation_in_range(operation)) {
    message = internal::err_text();
    return Made::failed;
  }
  struct stat existing {};
  const bool exists = target.dir_fd >= 0
                          ? fstatat(target.dir_fd, target.name, &existing, AT_SYMLINK_NOFOLLOW) == 0
                          : lstat(destination, &existing) == 0;
  if (settings.no_clobber && !to_stdout && exists) {
    return Made::kept;
  }
  int orientation = 1;
  int tag_fd = -1;
  if (settings.rotate) {
    if (source.fd < 0) {
      tag_fd = open_for_tag(source.path);
    }
    const int fd = source.fd >= 0 ? source.fd : tag_fd;
    orientation = fd >= 0 ? orientation_of_file(fd) : 1;
  }
  errno = 0;
  // The library's calls read a source by path and may replace a destination;
  // a spooled source and --no-clobber go through the stages here.
  const bool through_library = orientation == 1 && !to_stdout && !settings.format_given &&
                               !settings.no_clobber && (source.fd < 0 || target.dir_fd >= 0);
  // What the tag was read from is what is decoded: a picture turned upright
  // is never opened a second time, so its tag and its pixels are one file's.
  Source decoded_from = source;
  if (!through_library && tag_fd >= 0) {
    decoded_from.fd = tag_fd;
  }
  int made = 0;
  {
    // A signal that would end the run waits until the destination is
    // complete or discarded, so that no temporary file is left behind where
    // an unnamed one is not possible.
    const DeferredSignals deferred;
    made = through_library
               ? library_operation(operation, source, target)
               : upright_operation(operation, decoded_from, orientation, target, settings);
  }
  const int saved_errno = errno;
  if (tag_fd >= 0) {
    close(tag_fd);
  }
  if (made == internal::kNameTaken) {
    return Made::kept;
  }
  if (made != 0) {
    return Made::converted;
  }
  message = named_as_given(internal::err_text(), source);
  if (!to_stdout && message.rfind("cannot encode '", 0) == 0) {
    int width = 0;
    int height = 0;
    thumbnail_size(operation, width, height);
    const std::int64_t pixels = std::int64_t{width} * height;
    const std::string cause = write_failure_cause(destination, saved_errno, pixels * 5 + 4096);
    if (!cause.empty()) {
      message += ": " + cause;
    }
  }
  return Made::failed;
}

} // namespace tamsel::tool
