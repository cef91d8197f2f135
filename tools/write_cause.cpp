/*
 * Probes the file system again after a failed read or write and turns what it finds into a short
 * phrase for the message. Each of the two entry points runs its checks in a fixed order and
 * returns at the first that matches, so an earlier cause hides a later one. The failed call's
 * errno comes in as a parameter because the probes overwrite the global one. An empty result makes
 * make_thumbnail keep the library's message.
 */
#include "write_cause.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tamsel::tool {
namespace {

// Built by appending: GCC 12 warns (-Wrestrict) on some literal + string sums.
std::string said(const char *before, const std::string &name, const char *after) {
  std::string text = before;
  text += '\'';
  text += name;
  text += '\'';
  text += after;
  return text;
}

// The system's text for an errno, lower case as messages here are.
std::string system_words(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

} // namespace

std::string read_failure_cause(const char *source, int saved_errno) {
  struct stat info {};
  if (stat(source, &info) != 0) {
    return system_words(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return "it is a directory";
  }
  if (access(source, R_OK) != 0) {
    return system_words(errno);
  }
  // These codes still count when the probes above pass; other codes give no cause.
  if (saved_errno == EACCES || saved_errno == EPERM || saved_errno == ELOOP) {
    return system_words(saved_errno);
  }
  return "";
}

std::string write_failure_cause(const char *destination, int saved_errno,
                                std::int64_t needed_bytes) {
  // Only a FIFO opened for writing fails so; it is not waited for.
  if (saved_errno == ENXIO) {
    return "no reader on the named pipe";
  }
  // "a/b/out.png" gives "a/b", "out.png" gives "." and "/out.png" gives "/", which a plain cut at
  // the slash would leave empty.
  const char *slash = std::strrchr(destination, '/');
  std::string directory(".");
  if (slash == destination) {
    directory.assign(1, '/');
  } else if (slash != nullptr) {
    directory.assign(destination, static_cast<std::size_t>(slash - destination));
  }
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) {
    return errno == ENOTDIR ? said("a part of ", directory, " is not a directory")
                            : said("directory ", directory, " does not exist");
  }
  if (!S_ISDIR(info.st_mode)) {
    return said("", directory, " is not a directory");
  }
  struct stat target {};
  const bool exists = stat(destination, &target) == 0;
  if (exists && S_ISDIR(target.st_mode)) {
    return said("", destination, " is a directory");
  }
  struct statvfs volume {};
  const bool volume_known = statvfs(directory.c_str(), &volume) == 0;
  if (volume_known && (volume.f_flag & ST_RDONLY) != 0) {
    return "read-only file system";
  }
  // An existing destination that is itself writable excuses a directory that is not.
  if (access(directory.c_str(), W_OK | X_OK) != 0 && !(exists && access(destination, W_OK) == 0)) {
    return said("directory ", directory, " is not writable");
  }
  if (saved_errno == ENOSPC || saved_errno == EDQUOT) {
    return "no space left on the device";
  }
  if (volume_known) {
    const auto free_bytes =
        static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    // make_thumbnail asks for 200 * 200 * 5 + 4096 = 204096 bytes for a 200 x 200 thumbnail. Free
    // inodes count only where the volume reports a total.
    if (free_bytes < needed_bytes || (volume.f_files > 0 && volume.f_favail == 0)) {
      return "no space left on the device";
    }
  }
  return "";
}

} // namespace tamsel::tool
