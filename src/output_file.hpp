// Writes a destination file so that it is either replaced completely or not
// at all: the bytes go into a new file beside the destination, every write
// and the close are checked, and only then is it renamed over the destination.
#pragma once

#include <cstddef>

namespace tamsel::internal {

class OutputFile {
public:
  // Opens the file that will become path. Returns false when no file can be
  // created there.
  bool open(const char *path) noexcept;
  // Appends bytes; a failed write is remembered and makes commit() fail.
  void write(const void *data, std::size_t size) noexcept;
  // Flushes, closes and puts the file in place. Returns true on success; on
  // failure nothing new is left behind (in-place writes excepted, see .cpp).
  bool commit() noexcept;
  // Removes an uncommitted temporary file.
  ~OutputFile();

  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

private:
  bool flush() noexcept;
  void discard() noexcept;

  static constexpr std::size_t kBufferSize = 16384;
  static constexpr std::size_t kPathCapacity = 4096 + 64;
  int fd_ = -1;
  bool failed_ = false;
  bool in_place_ = false;
  std::size_t buffered_ = 0;
  const char *path_ = nullptr;
  char temp_path_[kPathCapacity] = {};
  unsigned char buffer_[kBufferSize] = {};
};

} // namespace tamsel::internal
