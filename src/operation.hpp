// The one operation behind every thumbnail: the exported functions, the
// batch and the command-line tool all describe a job and run it here.
//
// Probe, plan, region decode, resample, encode: the region is chosen on the
// picture as viewed, only the pixels the resampler reads are decoded where a
// fast path can, and a picture stored turned or mirrored is turned in its
// read set alone.
#pragma once

#include <fcntl.h>

#include <cstddef>

#include "image_io.hpp"
#include "operations.hpp"

namespace tamsel::internal {

// Orientation of a job: 1..8 as the EXIF tag numbers them (1: as stored), or
// this value to take the tag from the source's own bytes (JPEG APP1 Exif,
// PNG eXIf; 1 where there is none).
inline constexpr int kOrientationFromTag = 0;

// Where the source comes from; name is what messages show. Exactly one of:
// bytes (size bytes in memory); fd >= 0 (a descriptor the caller opened,
// which must be a regular file or a directory and stays open); path, opened
// once relative to dir_fd.
struct JobSource {
  const char *name = nullptr;
  int dir_fd = AT_FDCWD;
  const char *path = nullptr;
  int fd = -1;
  const unsigned char *bytes = nullptr;
  std::size_t size = 0;
};

// Where the thumbnail goes; path is what messages show and, unless a format
// is given, its extension names the format. fd >= 0: written to that
// descriptor (standard output, a pipe), which stays open; else dir_fd >= 0:
// name (one component) in that directory, which may be an O_PATH descriptor;
// else path itself, replaced only once the new file is complete. keep: a
// name or path is given its file only while nothing has it, and what is
// there (found there before, or appeared meanwhile) is left as it is.
struct JobDestination {
  const char *path = nullptr;
  int dir_fd = -1;
  const char *name = nullptr;
  int fd = -1;
  bool keep = false;
};

enum class RegionRule {
  centred,  // the largest centred rectangle of ratio num:den
  salient,  // the window with the most edge detail (the smart thumbnail)
  whole,    // the whole picture, scaled to fit inside width x height (a side
            // of 0 bounds nothing), aspect kept
  detailed, // the largest window of ratio width:height, placed where the
            // edge detail is highest, never stretched
};

struct Job {
  JobSource source;
  int orientation = 1;
  RegionRule rule = RegionRule::centred;
  int num = 1; // centred: the ratio, width part and height part, each >= 1
  int den = 1;
  int width = 0;          // the thumbnail, each side in 1..kMaxThumbnailSide (whole:
  int height = 0;         // the box, one side possibly 0)
  bool enlarge = false;   // whole: a picture smaller than the box is enlarged
  bool antialias = false; // the kernel widened by the reduction factor
                          // (resize_antialiased) instead of the exact one
  bool format_given = false;
  OutputFormat format = OutputFormat::png;
  int quality = kJpegQuality; // JPEG, 1..100
  JobDestination destination;
};

// The height of a thumbnail size wide in the ratio num:den (rounded to
// nearest, halves up; at least 1).
int ratio_height(int size, int num, int den) noexcept;

// The size of a picture_w x picture_h picture scaled to fit inside box_w x
// box_h (a side of 0 bounds nothing; not both): the bounding side exactly,
// the other rounded as ratio_height rounds, at least 1; the picture's own
// size when it already fits and enlarge is false. Returns 1, or 0 with a
// message when a side would exceed kMaxThumbnailSide.
int fit_size(int picture_w, int picture_h, int box_w, int box_h, bool enlarge, int &width,
             int &height);

// Runs the job. Returns 1 with the error slot emptied, kNameTaken (writing no
// message) when a kept destination's name was taken, or 0 with the message of
// the stage that failed.
int run_operation(const Job &job) noexcept;

} // namespace tamsel::internal
