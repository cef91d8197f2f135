/*
 * Turns a source path and an output pattern into a destination path, and decides which extensions
 * and format names are accepted. The source is split at its last '/', the pattern is expanded from
 * the two parts, and a relative result goes back under the source's directory. Expansion itself
 * refuses nothing: callers ask separately whether a stem is usable and whether two destinations
 * coincide.
 */
#include "output_name.hpp"

#include <climits>
#include <cstdlib>
#include <strings.h>

namespace tamsel::tool {
namespace {

// The lengths are compared first because a view need not end in a null byte; strncasecmp then
// stays within both texts.
bool same_letters(std::string_view a, const char *b) {
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The last component of the directory a source lies in (directory is the
// source's path up to its last '/', empty for the working directory).
std::string directory_name(std::string_view directory) {
  char resolved[PATH_MAX];
  const std::string path = directory.empty() ? std::string(".") : std::string(directory);
  std::string_view whole = path;
  // Resolving first gives "." or "a/.." the name of a real directory. The root yields an empty
  // name.
  if (realpath(path.c_str(), resolved) != nullptr) {
    whole = resolved;
    const std::size_t slash = whole.rfind('/');
    return std::string(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
  }
  // Without a real path the spelling decides: "a/b/" loses its slash and gives "b".
  while (!whole.empty() && whole.back() == '/') {
    whole.remove_suffix(1);
  }
  const std::size_t slash = whole.rfind('/');
  return std::string(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
}

} // namespace

bool names_supported_format(std::string_view path) {
  // The search covers the whole path, so "out.d/cat" has the extension "d/cat" and is not
  // accepted.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  const std::string_view extension = path.substr(dot + 1);
  return same_letters(extension, "png") || same_letters(extension, "jpg") ||
         same_letters(extension, "jpeg") || same_letters(extension, "bmp") ||
         same_letters(extension, "tga") || same_letters(extension, "webp");
}

// Letter case matters here, unlike in names_supported_format: "PNG" gives nullopt.
std::optional<internal::OutputFormat> format_named(std::string_view name) {
  if (name == "png") {
    return internal::OutputFormat::png;
  }
  if (name == "jpg" || name == "jpeg") {
    return internal::OutputFormat::jpeg;
  }
  if (name == "bmp") {
    return internal::OutputFormat::bmp;
  }
  if (name == "tga") {
    return internal::OutputFormat::tga;
  }
  if (name == "webp") {
    return internal::OutputFormat::webp;
  }
  return std::nullopt;
}

namespace {

std::string_view stem_of(std::string_view source) {
  const std::size_t slash = source.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? source : source.substr(slash + 1);
  const std::size_t dot = stem.rfind('.');
  // A leading dot starts no extension: ".png" stays whole, while "a.tar.gz" gives "a.tar".
  if (dot != std::string_view::npos && dot > 0) {
    stem = stem.substr(0, dot);
  }
  return stem;
}

std::string full_pattern_of(std::string_view pattern) {
  std::string full_pattern(pattern);
  if (!full_pattern.empty() && full_pattern.back() == '/') {
    full_pattern += "%s.png";
  }
  return full_pattern;
}

} // namespace

std::string destination_for(std::string_view pattern, std::string_view source) {
  const std::size_t slash = source.rfind('/');
  const std::string_view directory =
      slash == std::string_view::npos ? std::string_view() : source.substr(0, slash + 1);
  const std::string_view stem = stem_of(source);
  std::string expanded;
  const std::string full_pattern = full_pattern_of(pattern);
  for (std::size_t at = 0; at < full_pattern.size(); ++at) {
    // Only the pattern is scanned, so a "%d" inside an inserted stem stays as text. A lone '%' at
    // the end is copied too.
    if (full_pattern.compare(at, 2, "%s") == 0) {
      expanded += stem;
      ++at;
    } else if (full_pattern.compare(at, 2, "%d") == 0) {
      expanded += directory_name(directory);
      ++at;
    } else {
      expanded += full_pattern[at];
    }
  }
  if (!expanded.empty() && expanded.front() == '/') {
    return expanded;
  }
  // The directory still ends in '/': "in/cat.jpg" with "small/%s.png" gives "in/small/cat.png".
  return std::string(directory) + expanded;
}

std::string stem_problem(std::string_view pattern, std::string_view source) {
  // The completed pattern is searched, so "out/" counts as having a "%s".
  if (full_pattern_of(pattern).find("%s") == std::string::npos) {
    return "";
  }
  const std::string_view stem = stem_of(source);
  if (stem == "." || stem == ".." || stem.find('/') != std::string_view::npos) {
    return "its stem '" + std::string(stem) + "' cannot name a file in the pattern's '%s'";
  }
  return "";
}

std::string destination_key(const std::string &destination) {
  const std::size_t slash = destination.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : destination.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  char resolved[PATH_MAX];
  // Only the directory is resolved, since the file itself may not exist yet. If that fails, the
  // spelling serves as the key.
  if (realpath(directory.c_str(), resolved) == nullptr) {
    return destination;
  }
  return std::string(resolved) + "/" + name;
}

} // namespace tamsel::tool
