// Output names: which extensions the library encodes, the output pattern of
// the list form, and the names of --format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "image_io.hpp"

namespace tamsel::tool {

// True when the text after the last '.' of path names a format the library
// writes (png, jpg, jpeg, bmp in any letter case). Any other name would be
// written as PNG without a word.
bool names_supported_format(std::string_view path);

// The format that --format names: png, jpg, jpeg or bmp.
std::optional<internal::OutputFormat> format_named(std::string_view name);

// The destination of source under pattern: every "%s" becomes the source's
// stem (its file name without the last extension), every "%d" the name of
// the directory it lies in (its last component); a pattern ending in '/'
// is a directory and gets "%s.png"; a relative result is taken relative to
// the source's directory, an absolute one as it is.
std::string destination_for(std::string_view pattern, std::string_view source);

// Why the stem of source cannot stand for "%s" in pattern: a stem "." or
// ".." (of sources named "..png", "...png") would make the destination a
// directory or climb out of the one meant, and one with a '/' would lead
// into another. Empty when it can, or when pattern has no "%s".
std::string stem_problem(std::string_view pattern, std::string_view source);

// A key under which two spellings of one destination compare equal when its
// directory exists (the directory's real path, then the file name).
std::string destination_key(const std::string &destination);

} // namespace tamsel::tool
