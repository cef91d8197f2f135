/*
 * Reads an open file whole into a heap block, and can hand the block's leading pages back to the
 * kernel and later refill them from the same file. read_all keeps a duplicate descriptor for that
 * refill. Bytes before the released end must not be relied on until restore succeeds.
 */
#include "source_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heap.hpp"

namespace tamsel::internal {

int open_source(int dir_fd, const char *path) noexcept {
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so source_kind can then
    // classify it.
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
  // Anything but a non-empty regular file counts as length 0, which skips the read loop and leaves
  // size_ at 0.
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
    // End of file or an error ends the loop, yet the call still succeeds; size_ counts only the
    // bytes obtained.
    if (got <= 0) {
      break;
    }
    size_ += static_cast<std::size_t>(got);
  }
  // The duplicate outlives the caller's close. If it fails, fd_ is negative and release_before
  // does nothing.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return true;
}

void SourceBytes::reset() noexcept {
  heap_free(data_);
  data_ = nullptr;
  size_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  released_from_ = 0;
  released_end_ = 0;
}

void SourceBytes::release_before(std::size_t offset) noexcept {
  if (fd_ < 0 || data_ == nullptr) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data_);
  // With 4096-byte pages, start 4112 and offset 10000, the pages run from 8192 to 12288, so bytes
  // 4080 to 8175 go.
  const std::uintptr_t first_page = (start + page - 1) / page * page;
  const std::uintptr_t end_page = (start + (offset < size_ ? offset : size_)) / page * page;
  const std::size_t from = first_page - start;
  const std::size_t end = end_page - start;
  // Only whole pages of the block, so that what the allocator keeps beside
  // it is untouched; and one range, grown forward.
  if (end_page <= first_page || end <= released_end_) {
    return;
  }
  const std::size_t begin = released_end_ > from ? released_end_ : from;
  if (::madvise(data_ + begin, end - begin, MADV_DONTNEED) != 0) {
    return;
  }
  // Equal bounds mean nothing is released yet, so the range begins here.
  if (released_end_ == released_from_) {
    released_from_ = begin;
  }
  released_end_ = end;
}

bool SourceBytes::restore() noexcept {
  std::size_t at = released_from_;
  while (at < released_end_) {
    const ssize_t got = ::pread(fd_, data_ + at, released_end_ - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    at += static_cast<std::size_t>(got);
  }
  if (at < released_end_) {
    return false; // still given back: a later call tries again
  }
  released_from_ = 0;
  released_end_ = 0;
  return true;
}

} // namespace tamsel::internal
