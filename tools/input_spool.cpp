#include "input_spool.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel::tool {
namespace {

std::string temp_directory() {
  const char *from_environment = std::getenv("TMPDIR");
  return from_environment != nullptr && from_environment[0] != '\0' ? from_environment : "/tmp";
}

bool copy_all(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return false;
      }
      done += written;
    }
  }
}

} // namespace

bool InputSpool::fill(int from_fd, const char *shown, std::string &message) {
  const std::string directory = temp_directory();
  fd_ = open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // Without /proc the unnamed file cannot be reopened by its path.
    if (access(path_.c_str(), R_OK) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    std::string name = directory + "/tamsel-stdin-XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      message =
          "cannot make a file for standard input in '" + directory + "': " + std::strerror(errno);
      return false;
    }
    named_ = true;
    path_ = name;
  }
  if (!copy_all(from_fd, fd_)) {
    message = std::string("cannot copy '") + shown + "' into a file: " + std::strerror(errno);
    return false;
  }
  return true;
}

InputSpool::~InputSpool() {
  if (named_) {
    unlink(path_.c_str());
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

} // namespace tamsel::tool
