#include "source_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heap.hpp"

namespace tamsel::internal {

int open_source(int dir_fd, const char *path) noexcept {
  int fd = -1;
  do {
    fd = ::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

SourceKind source_kind(int fd) noexcept {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return SourceKind::other;
  }
  if (S_ISREG(info.st_mode)) {
    return SourceKind::regular;
  }
  return S_ISDIR(info.st_mode) ? SourceKind::directory : SourceKind::other;
}

bool SourceBytes::read_all(int fd) noexcept {
  reset();
  struct stat info {};
  const std::int64_t length =
      fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 ? info.st_size : 0;
  if (static_cast<std::uint64_t>(length) > SIZE_MAX) {
    return false;
  }
  data_ = static_cast<unsigned char *>(heap_alloc_written(static_cast<std::size_t>(length)));
  if (data_ == nullptr) {
    return false;
  }
  const auto wanted = static_cast<std::size_t>(length);
  while (size_ < wanted) {
    const ssize_t got = ::pread(fd, data_ + size_, wanted - size_, static_cast<off_t>(size_));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    size_ += static_cast<std::size_t>(got);
  }
  return true;
}

void SourceBytes::reset() noexcept {
  heap_free(data_);
  data_ = nullptr;
  size_ = 0;
}

} // namespace tamsel::internal
