// Standard input as a file the library can read by path: the decoder needs
// to seek, and a pipe cannot.
#pragma once

#include <string>

namespace tamsel::tool {

class StdinSpool {
public:
  // Copies all of standard input into a file nobody else can open: an
  // unnamed one (read through /proc/self/fd) where the file system allows,
  // else one with an unpredictable name, created exclusively and removed
  // again by the destructor. Returns false with message set on failure.
  bool fill(std::string &message);
  [[nodiscard]] const char *path() const { return path_.c_str(); }

  StdinSpool() = default;
  StdinSpool(const StdinSpool &) = delete;
  StdinSpool &operator=(const StdinSpool &) = delete;
  ~StdinSpool();

private:
  int fd_ = -1;
  bool named_ = false;
  std::string path_;
};

} // namespace tamsel::tool
