// Writes a destination file so that it is either replaced completely or not
// at all, relative to a descriptor of the destination's directory, so that a
// directory renamed or replaced during the call changes nothing about where
// the file goes.
//
// What becomes of the name in that directory:
// - nothing there, a regular file, or a symbolic link (of any owner, to
//   anything): the bytes go into a new file that has no name while it is
//   written (O_TMPFILE) or, where the file system has no such files, one
//   under an unpredictable name created with O_EXCL|O_NOFOLLOW; every write
//   and the close are checked, and only then does the new file take the name,
//   replacing what was there (a link itself, never its target). A run killed
//   meanwhile leaves nothing, or at worst the named temporary file;
// - a character device or FIFO (/dev/null, a pipe), or a symbolic link owned
//   by root or by the caller that leads to one (/dev/stdout): written through
//   in place, since replacing it would be wrong; so is such a link that leads
//   to the regular file the process's standard output or error was
//   redirected to (/dev/stdout again), which is truncated first;
// - a block device or socket, or a link owned by root or the caller that
//   leads to one: refused;
// - a directory: refused when the new file cannot take its name.
// When the directory takes no new file (EACCES, EPERM, EROFS) but the name is
// an existing regular file (not a link) that the caller may write, that file
// is overwritten in place: the whole new file is encoded first and its length
// reserved on the disk before any byte changes, so a full disk leaves the
// earlier file as it was. A write that fails after that (an I/O error), or a
// crash half-way, can leave the earlier file partly overwritten; this is the
// one case in which a destination is not replaced atomically.
#pragma once

#include <cstddef>

namespace tamsel::internal {

class OutputFile {
public:
  // Opens the file that will become name (one path component, no slash) in
  // the directory dir_fd, which must stay open until commit(). Returns false
  // when no file can be written there.
  bool open(int dir_fd, const char *name) noexcept;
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

  bool open_unnamed() noexcept;
  bool open_named() noexcept;
  bool open_in_place() noexcept;
  bool open_through() noexcept;
  bool flush() noexcept;
  bool append_whole(const unsigned char *bytes, std::size_t size) noexcept;
  bool give_name() noexcept;
  bool commit_in_place() noexcept;
  void discard() noexcept;

  static constexpr std::size_t kBufferSize = 16384;
  static constexpr std::size_t kTempNameCapacity = 32;
  int dir_fd_ = -1;
  const char *name_ = nullptr;
  int fd_ = -1;
  Mode mode_ = Mode::closed;
  bool failed_ = false;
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
