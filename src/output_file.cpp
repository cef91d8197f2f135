#include "output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_points.hpp"

namespace tamsel::internal {
namespace {

constexpr int kTempAttempts = 32;
unsigned long g_temp_counter = 0;

// Devices, pipes and links to them are written through, as any program
// writing to /dev/null or a FIFO expects; replacing them would be wrong.
bool must_write_in_place(const char *path) noexcept {
  struct stat info {};
  if (lstat(path, &info) != 0) {
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    return stat(path, &target) == 0 && !S_ISREG(target.st_mode);
  }
  return !S_ISREG(info.st_mode);
}

int open_for_writing(const char *path, int flags) noexcept {
  int fd = -1;
  do {
    // 0666 less the umask: the bits fopen(path, "wb") would have given.
    fd = ::open(path, O_WRONLY | O_CLOEXEC | flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

} // namespace

bool OutputFile::open(const char *path) noexcept {
  path_ = path;
  if (!must_write_in_place(path)) {
    const char *slash = std::strrchr(path, '/');
    const int dir_length = slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      const int length =
          std::snprintf(temp_path_, sizeof temp_path_, "%.*s.tamsel-%ld-%lu.tmp", dir_length, path,
                        static_cast<long>(getpid()), g_temp_counter++);
      if (length < 0 || static_cast<std::size_t>(length) >= sizeof temp_path_) {
        break;
      }
      fd_ = open_for_writing(temp_path_, O_CREAT | O_EXCL);
      if (fd_ >= 0 || errno != EEXIST) {
        break;
      }
    }
    if (fd_ >= 0) {
      return true;
    }
    temp_path_[0] = '\0';
    // The directory takes no new file, but an existing writable destination
    // can still be written in place, as it always could.
    if (access(path, W_OK) != 0) {
      return false;
    }
  }
  in_place_ = true;
  fd_ = open_for_writing(path, O_CREAT | O_TRUNC);
  return fd_ >= 0;
}

void OutputFile::write(const void *data, std::size_t size) noexcept {
  const auto *bytes = static_cast<const unsigned char *>(data);
  while (size > 0 && !failed_) {
    if (buffered_ == kBufferSize && !flush()) {
      return;
    }
    const std::size_t chunk = std::min(size, kBufferSize - buffered_);
    std::memcpy(buffer_ + buffered_, bytes, chunk);
    buffered_ += chunk;
    bytes += chunk;
    size -= chunk;
  }
}

bool OutputFile::flush() noexcept {
  std::size_t done = 0;
  while (done < buffered_ && !failed_) {
    if (fault_points::write_fails()) {
      errno = EIO;
      failed_ = true;
      break;
    }
    const ssize_t written = ::write(fd_, buffer_ + done, buffered_ - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      failed_ = true;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  buffered_ = 0;
  return !failed_;
}

bool OutputFile::commit() noexcept {
  if (fd_ < 0) {
    return false;
  }
  const bool written = !failed_ && flush();
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!written || !closed) {
    failed_ = true;
    discard();
    return false;
  }
  if (in_place_) {
    return true;
  }
  if (std::rename(temp_path_, path_) != 0) {
    discard();
    return false;
  }
  temp_path_[0] = '\0';
  return true;
}

void OutputFile::discard() noexcept {
  if (temp_path_[0] != '\0') {
    ::unlink(temp_path_);
    temp_path_[0] = '\0';
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  discard();
}

} // namespace tamsel::internal
