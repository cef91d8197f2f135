#include "output_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heap.hpp"
#include "link_chain.hpp"
#include "test_hooks.hpp"

namespace tamsel::internal {
namespace {

// With 64 random bits a taken name is another writer's by chance only once in
// a lifetime; names that keep being taken are planted, and the call fails
// rather than writing anywhere else.
constexpr int kTempAttempts = 16;
// 0666 less the umask: the bits fopen(path, "wb") would have given.
constexpr mode_t kFileMode = 0666;

// ".tamsel-" and 16 hexadecimal digits from the kernel's random source, so
// that nobody can plant the name beforehand.
bool random_temp_name(char (&name)[32]) noexcept {
  std::uint64_t bits = 0;
  ssize_t got = -1;
  do {
    got = getrandom(&bits, sizeof bits, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bits)) {
    return false;
  }
  std::snprintf(name, sizeof name, ".tamsel-%016llx.tmp", static_cast<unsigned long long>(bits));
  return true;
}

int open_at(int dir_fd, const char *name, int flags) noexcept {
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC | O_NOCTTY, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool writes_through(mode_t mode) noexcept { return S_ISCHR(mode) || S_ISFIFO(mode); }

bool directory_refuses_new_files(int error) noexcept {
  return error == EACCES || error == EPERM || error == EROFS;
}

bool same_file(const struct stat &a, const struct stat &b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The process's own standard output or error when target is the file, pipe
// or device it goes to; -1 otherwise.
int own_output_stream(const struct stat &target) noexcept {
  for (const int stream_fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream {};
    if (fstat(stream_fd, &stream) == 0 && same_file(stream, target)) {
      return stream_fd;
    }
  }
  return -1;
}

// The path through which an unnamed file can be given a name.
void proc_path(int fd, char (&path)[32]) noexcept {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

} // namespace

bool OutputFile::open(int dir_fd, const char *name) noexcept {
  return open_as(dir_fd, name, Policy::follow);
}

bool OutputFile::open_replacing(int dir_fd, const char *name) noexcept {
  return open_as(dir_fd, name, Policy::replace);
}

bool OutputFile::open_new(int dir_fd, const char *name) noexcept {
  return open_as(dir_fd, name, Policy::keep);
}

bool OutputFile::open_as(int dir_fd, const char *name, Policy policy) noexcept {
  dir_fd_ = dir_fd;
  name_ = name;
  policy_ = policy;
  if (name[0] == '\0' || std::strchr(name, '/') != nullptr) {
    return false;
  }
  struct stat entry {};
  const bool exists = fstatat(dir_fd, name, &entry, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && policy == Policy::keep) {
    name_taken_ = true;
    errno = EEXIST;
    return false;
  }
  if (exists && policy == Policy::follow) {
    switch (open_existing()) {
    case Existing::written_through:
      return true;
    case Existing::refused:
      return false;
    case Existing::replace:
      break;
    }
  }
  if (open_unnamed() || open_named()) {
    return true;
  }
  return directory_refuses_new_files(errno) && exists && S_ISREG(entry.st_mode) &&
         entry.st_nlink == 1 && open_in_place();
}

OutputFile::Existing OutputFile::open_existing() noexcept {
  ResolvedPath resolved;
  if (resolve_chain(dir_fd_, name_, resolved) != Chain::resolved) {
    return Existing::replace; // a link of another user, or one that leads nowhere
  }
  const struct stat &target = resolved.object();
  if (const int stream = resolved.through_link() ? own_output_stream(target) : -1; stream >= 0) {
    fd_ = fcntl(stream, F_DUPFD_CLOEXEC, 0);
    mode_ = fd_ >= 0 ? Mode::through : Mode::closed;
    return fd_ >= 0 ? Existing::written_through : Existing::refused;
  }
  if (writes_through(target.st_mode) && owner_is_trusted(target)) {
    // Without waiting for a reader: a FIFO nobody reads fails with ENXIO.
    fd_ = resolved.reopen(O_WRONLY | O_NONBLOCK);
    const int flags = fd_ >= 0 ? fcntl(fd_, F_GETFL) : -1;
    if (fd_ >= 0 && (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
    mode_ = fd_ >= 0 ? Mode::through : Mode::closed;
    return fd_ >= 0 ? Existing::written_through : Existing::refused;
  }
  if (S_ISBLK(target.st_mode) || S_ISSOCK(target.st_mode)) {
    return Existing::refused;
  }
  return Existing::replace;
}

bool OutputFile::open_unnamed() noexcept {
  fd_ = open_at(dir_fd_, ".", O_TMPFILE | O_WRONLY);
  if (fd_ < 0) {
    return false;
  }
  // Naming it later goes through /proc; without /proc use a named file.
  char path[32];
  proc_path(fd_, path);
  struct stat through_proc {};
  struct stat own {};
  if (stat(path, &through_proc) != 0 || fstat(fd_, &own) != 0 ||
      through_proc.st_ino != own.st_ino || through_proc.st_dev != own.st_dev) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  mode_ = Mode::unnamed;
  return true;
}

bool OutputFile::open_named() noexcept {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    if (!random_temp_name(temp_name_)) {
      break;
    }
    fd_ = open_at(dir_fd_, temp_name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (fd_ >= 0) {
      mode_ = Mode::named;
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  const int error = errno;
  temp_name_[0] = '\0';
  errno = error;
  return false;
}

bool OutputFile::open_in_place() noexcept {
  fd_ = open_at(dir_fd_, name_, O_WRONLY | O_NOFOLLOW);
  struct stat opened {};
  // Through another hard link the write would change that other name's file.
  if (fd_ >= 0 && (fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1)) {
    ::close(fd_);
    fd_ = -1;
  }
  mode_ = fd_ >= 0 ? Mode::in_place : Mode::closed;
  return fd_ >= 0;
}

void OutputFile::write(const void *data, std::size_t size) noexcept {
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (mode_ == Mode::in_place) {
    failed_ = failed_ || !append_whole(bytes, size);
    return;
  }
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

bool OutputFile::append_whole(const unsigned char *bytes, std::size_t size) noexcept {
  if (size > SIZE_MAX / 2 - whole_size_) {
    return false;
  }
  if (whole_size_ + size > whole_capacity_) {
    const std::size_t capacity = std::max(whole_capacity_ * 2, whole_size_ + size + kBufferSize);
    auto *grown = static_cast<unsigned char *>(heap_realloc(whole_, whole_capacity_, capacity));
    if (grown == nullptr) {
      return false;
    }
    whole_ = grown;
    whole_capacity_ = capacity;
  }
  std::memcpy(whole_ + whole_size_, bytes, size);
  whole_size_ += size;
  return true;
}

bool OutputFile::flush() noexcept {
  std::size_t done = 0;
  while (done < buffered_ && !failed_) {
    if (test_hooks::write_fails()) {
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

bool OutputFile::give_name() noexcept {
  char path[32];
  proc_path(fd_, path);
  if (policy_ == Policy::keep) {
    // linkat never replaces: a name taken meanwhile is kept.
    if (linkat(AT_FDCWD, path, dir_fd_, name_, AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    name_taken_ = errno == EEXIST;
    return false;
  }
  // Where nothing is in the way the file takes its name in one step.
  struct stat entry {};
  if (fstatat(dir_fd_, name_, &entry, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    if (linkat(AT_FDCWD, path, dir_fd_, name_, AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  // Otherwise it replaces the name by a rename from a name nobody can know.
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    if (!random_temp_name(temp_name_)) {
      break;
    }
    if (linkat(AT_FDCWD, path, dir_fd_, temp_name_, AT_SYMLINK_FOLLOW) == 0) {
      const bool renamed = renameat(dir_fd_, temp_name_, dir_fd_, name_) == 0;
      if (renamed) {
        temp_name_[0] = '\0';
      }
      return renamed;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  temp_name_[0] = '\0';
  return false;
}

bool OutputFile::commit_in_place() noexcept {
  bool ok = !failed_;
  struct stat before {};
  ok = ok && fstat(fd_, &before) == 0;
  // Reserve the whole length first: a full disk fails here, before any byte
  // of the earlier file has changed.
  if (ok) {
    const int reserved = test_hooks::write_fails()
                             ? ENOSPC
                             : posix_fallocate(fd_, 0, static_cast<off_t>(whole_size_));
    // Without reservations on this file system, only space the file already
    // holds can be written without the risk of running out half-way. (The C
    // library's stand-in for such file systems reads the file, which a
    // descriptor open for writing only refuses with EBADF.)
    const bool held =
        (reserved == EOPNOTSUPP || reserved == EINVAL || reserved == EBADF) &&
        std::int64_t{before.st_blocks} * 512 >= static_cast<std::int64_t>(whole_size_);
    if (reserved != 0 && !held) {
      ok = false;
      struct stat after {};
      if (fstat(fd_, &after) == 0 && after.st_size > before.st_size) {
        (void)ftruncate(fd_, before.st_size);
      }
    }
  }
  std::size_t done = 0;
  while (ok && done < whole_size_) {
    if (test_hooks::write_fails()) {
      ok = false;
      break;
    }
    const ssize_t written =
        ::pwrite(fd_, whole_ + done, whole_size_ - done, static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    ok = written > 0;
    done += ok ? static_cast<std::size_t>(written) : 0;
  }
  ok = ok && ftruncate(fd_, static_cast<off_t>(whole_size_)) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  heap_free(whole_);
  whole_ = nullptr;
  whole_size_ = whole_capacity_ = 0;
  return ok && closed;
}

bool OutputFile::commit() noexcept {
  if (fd_ < 0) {
    return false;
  }
  if (mode_ == Mode::in_place) {
    return commit_in_place();
  }
  const bool written = !failed_ && flush();
  // An unnamed file is named while its descriptor is still open.
  const bool named = mode_ != Mode::unnamed || (written && give_name());
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!written || !named || !closed) {
    failed_ = true;
    discard();
    return false;
  }
  if (mode_ == Mode::named) {
    if (!(policy_ == Policy::keep ? take_new_name()
                                  : renameat(dir_fd_, temp_name_, dir_fd_, name_) == 0)) {
      discard();
      return false;
    }
    temp_name_[0] = '\0';
  }
  return true;
}

bool OutputFile::take_new_name() noexcept {
  if (renameat2(dir_fd_, temp_name_, dir_fd_, name_, RENAME_NOREPLACE) == 0) {
    return true;
  }
  // A file system without the flag: a hard link never replaces either.
  if (errno == EINVAL && linkat(dir_fd_, temp_name_, dir_fd_, name_, 0) == 0) {
    ::unlinkat(dir_fd_, temp_name_, 0);
    return true;
  }
  name_taken_ = errno == EEXIST;
  return false;
}

void OutputFile::discard() noexcept {
  if (temp_name_[0] != '\0') {
    ::unlinkat(dir_fd_, temp_name_, 0);
    temp_name_[0] = '\0';
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  discard();
  heap_free(whole_);
}

} // namespace tamsel::internal
