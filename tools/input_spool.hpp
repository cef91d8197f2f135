// A picture arriving through a pipe (standard input, or a named pipe such as
// the shell's <(...)) as a file the library can read by path: the decoder
// opens its source more than once and seeks, which a pipe cannot do.
#pragma once

#include <string>

namespace tamsel::tool {

class InputSpool {
public:
  // Copies everything readable from from_fd into a file nobody else can
  // open: an unnamed one (read through /proc/self/fd) where the file system
  // allows, else one with an unpredictable name, created exclusively and
  // removed again by the destructor. Returns false with message set (naming
  // the input as shown) on failure.
  bool fill(int from_fd, const char *shown, std::string &message);
  [[nodiscard]] const char *path() const { return path_.c_str(); }

  InputSpool() = default;
  InputSpool(const InputSpool &) = delete;
  InputSpool &operator=(const InputSpool &) = delete;
  ~InputSpool();

private:
  int fd_ = -1;
  bool named_ = false;
  std::string path_;
};

} // namespace tamsel::tool
