#include "image_io.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "decode/plausible.hpp"
#include "error.hpp"
#include "heap.hpp"
#include "output_file.hpp"
#include "source_file.hpp"
#include "stb_image.h"
#include "stb_image_write.h"

namespace tamsel::internal {

void release_pixels(unsigned char *rgba) noexcept { stbi_image_free(rgba); }

namespace {

// The decoder reads a file through stdio; these callbacks give it the same
// view of bytes in memory, end-of-file flag included, so that a truncated or
// malformed file decodes exactly as it did from the file (the decoder's own
// memory reader handles a short final read differently).
struct MemoryReader {
  const unsigned char *bytes;
  std::size_t size;
  std::size_t position;
  bool at_end;
};

// As fread: copies what is left, up to size; a short read sets the flag.
int memory_read(void *user, char *data, int size) {
  auto &reader = *static_cast<MemoryReader *>(user);
  const std::size_t wanted = size > 0 ? static_cast<std::size_t>(size) : 0;
  const std::size_t left = reader.position < reader.size ? reader.size - reader.position : 0;
  const std::size_t count = std::min(wanted, left);
  if (count > 0) {
    std::memcpy(data, reader.bytes + reader.position, count);
  }
  reader.position += count;
  if (count < wanted) {
    reader.at_end = true;
  }
  return static_cast<int>(count);
}

// As the decoder's fseek forward followed by a probing fgetc: the seek
// clears the flag, and the probe sets it again when nothing is left.
void memory_skip(void *user, int n) {
  auto &reader = *static_cast<MemoryReader *>(user);
  const std::size_t left = reader.position < reader.size ? reader.size - reader.position : 0;
  // The decoder only ever skips forward; past the end every read is empty.
  if (n > 0) {
    reader.position += std::min(static_cast<std::size_t>(n), left + 1);
  }
  reader.at_end = reader.position >= reader.size;
}

int memory_eof(void *user) { return static_cast<MemoryReader *>(user)->at_end ? 1 : 0; }

constexpr stbi_io_callbacks kMemoryCallbacks = {memory_read, memory_skip, memory_eof};

int decode_failed(const char *name, const char *reason) {
  set_err("cannot decode '%s': %s", name, reason);
  return 0;
}

} // namespace

int load_image_memory(const unsigned char *bytes, std::size_t size, const char *name, Image &out) {
  out = Image{};
  // Refuse an oversized picture from its header, before the decoder
  // allocates and decodes gigabytes for it.
  int declared_w = 0;
  int declared_h = 0;
  int declared_channels = 0;
  MemoryReader probe{bytes, size, 0, false};
  if (stbi_info_from_callbacks(&kMemoryCallbacks, &probe, &declared_w, &declared_h,
                               &declared_channels) != 0) {
    // A top-down BMP declares its height as a negative number.
    const std::int64_t declared_rows = declared_h < 0 ? -std::int64_t{declared_h} : declared_h;
    const int shown_rows = static_cast<int>(std::min<std::int64_t>(declared_rows, INT_MAX));
    if (declared_w > kMaxSourceSide || declared_rows > kMaxSourceSide) {
      set_err("image too large: %dx%d", declared_w, shown_rows);
      return 0;
    }
    // A header of a few bytes must not buy a picture of gigabytes.
    if (too_large_for_file(bytes, size, declared_w, declared_rows)) {
      set_err("image too large for its file: %dx%d in %lld bytes", declared_w, shown_rows,
              static_cast<long long>(size));
      return 0;
    }
  }

  int w = 0;
  int h = 0;
  int channels = 0;
  MemoryReader reader{bytes, size, 0, false};
  unsigned char *pixels =
      stbi_load_from_callbacks(&kMemoryCallbacks, &reader, &w, &h, &channels, 4);
  if (pixels == nullptr) {
    const char *reason = stbi_failure_reason();
    return decode_failed(name, reason != nullptr ? reason : "unknown error");
  }
  // Some loaders (BMP among them) hand back a buffer for a picture that
  // declares no rows or no columns; there is nothing to make a thumbnail of.
  if (w <= 0 || h <= 0) {
    stbi_image_free(pixels);
    return decode_failed(name, "0-pixel image");
  }
  if (w > kMaxSourceSide || h > kMaxSourceSide) {
    stbi_image_free(pixels);
    set_err("image too large: %dx%d", w, h);
    return 0;
  }
  out = Image{w, h, pixels};
  return 1;
}

int load_image_fd(int fd, const char *name, Image &out) {
  out = Image{};
  // Pipes and devices would block or never end; only what fstat on this
  // descriptor calls a regular file (or a directory, which reads as empty)
  // is read.
  if (source_kind(fd) == SourceKind::other) {
    return decode_failed(name, "not a regular file");
  }
  SourceBytes bytes;
  if (!bytes.read_all(fd)) {
    return decode_failed(name, "outofmem");
  }
  return load_image_memory(bytes.data(), bytes.size(), name, out);
}

int source_open_failed(const char *name) { return decode_failed(name, "can't fopen"); }

int load_image_at(int dir_fd, const char *path, const char *name, Image &out) {
  out = Image{};
  const int fd = open_source(dir_fd, path);
  if (fd < 0) {
    return source_open_failed(name);
  }
  const int loaded = load_image_fd(fd, name, out);
  ::close(fd);
  return loaded;
}

int load_image(const char *path, Image &out) { return load_image_at(AT_FDCWD, path, path, out); }

OutputFormat output_format(const char *path) noexcept {
  const char *dot = std::strrchr(path, '.');
  if (dot == nullptr) {
    return OutputFormat::png;
  }
  const char *extension = dot + 1;
  if (strcasecmp(extension, "jpg") == 0 || strcasecmp(extension, "jpeg") == 0) {
    return OutputFormat::jpeg;
  }
  if (strcasecmp(extension, "bmp") == 0) {
    return OutputFormat::bmp;
  }
  return OutputFormat::png;
}

namespace {

// Four pixels at a time in 16-bit lanes. The numerator
// (255 - A) * 255 + C * A + 127 never exceeds 65152, so it fits a lane, and
// for every such n, n / 255 equals (n * 0x8081) >> 23: the high half of the
// product shifted by 7, exactly the quotient of the scalar formula.
void flatten_four(const unsigned char *rgba, unsigned char *rgb) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  const __m128i half = _mm_set1_epi16(127);
  const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(0x8081));
  const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba));
  auto blend = [&](__m128i two) {
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(two, 0xFF), 0xFF);
    const __m128i white = _mm_mullo_epi16(_mm_sub_epi16(full, alpha), full);
    const __m128i n = _mm_add_epi16(_mm_add_epi16(white, _mm_mullo_epi16(two, alpha)), half);
    return _mm_srli_epi16(_mm_mulhi_epu16(n, reciprocal), 7);
  };
  alignas(16) unsigned char out[16];
  _mm_store_si128(
      reinterpret_cast<__m128i *>(out),
      _mm_packus_epi16(blend(_mm_unpacklo_epi8(four, zero)), blend(_mm_unpackhi_epi8(four, zero))));
  for (std::ptrdiff_t i = 0; i < 4; ++i) {
    std::memcpy(rgb + i * 3, out + i * 4, 3);
  }
}

} // namespace

