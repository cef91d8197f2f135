// Reads a source file whole through one descriptor, so that the decoder's
// header probe and its decode see the same bytes, and what was checked about
// the file (a regular file, not a pipe or a device) is what is read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsel::internal {

// What kind of file a source descriptor refers to.
enum class SourceKind { regular, directory, other };

// The open flags of every source: reading never blocks on a pipe or a
// device, a terminal never becomes the controlling one, and the descriptor
// does not leak into a child process.
int open_source(int dir_fd, const char *path) noexcept;

// The kind of the file behind fd, from fstat on that descriptor; `other`
// when fstat fails.
SourceKind source_kind(int fd) noexcept;

// A source's bytes in one heap block. Empty (data null, size 0) until
// filled; released when it goes out of scope.
class SourceBytes {
public:
  SourceBytes() noexcept = default;
  ~SourceBytes() { reset(); }
  SourceBytes(const SourceBytes &) = delete;
  SourceBytes &operator=(const SourceBytes &) = delete;

  // Reads fd from its start to its end, as far as fstat's length says
  // (a file that grows meanwhile is read as it was); a directory reads as no
  // bytes, as a read of it fails. Returns false only when the block cannot
  // be allocated. A read error ends the bytes where it occurred.
  bool read_all(int fd) noexcept;
  void reset() noexcept;

  // A reader done with the bytes before offset gives their memory back:
  // the whole pages among them read as zeros until restore() reads them
  // again, through a duplicate of the descriptor they were read from (no
  // second open). Nothing is given back when that duplicate cannot be made.
  void release_before(std::size_t offset) noexcept;
  // Puts back what was given back; false when the file no longer gives
  // those bytes, which then stay given back.
  bool restore() noexcept;
  [[nodiscard]] std::size_t released_bytes() const noexcept {
    return released_end_ - released_from_;
  }

  [[nodiscard]] const unsigned char *data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
  unsigned char *data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
  // The page-aligned offsets of the range given back.
  std::size_t released_from_ = 0;
  std::size_t released_end_ = 0;
};

} // namespace tamsel::internal
