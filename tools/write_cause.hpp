// Why a destination could not be written, as far as the tool can see it
// after the fact: the library names the file, this names the cause.
#pragma once

#include <cstdint>
#include <string>

namespace tamsel::tool {

// "directory 'D' does not exist", "'D' is not a directory", "'F' is a
// directory", "read-only file system", "directory 'D' is not writable",
// "no space left on the device"; empty when none of these holds.
// saved_errno is errno right after the failed call; needed_bytes bounds what
// the file would have taken (free space below it counts as full).
std::string write_failure_cause(const char *destination, int saved_errno,
                                std::int64_t needed_bytes);

// Why a source could not be opened, as far as the tool can see: the
// system's words ("no such file or directory", "permission denied"), or
// "it is a directory"; empty when it opens as a file. saved_errno is errno
// right after the failed call.
std::string read_failure_cause(const char *source, int saved_errno);

} // namespace tamsel::tool
