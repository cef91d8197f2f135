// Follows a path one component at a time, so that a symbolic link is followed
// only while every link met on the way belongs to root or the caller (the
// rule the kernel applies to links in shared sticky directories, applied here
// to the whole chain rather than to its first link alone), and the object
// reached is judged on its own descriptor rather than on a path that someone
// may change meanwhile.
#pragma once

#include <sys/stat.h>

namespace tamsel::internal {

enum class Chain {
  resolved,  // every link belonged to root or the caller; object holds the result
  untrusted, // a link of another user was met, and not followed
  failed,    // a component is missing or unreadable, or too many links (errno says)
};

// What resolve_chain reached. The descriptors are closed by the destructor.
class ResolvedPath {
public:
  ResolvedPath() noexcept = default;
  ~ResolvedPath();
  ResolvedPath(const ResolvedPath &) = delete;
  ResolvedPath &operator=(const ResolvedPath &) = delete;

  // An O_PATH descriptor of the object reached: opening it had no effect on
  // the object (a pipe, a device).
  [[nodiscard]] int object_fd() const noexcept { return object_fd_; }
  // fstat of object_fd.
  [[nodiscard]] const struct stat &object() const noexcept { return object_; }
  // True when at least one link was followed to reach the object.
  [[nodiscard]] bool through_link() const noexcept { return links_ > 0; }

  // Opens the object reached with flags (O_RDONLY, O_WRONLY ..., O_CLOEXEC
  // and O_NOCTTY added), by its last name in its directory and without
  // following a link there; the descriptor is kept only when it is still the
  // object that was judged. Returns it, or -1 (errno set; ESTALE when the
  // name was swapped for another file meanwhile).
  [[nodiscard]] int reopen(int flags) const noexcept;

private:
  friend Chain resolve_chain(int dir_fd, const char *path, ResolvedPath &out) noexcept;
  void reset() noexcept;

  static constexpr int kNameCapacity = 256;
  int parent_fd_ = -1;
  int object_fd_ = -1;
  int links_ = 0;
  // The last step went through a link of /proc (/proc/self/fd/1), which
  // leads to an open file rather than to a path, so it is followed by the
  // kernel; such links of other users are refused like any other.
  bool kernel_link_ = false;
  char last_name_[kNameCapacity] = {};
  struct stat object_ {};
};

// True for a link, or an object, that belongs to root or to the caller.
bool owner_is_trusted(const struct stat &info) noexcept;

// Resolves path (relative to dir_fd, or absolute) into out. Components "."
// and ".." are taken as the file system gives them; at most 40 links.
Chain resolve_chain(int dir_fd, const char *path, ResolvedPath &out) noexcept;

} // namespace tamsel::internal
