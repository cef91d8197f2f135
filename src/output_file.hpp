// Writes a destination file so that it is either replaced completely or not
// at all, relative to a descriptor of the destination's directory, so that a
// directory renamed or replaced during the call changes nothing about where
// the file goes.
//
// What becomes of the name in that directory (open):
// - nothing there, a regular file, or a symbolic link that does not lead to
//   one of the objects below: the bytes go into a new file that has no name
//   while it is written (O_TMPFILE) or, where the file system has no such
//   files, one under an unpredictable name created with O_EXCL|O_NOFOLLOW;
//   every write and the close are checked, and only then does the new file
//   take the name, replacing what was there (a link itself, never its
//   target). A run killed meanwhile leaves nothing, or at worst the named
//   temporary file;
// - links are followed one at a time, and only while every link of the chain
//   belongs to root or the caller: a chain with a link of another user is
//   not followed at all, and the name is replaced as above;
// - a link (of such a chain) that leads to the process's own standard output
//   or error (/dev/stdout, /proc/self/fd/2, when the shell redirected them to
//   a file, a pipe or a device): written through that very descriptor, as a
//   program writing to standard output does, so that a file opened for
//   appending is appended to and nothing is truncated or opened again;
// - a character device or FIFO that belongs to root or the caller, named
//   directly or at the end of such a chain (/dev/null): written through in
//   place, since replacing it would be wrong. A FIFO is opened without
//   waiting: with nobody reading it the call fails at once (errno ENXIO)
//   instead of blocking. One of another user is replaced as above, never
//   opened;
// - a block device or socket, named directly or at the end of such a chain:
//   refused;
// - a directory: refused when the new file cannot take its name.
// What is written through is judged on the descriptor of the object the
// chain reached, and opened only when it is still that object.
// When the directory takes no new file (EACCES, EPERM, EROFS) but the name is
// an existing regular file (not a link) with no other hard link that the
// caller may write, that file is overwritten in place: the whole new file is
// encoded first and its length reserved on the disk before any byte changes,
// so a full disk leaves the earlier file as it was. A write that fails after
// that (an I/O error), or a crash half-way, can leave the earlier file partly
// overwritten; this is the one case in which a destination is not replaced
// atomically.
//
// open_replacing never writes through anything: whatever is at the name (a
// FIFO or link planted there included) is replaced by the new file, or the
// call fails. open_new never replaces anything: the new file takes the name
// only while nothing at all (not even a dangling link) has it, in one atomic
// step, and otherwise commit fails with name_taken() true.
#pragma once

#include <cstddef>

namespace tamsel::internal {

class OutputFile {
public:
  // Opens the file that will become name (one path component, no slash) in
  // the directory dir_fd, which must stay open until commit(). Returns false
  // when no file can be written there.
  bool open(int dir_fd, const char *name) noexcept;
  // The same, replacing whatever is at the name (see above).
  bool open_replacing(int dir_fd, const char *name) noexcept;
  // The same, never replacing anything (see above).
  bool open_new(int dir_fd, const char *name) noexcept;
  // After open_new: true when open or commit failed because the name was
  // taken, by a file or a link that appeared meanwhile included.
  [[nodiscard]] bool name_taken() const noexcept { return name_taken_; }
  // Appends bytes; a failed write is remembered and makes commit() fail.
  void write(const void *data, std::size_t size) noexcept;
  // Flushes, closes and puts the file in place. Returns true on success; on
  // failure nothing new is left behind and nothing was replaced.
  bool commit() noexcept;
  // Removes an uncommitted temporary file.
  ~OutputFile();

  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

private:
  enum class Mode { closed, unnamed, named, through, in_place };
  enum class Policy { follow, replace, keep };
  enum class Existing { replace, written_through, refused };

  bool open_as(int dir_fd, const char *name, Policy policy) noexcept;
  Existing open_existing() noexcept;
  bool open_unnamed() noexcept;
  bool open_named() noexcept;
  bool open_in_place() noexcept;
  bool open_through() noexcept;
  bool flush() noexcept;
  bool append_whole(const unsigned char *bytes, std::size_t size) noexcept;
  bool give_name() noexcept;
  bool take_new_name() noexcept;
  bool commit_in_place() noexcept;
  void discard() noexcept;

  static constexpr std::size_t kBufferSize = 16384;
  static constexpr std::size_t kTempNameCapacity = 32;
  int dir_fd_ = -1;
  const char *name_ = nullptr;
  int fd_ = -1;
  Mode mode_ = Mode::closed;
  Policy policy_ = Policy::follow;
  bool failed_ = false;
  bool name_taken_ = false;
  std::size_t buffered_ = 0;
  // The named temporary file while it exists; empty otherwise.
  char temp_name_[kTempNameCapacity] = {};
  // In place, the whole encoded file, kept until it can be reserved.
  unsigned char *whole_ = nullptr;
  std::size_t whole_size_ = 0;
  std::size_t whole_capacity_ = 0;
  unsigned char buffer_[kBufferSize] = {};
};

} // namespace tamsel::internal
