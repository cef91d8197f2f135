// A picture arriving through a pipe (standard input, or a named pipe such as
// the shell's <(...)) as a file that can be read at any offset, which a pipe
// cannot be.
#pragma once

#include <string>

namespace tamsel::tool {

class InputSpool {
public:
  // Copies everything readable from from_fd into a file that has no name
  // (memfd_create, else O_TMPFILE in $TMPDIR or /tmp), so that nobody else
  // can open it and nothing of it stays behind. Returns false with message
  // set (naming the input as shown) on failure.
  bool fill(int from_fd, const char *shown, std::string &message);
  // The file, to be read through its descriptor.
  [[nodiscard]] int fd() const { return fd_; }
  // Its /proc/self/fd path, for messages (which show the input as given).
  [[nodiscard]] const char *path() const { return path_.c_str(); }

  InputSpool() = default;
  InputSpool(const InputSpool &) = delete;
  InputSpool &operator=(const InputSpool &) = delete;
  ~InputSpool();

private:
  int fd_ = -1;
  std::string path_;
};

} // namespace tamsel::tool
