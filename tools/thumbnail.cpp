#include "thumbnail.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "operation.hpp"
#include "write_cause.hpp"

namespace tamsel::tool {
namespace {

const char *operation_name(Shape shape) {
  switch (shape) {
  case Shape::square:
    return "square";
  case Shape::aspect:
    return "aspect";
  case Shape::smart:
    return "smart";
  case Shape::fit:
    return "fit";
  case Shape::crop:
    return "crop";
  }
  return "";
}

// The library's argument checks, in its order and with its messages.
bool operation_in_range(const Operation &operation) {
  const char *name = operation_name(operation.shape);
  if (operation.shape == Shape::fit) {
    // A side left open is 0; the other bounds the picture.
    for (const int side : {operation.width, operation.height}) {
      if (side != 0 && !internal::size_in_range(side)) {
        internal::set_size_err(name, side);
        return false;
      }
    }
    return true;
  }
  if (operation.shape == Shape::smart || operation.shape == Shape::crop) {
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
  if (operation.shape == Shape::aspect && operation.num == 0 &&
      (operation.ratio < 0 || operation.ratio > 3)) {
    internal::set_err("aspect: ratio %d out of range 0..3", operation.ratio);
    return false;
  }
  return true;
}

// The centred region's ratio of a square or aspect operation.
void ratio_of(const Operation &operation, int &num, int &den) {
  if (operation.shape == Shape::aspect && operation.num > 0) {
    num = operation.num;
    den = operation.den;
    return;
  }
  const int ratio = operation.shape == Shape::aspect ? operation.ratio : 0;
  num = internal::ASPECT_NUM[ratio];
  den = internal::ASPECT_DEN[ratio];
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

// The job that makes the thumbnail: the library's one operation, on the
// picture as viewed unless rotation is off.
internal::Job job_for(const Operation &operation, const Source &source, const Target &target,
                      const Settings &settings) {
  internal::Job job;
  job.source.name = source.path;
  job.source.path = source.path;
  job.source.fd = source.fd;
  job.orientation = settings.rotate ? internal::kOrientationFromTag : 1;
  switch (operation.shape) {
  case Shape::smart:
    job.rule = internal::RegionRule::salient;
    break;
  case Shape::crop:
    job.rule = internal::RegionRule::detailed;
    break;
  case Shape::fit:
    job.rule = internal::RegionRule::whole;
    break;
  case Shape::square:
  case Shape::aspect:
    ratio_of(operation, job.num, job.den);
    break;
  }
  thumbnail_size(operation, job.width, job.height);
  if (operation.shape == Shape::fit) {
    job.width = operation.width;
    job.height = operation.height;
  }
  job.antialias = settings.antialias;
  job.enlarge = settings.enlarge;
  job.quality = settings.quality;
  job.format_given = settings.format_given;
  job.format = settings.format;
  if (target.dir_fd >= 0) {
    job.destination = internal::JobDestination{target.path, target.dir_fd, target.name};
  } else if (std::strcmp(target.path, "-") == 0) {
    job.destination.path = "standard output";
    job.destination.fd = STDOUT_FILENO;
  } else {
    job.destination.path = target.path;
  }
  job.destination.keep = settings.no_clobber;
  return job;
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
  switch (operation.shape) {
  case Shape::smart:
  case Shape::crop:
    width = operation.width;
    height = operation.height;
    return;
  case Shape::fit:
    // At most the box; an open side taken as long as the bounded one (the
    // size only estimates what a write needs).
    width = operation.width != 0 ? operation.width : operation.height;
    height = operation.height != 0 ? operation.height : operation.width;
    return;
  case Shape::square:
  case Shape::aspect:
    break;
  }
  int num = 1;
  int den = 1;
  ratio_of(operation, num, den);
  width = operation.size;
  height = internal::ratio_height(operation.size, num, den);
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
  errno = 0;
  int made = 0;
  {
    // A signal that would end the run waits until the destination is
    // complete or discarded, so that no temporary file is left behind where
    // an unnamed one is not possible.
    const DeferredSignals deferred;
    made = internal::run_operation(job_for(operation, source, target, settings));
  }
  const int saved_errno = errno;
  if (made == internal::kNameTaken) {
    return Made::kept;
  }
  if (made != 0) {
    return Made::converted;
  }
  message = named_as_given(internal::err_text(), source);
  // The library's guesses give way to the causes the tool can see.
  const std::string decode_prefix = std::string("cannot decode '") + source.path + "': ";
  const std::string said = internal::err_text();
  if (std::strcmp(source.path, source.shown) == 0 &&
      (said == decode_prefix + "can't fopen" || said == decode_prefix + "unknown image type")) {
    const std::string cause = read_failure_cause(source.path, saved_errno);
    if (!cause.empty()) {
      message = std::string("cannot open '") + source.shown + "': " + cause;
    }
  }
  if (!to_stdout && message.rfind("cannot encode '", 0) == 0) {
    int width = 0;
    int height = 0;
    thumbnail_size(operation, width, height);
    const std::int64_t pixels = std::int64_t{width} * height;
    const std::string cause = write_failure_cause(destination, saved_errno, pixels * 5 + 4096);
    if (!cause.empty()) {
      message = std::string("cannot write '") + destination + "': " + cause;
    }
  }
  return Made::failed;
}

} // namespace tamsel::tool