void flatten_onto_white(const unsigned char *rgba, unsigned char *rgb,
                        std::int64_t pixels) noexcept {
  std::int64_t i = 0;
  for (; i + 4 <= pixels; i += 4, rgba += 16, rgb += 12) {
    flatten_four(rgba, rgb);
  }
  for (; i < pixels; ++i, rgba += 4, rgb += 3) {
    const unsigned alpha = rgba[3];
    const unsigned white_part = (255 - alpha) * 255 + 127;
    for (int c = 0; c < 3; ++c) {
      rgb[c] = static_cast<unsigned char>((white_part + rgba[c] * alpha) / 255);
    }
  }
}

namespace {

struct SinkState {
  ByteSink sink;
  void *context;
  bool failed;
};

void write_to_sink(void *context, void *data, int size) {
  auto &state = *static_cast<SinkState *>(context);
  if (!state.failed && size > 0) {
    state.failed = !state.sink(state.context, data, static_cast<std::size_t>(size));
  }
}

bool write_to_file(void *context, const void *data, std::size_t size) {
  static_cast<OutputFile *>(context)->write(data, size);
  return true;
}

// Paths up to PATH_MAX; a longer directory part cannot be opened anyway.
constexpr std::size_t kDirectoryPathCapacity = 4096;

int encode_failed(const char *path) {
  set_err("cannot encode '%s' (check the extension)", path);
  return 0;
}

} // namespace

int encode_image(const Image &img, OutputFormat format, ByteSink sink, void *context) {
  SinkState state{sink, context, false};
  if (format == OutputFormat::png) {
    return stbi_write_png_to_func(write_to_sink, &state, img.width(), img.height(), 4, img.pixels(),
                                  0) != 0 &&
                   !state.failed
               ? 1
               : 0;
  }
  const std::int64_t pixels = std::int64_t{img.width()} * img.height();
  auto *rgb = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(pixels > 0 ? pixels * 3 : 1)));
  if (rgb == nullptr) {
    set_err("out of memory");
    return -1;
  }
  if (pixels > 0) {
    flatten_onto_white(img.pixels(), rgb, pixels);
  }
  const bool ok =
      (format == OutputFormat::bmp
           ? stbi_write_bmp_to_func(write_to_sink, &state, img.width(), img.height(), 3, rgb) != 0
           : stbi_write_jpg_to_func(write_to_sink, &state, img.width(), img.height(), 3, rgb, 90) !=
                 0) &&
      !state.failed;
  heap_free(rgb);
  return ok ? 1 : 0;
}

int save_image_at_as(int dir_fd, const char *name, const char *path, const Image &img,
                     OutputFormat format) {
  OutputFile file;
  if (!file.open(dir_fd, name)) {
    return encode_failed(path);
  }
  const int encoded = encode_image(img, format, write_to_file, &file);
  if (encoded < 0) {
    return 0;
  }
  return encoded == 1 && file.commit() ? 1 : encode_failed(path);
}

int save_image_at(int dir_fd, const char *name, const char *path, const Image &img) {
  return save_image_at_as(dir_fd, name, path, img, output_format(path));
}

int save_image(const char *path, const Image &img) {
  return save_image_as(path, img, output_format(path));
}

int save_image_as(const char *path, const Image &img, OutputFormat format) {
  // The directory is opened once, so the file lands where it was looked
  // at even if the path's directories are renamed meanwhile.
  const char *slash = std::strrchr(path, '/');
  const char *name = slash == nullptr ? path : slash + 1;
  char directory[kDirectoryPathCapacity];
  const std::size_t directory_length =
      slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
  if (directory_length >= sizeof directory) {
    return encode_failed(path);
  }
  if (slash == nullptr) {
    std::memcpy(directory, ".", 2);
  } else if (directory_length == 0) {
    std::memcpy(directory, "/", 2);
  } else {
    std::memcpy(directory, path, directory_length);
    directory[directory_length] = '\0';
  }
  const int dir_fd = ::open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return encode_failed(path);
  }
  const int saved = save_image_at_as(dir_fd, name, path, img, format);
  ::close(dir_fd);
  return saved;
}

} // namespace tamsel::internal
