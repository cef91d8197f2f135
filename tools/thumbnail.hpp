// One thumbnail as the tool makes it: the library's one operation, given the
// orientation (the picture's EXIF tag unless rotation is off), the format and
// the destination (a path, a name in a held directory, standard output).
#pragma once

#include <string>

#include "image_io.hpp"

namespace tamsel::tool {

enum class Shape { square, aspect, smart, fit, crop };

struct Operation {
  Shape shape = Shape::square;
  int size = 0;  // square and aspect
  int ratio = 0; // aspect: the index 0..3, unless num is set
  int num = 0;   // aspect: a ratio num:den given as such, each side 1..100
  int den = 0;
  int width = 0; // smart, crop; fit: the box, 0 for a side left open
  int height = 0;
};

struct Settings {
  bool rotate = true;
  bool format_given = false;
  internal::OutputFormat format = internal::OutputFormat::png;
  bool no_clobber = false;
  bool antialias = false; // the widened kernel instead of the library's
  bool enlarge = false;   // fit: a picture smaller than the box grows
  int quality = internal::kJpegQuality;
};

// Where a picture is read from, and how messages name it (a spooled
// standard input is read from a file but named "-"). fd, when not -1, is the
// source already opened by the caller (the batch's), read instead of path.
struct Source {
  const char *path;
  const char *shown;
  int fd = -1;
};

// Where a thumbnail goes: path ("-" for standard output), or, when dir_fd is
// not -1, name in the directory dir_fd that the caller holds (the batch's
// output directory), path then naming it in messages.
struct Target {
  const char *path;
  int dir_fd = -1;
  const char *name = nullptr;
};

enum class Made { converted, failed, kept };

// On failure message holds the library's message for the file, followed by
// the cause of a failed write. With settings.no_clobber the destination is
// given its name only while nothing has it (kept: it existed before, or
// appeared while the thumbnail was made, and is left as it is).
Made make_thumbnail(const Operation &operation, const Source &source, const Target &target,
                    const Settings &settings, std::string &message);

// The thumbnail's size in pixels for the operation (aspect: the height the
// library derives from the ratio; fit, whose size depends on the picture:
// the box, an open side as long as the other).
void thumbnail_size(const Operation &operation, int &width, int &height);

} // namespace tamsel::tool
