/*
 * Copies an input descriptor to its end into an unnamed file that can be read at any offset. fill
 * makes the file, with memfd_create or else in the temporary directory, and then copies; the
 * destructor closes it, also after a failed copy.
 */
#include "input_spool.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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
    // write may take fewer bytes than asked, so the remainder is offered again until the whole
    // block is out.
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
  // Unnamed, so that nothing is left behind whatever ends the run, and a copy
  // of the input is never where another process could open it by name.
  fd_ = memfd_create("tamsel-stdin", MFD_CLOEXEC);
  if (fd_ < 0) {
    const std::string directory = temp_directory();
    // O_EXCL together with O_TMPFILE keeps the file from being linked to a name later.
    fd_ = open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      message =
          "cannot make a file for standard input in '" + directory + "': " + std::strerror(errno);
      return false;
    }
  }
  // The path refers to this process's own descriptor, so it holds only while fd_ is open.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
  if (!copy_all(from_fd, fd_)) {
    message = std::string("cannot copy '") + shown + "' into a file: " + std::strerror(errno);
    return false;
  }
  // The offset of fd_ is now at the end, so a plain read needs a seek first.
  return true;
}

InputSpool::~InputSpool() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

} // namespace tamsel::tool
