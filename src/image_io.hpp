// Decoding and encoding: the only code that reads or writes image files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode.hpp"
#include "image.hpp"
#include "source_file.hpp"

namespace tamsel::internal {

// Writes the message of a source that could not be opened; returns 0.
int source_open_failed(const char *name);

// Reads the source at path relative to dir_fd (AT_FDCWD for the working
// directory) whole into bytes, through one descriptor; name is the text
// messages show. Returns 1, or 0 with "cannot decode '<name>': <reason>" for a
// source that cannot be opened or read ("can't fopen", "not a regular file", "outofmem").
int read_source_at(int dir_fd, const char *path, const char *name, SourceBytes &bytes);

// The same for a source the caller has opened; fd stays open.
int read_source_fd(int fd, const char *name, SourceBytes &bytes);

enum class OutputFormat { png, jpeg, bmp, webp, tga };

// The JPEG and WebP quality (1..100) the library writes at.
inline constexpr int kJpegQuality = 90;

// The format named by the text after the last '.' of the whole path: jpg and
// jpeg, bmp, tga, webp (which a build without libwebp refuses to encode); PNG
// for any other.
OutputFormat output_format(const char *path) noexcept;

// Flattens pixels onto white: three bytes (red, green, blue) per pixel into rgb.
void flatten_onto_white(const unsigned char *rgba, unsigned char *rgb,
                        std::int64_t pixels) noexcept;

// Writes img to path in the format its extension names, replacing any file
// there only once the new one is complete. Returns 1, or 0 with a message.
// The directory part of path is opened once and the file written relative to
// it (see output_file.hpp for what becomes of the name).
int save_image(const char *path, const Image &img);

// The same for name (one path component) in the directory dir_fd, which may
// be an O_PATH descriptor; path is the text messages show and whose extension
// names the format. What is at the name is replaced, never written through
// (OutputFile::open_replacing): the directory is one the caller holds, whose
// names are decided when the file is opened.
int save_image_at(int dir_fd, const char *name, const char *path, const Image &img);

// save_image and save_image_at with the format given rather than taken from
// the extension.
// quality (1..100) applies to JPEG.
int save_image_as(const char *path, const Image &img, OutputFormat format,
                  int quality = kJpegQuality);
int save_image_at_as(int dir_fd, const char *name, const char *path, const Image &img,
                     OutputFormat format, int quality = kJpegQuality);

// What save_new_image_as returns when the name was taken, by a file or a link
// that appeared while the picture was made included; no message is written
// and nothing at the name changed.
inline constexpr int kNameTaken = 2;

// save_image_as and save_image_at_as that never replace anything
// (OutputFile::open_new). Return 1, kNameTaken, or 0 with a message.
int save_new_image_as(const char *path, const Image &img, OutputFormat format,
                      int quality = kJpegQuality);
int save_new_image_at_as(int dir_fd, const char *name, const char *path, const Image &img,
                         OutputFormat format, int quality = kJpegQuality);

// Writes img in format to the descriptor fd (standard output, a pipe, a
// file the caller opened), which stays open, through a buffer. Returns 1, or
// 0 with "out of memory" or "cannot write the thumbnail to <shown>: <the
// system's reason>".
int save_image_fd(int fd, const char *shown, const Image &img, OutputFormat format,
                  int quality = kJpegQuality);

// Receives the encoded bytes in order; returns false to stop the encoding.
using ByteSink = bool (*)(void *context, const void *data, std::size_t size);

// Encodes img exactly as save_image would write it and hands the bytes to
// sink. Returns 1; -1 with "out of memory" when the flattening buffer cannot
// be allocated, or with "cannot encode '<destination>': <why>" when the
// WebP encoder's library cannot be loaded; 0, writing no message, when the
// encoder or the sink fails.
int encode_image(const Image &img, OutputFormat format, ByteSink sink, void *context,
                 int quality = kJpegQuality, const char *destination = nullptr);

} // namespace tamsel::internal
