// The whole-picture path the operation replaced, kept as the reference its
// bytes are checked against: decode the whole picture, turn it upright, cut
// the crop, resample it whole. Test builds only; the shipped library holds
// none of it.
#pragma once

#include <cstddef>
#include <vector>

#include "image.hpp"
#include "image_io.hpp"
#include "pixels.hpp"

namespace tamsel::internal {

// Decodes path into out as 8-bit RGBA. Returns 1, or 0 with a message and out
// left as an empty 0 x 0 picture. The file is opened once; a path that
// cannot be opened gives "cannot decode '<path>': can't fopen", a pipe,
// socket or device "... not a regular file".
int load_image(const char *path, Image &out);

// The same for path relative to the directory descriptor dir_fd (AT_FDCWD
// for the working directory); name is the text messages show.
int load_image_at(int dir_fd, const char *path, const char *name, Image &out);

// The same for a source the caller has opened: it must be a regular file or
// a directory (which decodes as an empty file); fd stays open.
int load_image_fd(int fd, const char *name, Image &out);

// The same for a source's bytes in memory.
int load_image_memory(const unsigned char *bytes, std::size_t size, const char *name, Image &out);

// Copies the rectangle (x, y, width, height), which lies inside src, into a
// new Image. On failure the result has the requested size, a null buffer and
// "out of memory for WxH crop" is in the error slot.
Image sub_image(const Image &src, int x, int y, int width, int height);

// sub_image, then src released at once; the whole of src is taken over.
Image crop_and_release(Image &src, int x, int y, int width, int height);

// Resamples the whole of src to width x height through a ResizePlan. On
// failure the result has the requested size and a null buffer, and the error
// slot holds the plan's message.
Image resize_image(const Image &src, int width, int height);

// The picture as viewed for orientation 2..8, in a new buffer; 1 or an
// unknown value gives a copy. On failure the buffer is null and "out of
// memory" is in the error slot.
Image turn_upright(const Image &src, int orientation);

// What the job's thumbnail was before the read-set pipeline: the whole
// picture decoded, turned upright (orientation 1..8), the region cut out
// and resampled. rule salient takes width x height; centred takes width
// and the ratio num:den. Returns 1 with thumbnail filled, or 0 with the
// message.
int reference_thumbnail(const unsigned char *bytes, std::size_t size, int orientation, bool salient,
                        int num, int den, int width, int height, Image &thumbnail);

} // namespace tamsel::internal
