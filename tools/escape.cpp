/*
 * Replaces control characters in text and writes messages to standard error, each built as one
 * string first.
 */
#include "escape.hpp"

#include <cerrno>
#include <unistd.h>

#include "progress.hpp"

namespace tamsel::tool {

std::string printable(std::string_view text, std::size_t room) {
  std::string shown;
  for (const char c : text) {
    if (shown.size() >= room) {
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up, as in UTF-8 names, are kept; the unsigned cast stops them from comparing
    // below 0x20.
    shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
  }
  return shown;
}

void write_error_stream(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // An error here has nowhere to be reported, so the rest is dropped.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void print_message(std::string_view text) {
  std::string line = progress_line_clearer();
  line += "tamsel: ";
  line += printable(text);
  line += '\n';
  write_error_stream(line);
}

} // namespace tamsel::tool
