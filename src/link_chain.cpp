/*
 * Walks a path one name at a time, holding an O_PATH descriptor on the current directory, and
 * follows symbolic links itself so that each link's owner can be checked. A link's text is spliced
 * in front of the names still to walk. The result keeps the parent directory, last name and object
 * in a ResolvedPath, and reopen() later opens that name and confirms it is still the same object.
 */
#include "link_chain.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace tamsel::internal {
namespace {

// The kernel's own limit on the links of one lookup.
constexpr int kMaxLinks = 40;
// A path and the text of a link put in front of what is left of it.
constexpr std::size_t kRestCapacity = 2 * 4096 + 2;

int open_path(int dir_fd, const char *name, int extra) noexcept {
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name, O_PATH | O_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A failed fstatfs counts as not on proc, so the link is then read as text.
bool on_proc(int fd) noexcept {
  struct statfs volume {};
  return fstatfs(fd, &volume) == 0 && volume.f_type == PROC_SUPER_MAGIC;
}

void close_kept(int &fd) noexcept {
  if (fd >= 0) {
    // close may change errno, and callers still need the error that led to the cleanup.
    const int error = errno;
    ::close(fd);
    errno = error;
    fd = -1;
  }
}

} // namespace

bool owner_is_trusted(const struct stat &info) noexcept {
  return info.st_uid == 0 || info.st_uid == geteuid();
}

ResolvedPath::~ResolvedPath() { reset(); }

void ResolvedPath::reset() noexcept {
  close_kept(parent_fd_);
  close_kept(object_fd_);
  links_ = 0;
  kernel_link_ = false;
  last_name_[0] = '\0';
  object_ = {};
}

int ResolvedPath::reopen(int flags) const noexcept {
  if (object_fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  int fd = -1;
  do {
    // A kernel link's last name is itself a link and has to be followed; any other must not have
    // become one since the walk.
    fd = ::openat(parent_fd_, last_name_,
                  flags | O_CLOEXEC | O_NOCTTY | (kernel_link_ ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  struct stat opened {};
  // object_fd_ keeps the inode in use, so its number cannot pass to a new file while the two are
  // compared.
  if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != object_.st_dev ||
                  opened.st_ino != object_.st_ino)) {
    close_kept(fd);
    errno = ESTALE;
  }
  return fd;
}

Chain resolve_chain(int dir_fd, const char *path, ResolvedPath &out) noexcept {
  out.reset();
  char rest[kRestCapacity];
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof rest) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return Chain::failed;
  }
  std::memcpy(rest, path, length + 1);
  // The walk opens its own descriptor, so closing current never closes the caller's dir_fd.
  int current =
      path[0] == '/' ? open_path(AT_FDCWD, "/", O_DIRECTORY) : open_path(dir_fd, ".", O_DIRECTORY);
  std::size_t at = 0;
  while (current >= 0) {
    while (rest[at] == '/') {
      ++at;
    }
    if (rest[at] == '\0') {
      // The path ends on a directory ("/", "a/.."): the object is that one.
      out.parent_fd_ = current;
      std::memcpy(out.last_name_, ".", 2);
      out.object_fd_ = open_path(current, ".", 0);
      break;
    }
    const std::size_t start = at;
    while (rest[at] != '\0' && rest[at] != '/') {
      ++at;
    }
    char name[ResolvedPath::kNameCapacity];
    if (at - start >= sizeof name) {
      errno = ENAMETOOLONG;
      break;
    }
    std::memcpy(name, rest + start, at - start);
    name[at - start] = '\0';
    std::size_t after = at;
    while (rest[after] == '/') {
      ++after;
    }
    // Trailing slashes add no name: in "a/b//" the last one is b.
    const bool last = rest[after] == '\0';
    // Steps onto reached, the object that name names: the last name's object
    // ends the walk (true), any other becomes the directory walked from.
    const auto step_onto = [&](int reached, bool kernel_link) {
      // From here out owns both descriptors, and current must not be closed separately.
      if (last) {
        out.parent_fd_ = current;
        if (kernel_link) {
          out.kernel_link_ = true;
        }
        std::memcpy(out.last_name_, name, at - start + 1);
        out.object_fd_ = reached;
        return true;
      }
      close_kept(current);
      current = reached;
      return false;
    };

    // O_PATH with O_NOFOLLOW opens a link itself, so the owner check and readlinkat below concern
    // the same link even if the name changes.
    int fd = open_path(current, name, O_NOFOLLOW);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
      close_kept(fd);
      break;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (step_onto(fd, false)) {
        break;
      }
      continue;
    }
    if (++out.links_ > kMaxLinks) {
      close_kept(fd);
      errno = ELOOP;
      break;
    }
    if (!owner_is_trusted(info)) {
      close_kept(fd);
      close_kept(current);
      out.reset();
      return Chain::untrusted;
    }
    // The text of a proc link such as /proc/self/fd/3 may be no usable path ("pipe:[123]"), so the
    // kernel follows it instead.
    if (on_proc(fd)) {
      close_kept(fd);
      const int reached = open_path(current, name, 0);
      if (reached < 0) {
        break;
      }
      if (step_onto(reached, true)) {
        break;
      }
      continue;
    }
    char text[4096];
    const ssize_t got = readlinkat(fd, "", text, sizeof text);
    close_kept(fd);
    // A completely filled buffer may hold a cut-off text, so it is refused.
    if (got <= 0 || static_cast<std::size_t>(got) >= sizeof text) {
      errno = got < 0 ? errno : ENAMETOOLONG;
      break;
    }
    // The link's text takes the link's place in what is left to walk.
    const std::size_t left = std::strlen(rest + at);
    if (static_cast<std::size_t>(got) + left >= sizeof rest) {
      errno = ENAMETOOLONG;
      break;
    }
    // With "/b" left and link text "../c", rest becomes "../c/b". The tail moves first, with its
    // terminator, because the text may overwrite it.
    std::memmove(rest + got, rest + at, left + 1);
    std::memcpy(rest, text, static_cast<std::size_t>(got));
    at = 0;
    // A relative text goes on from the directory that holds the link; an absolute one restarts at
    // the root.
    if (text[0] == '/') {
      close_kept(current);
      current = open_path(AT_FDCWD, "/", O_DIRECTORY);
    }
  }
  if (out.object_fd_ < 0 || fstat(out.object_fd_, &out.object_) != 0) {
    // Once out holds current as its parent, reset() closes it; otherwise it is closed here.
    if (current != out.parent_fd_) {
      close_kept(current);
    }
    out.reset();
    return Chain::failed;
  }
  return Chain::resolved;
}

} // namespace tamsel::internal
