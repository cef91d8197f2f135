/*
 * Reads whole source files into memory and encodes pictures to a file or a descriptor. The path
 * and directory saves end in save_into, which opens an OutputFile by policy, lets encode_image
 * push bytes through a ByteSink, and commits only after a full encode. save_image_fd uses the same
 * encoder but sends its bytes through a DescriptorWriter, whose last buffer must be flushed
 * explicitly. The results of encode_image steer the messages: at -1 the text is already set, at 0
 * the caller writes it.
 */
#include "image_io.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "decode/decode.hpp"
#include "encode/encoders.hpp"
#include "error.hpp"
#include "heap.hpp"
#include "output_file.hpp"
#include "source_file.hpp"
#include "stb_image_write.h"

namespace tamsel::internal {

namespace {

// Returns 0, the failure result of the read functions, so a caller can set the message and return
// in one statement.
int decode_failed(const char *name, const char *reason) {
  set_err("cannot decode '%s': %s", name, reason);
  return 0;
}

} // namespace

int read_source_fd(int fd, const char *name, SourceBytes &bytes) {
  bytes.reset();
  // Pipes and devices would block or never end; only what fstat on this
  // descriptor calls a regular file (or a directory, which reads as empty)
  // is read.
  if (source_kind(fd) == SourceKind::other) {
    return decode_failed(name, "not a regular file");
  }
  if (!bytes.read_all(fd)) {
    return decode_failed(name, "outofmem");
  }
  return 1;
}

int source_open_failed(const char *name) { return decode_failed(name, "can't fopen"); }

int read_source_at(int dir_fd, const char *path, const char *name, SourceBytes &bytes) {
  // Emptied before the open, because a failed open returns without reaching the reset in
  // read_source_fd.
  bytes.reset();
  const int fd = open_source(dir_fd, path);
  if (fd < 0) {
    return source_open_failed(name);
  }
  // read_source_fd leaves the descriptor open, so it is closed here whatever the result.
  const int read = read_source_fd(fd, name, bytes);
  ::close(fd);
  return read;
}

OutputFormat output_format(const char *path) noexcept {
  // The search covers directories too: "out.jpg/pic" gives "jpg/pic", which matches no extension
  // and falls to PNG. Case is ignored, so "A.JPG" is JPEG.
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
  if (strcasecmp(extension, "tga") == 0) {
    return OutputFormat::tga;
  }
  if (strcasecmp(extension, "webp") == 0) {
    return OutputFormat::webp;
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
  // 0x8081 is above the largest short; the cast keeps its bits, and _mm_mulhi_epu16 reads them as
  // unsigned.
  const __m128i reciprocal = _mm_set1_epi16(static_cast<short>(0x8081));
  const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba));
  auto blend = [&](__m128i two) {
    // Copies lane 3 of each half, a pixel's alpha, over all four lanes of that pixel.
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(two, 0xFF), 0xFF);
    const __m128i white = _mm_mullo_epi16(_mm_sub_epi16(full, alpha), full);
    // For C = 200 and A = 128: 127 * 255 + 200 * 128 + 127 = 58112. The high half of its product
    // with 0x8081 is 29170, and shifted right by 7 that gives 227, the same as 58112 / 255.
    const __m128i n = _mm_add_epi16(_mm_add_epi16(white, _mm_mullo_epi16(two, alpha)), half);
    return _mm_srli_epi16(_mm_mulhi_epu16(n, reciprocal), 7);
  };
  // The fourth byte of each pixel is computed too but dropped by the 3-byte copies. Storing all 16
  // bytes straight into rgb would run 4 past the 12 that this group owns.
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
  // Whole groups of four go through the vector code and the last 0 to 3 pixels through the scalar
  // loop; 10 pixels make two groups and two single pixels. Both give identical bytes, so the split
  // never shows in the picture.
  for (; i + 4 <= pixels; i += 4, rgba += 16, rgb += 12) {
    flatten_four(rgba, rgb);
  }
  for (; i < pixels; ++i, rgba += 4, rgb += 3) {
    const unsigned alpha = rgba[3];
    // The 127 rounds the division to nearest. Alpha 0 gives (65025 + 127) / 255 = 255, pure white,
    // and alpha 255 gives the colour back unchanged.
    const unsigned white_part = (255 - alpha) * 255 + 127;
    for (int c = 0; c < 3; ++c) {
      rgb[c] = static_cast<unsigned char>((white_part + rgba[c] * alpha) / 255);
    }
  }
}

// stb's callback returns nothing, so a refusal by the sink is remembered in failed. Later pieces
// are then dropped, and encode_image must check the flag besides stb's own result.
void write_to_stb_sink(void *context, void *data, int size) {
  auto &state = *static_cast<StbSink *>(context);
  if (!state.failed && size > 0) {
    state.failed = !state.sink(state.context, data, static_cast<std::size_t>(size));
  }
}

namespace {

// Always lets the encoder go on; save_into learns the outcome from commit().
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

// TGA and WebP encoders take the sink directly, while the stb formats go through StbSink. PNG
// keeps its alpha; BMP and JPEG are first flattened into a temporary three-byte buffer. Only JPEG
// and WebP use quality.
int encode_image(const Image &img, OutputFormat format, ByteSink sink, void *context, int quality,
                 [[maybe_unused]] const char *destination) {
  if (format == OutputFormat::tga) {
    return encode_tga(img, sink, context);
  }
  if (format == OutputFormat::webp) {
#if TAMSEL_WITH_WEBP
    return encode_webp(img, sink, context, quality, destination);
#else
    return 0; // a build without libwebp writes no WebP, nor PNG under its name
#endif
  }
  StbSink state{sink, context, false};
  if (format == OutputFormat::png) {
    // A stride of 0 tells stb that the rows are packed, which matches the layout of Image.
    return stbi_write_png_to_func(write_to_stb_sink, &state, img.width(), img.height(), 4,
                                  img.pixels(), 0) != 0 &&
                   !state.failed
               ? 1
               : 0;
  }
  const std::int64_t pixels = std::int64_t{img.width()} * img.height();
  // The size is formed in 64 bits, since width * height * 3 can exceed an int. An empty picture
  // still gets one byte, so that null can only mean a failed allocation.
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
      (format == OutputFormat::bmp ? stbi_write_bmp_to_func(write_to_stb_sink, &state, img.width(),
                                                            img.height(), 3, rgb) != 0
                                   : stbi_write_jpg_to_func(write_to_stb_sink, &state, img.width(),
                                                            img.height(), 3, rgb, quality) != 0) &&
      !state.failed;
  heap_free(rgb);
  return ok ? 1 : 0;
}

namespace {

// Picks how save_into opens the name: follow uses OutputFile::open, replace uses open_replacing,
// and keep uses open_new, which never replaces anything.
enum class SavePolicy { follow, replace, keep };

int save_into(int dir_fd, const char *name, const char *path, const Image &img, OutputFormat format,
              SavePolicy policy, int quality) {
  OutputFile file;
  const bool opened = policy == SavePolicy::follow    ? file.open(dir_fd, name)
                      : policy == SavePolicy::replace ? file.open_replacing(dir_fd, name)
                                                      : file.open_new(dir_fd, name);
  if (!opened) {
    return file.name_taken() ? kNameTaken : encode_failed(path);
  }
  // A negative result has already set its message, so save_into returns 0 without overwriting it
  // with the general one.
  const int encoded = encode_image(img, format, write_to_file, &file, quality, path);
  if (encoded < 0) {
    return 0;
  }
  if (encoded == 1 && file.commit()) {
    return 1;
  }
  // The name is checked again because it can be taken while the picture is being encoded, after
  // the open succeeded.
  return file.name_taken() ? kNameTaken : encode_failed(path);
}

// The directory of path is opened once, so the file lands where it was
// looked at even if the path's directories are renamed meanwhile.
int save_at_path(const char *path, const Image &img, OutputFormat format, SavePolicy policy,
                 int quality) {
  // "out/a.jpg" splits into "out" and "a.jpg", "/a.jpg" into "/" and "a.jpg", and a bare "a.jpg"
  // is placed in ".".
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
  // O_PATH needs no read permission on the directory and still serves as the base for relative
  // opens.
  const int dir_fd = ::open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return encode_failed(path);
  }
  const int saved = save_into(dir_fd, name, path, img, format, policy, quality);
  ::close(dir_fd);
  return saved;
}

} // namespace

int save_image_at_as(int dir_fd, const char *name, const char *path, const Image &img,
                     OutputFormat format, int quality) {
  return save_into(dir_fd, name, path, img, format, SavePolicy::replace, quality);
}

int save_image_at(int dir_fd, const char *name, const char *path, const Image &img) {
  // The format comes from path, the text shown in messages, and not from name.
  return save_image_at_as(dir_fd, name, path, img, output_format(path));
}

int save_image(const char *path, const Image &img) {
  return save_image_as(path, img, output_format(path));
}

int save_image_as(const char *path, const Image &img, OutputFormat format, int quality) {
  return save_at_path(path, img, format, SavePolicy::follow, quality);
}

int save_new_image_as(const char *path, const Image &img, OutputFormat format, int quality) {
  return save_at_path(path, img, format, SavePolicy::keep, quality);
}

int save_new_image_at_as(int dir_fd, const char *name, const char *path, const Image &img,
                         OutputFormat format, int quality) {
  return save_into(dir_fd, name, path, img, format, SavePolicy::keep, quality);
}

namespace {

// Buffers the encoder's many small pieces, so that a descriptor costs what a
// file costs: one write per full buffer.
class DescriptorWriter {
public:
  explicit DescriptorWriter(int fd) noexcept : fd_(fd) {}

  static bool append(void *context, const void *data, std::size_t size) {
    auto &writer = *static_cast<DescriptorWriter *>(context);
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Buffered bytes must go out before a piece that does not fit, or the output would be out of
    // order. With 16000 bytes held, a piece of 500 flushes first and then starts the new buffer.
    if (writer.buffered_ + size > sizeof writer.buffer_ && !writer.flush()) {
      return false;
    }
    // The buffer is empty whenever this branch is taken, so a large piece can be written directly
    // without overtaking anything.
    if (size >= sizeof writer.buffer_) {
      return writer.write_all(bytes, size);
    }
    std::memcpy(writer.buffer_ + writer.buffered_, bytes, size);
    writer.buffered_ += size;
    return true;
  }

  bool flush() noexcept {
    const bool written = write_all(buffer_, buffered_);
    // The count is cleared even after a failed write, so those bytes are not sent again.
    buffered_ = 0;
    return written;
  }

private:
  // A write may accept only part of the bytes, so the loop goes on from where it stopped. An
  // interrupted call is retried; a result of 0 counts as failure, since looping on it might never
  // end.
  bool write_all(const unsigned char *bytes, std::size_t size) const noexcept {
    while (size > 0) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return false;
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  static constexpr std::size_t kBufferSize = 16384;
  int fd_;
  std::size_t buffered_ = 0;
  unsigned char buffer_[kBufferSize] = {};
};

} // namespace

int save_image_fd(int fd, const char *shown, const Image &img, OutputFormat format, int quality) {
  // Cleared so that the message below cannot report an error left by an earlier call.
  errno = 0;
  DescriptorWriter writer(fd);
  const int encoded = encode_image(img, format, DescriptorWriter::append, &writer, quality, shown);
  if (encoded < 0) {
    return 0;
  }
  // Nothing flushes on destruction, so without this call the end of the picture, up to a full
  // buffer, would be lost. On failure, bytes already written stay written.
  if (encoded == 0 || !writer.flush()) {
    set_err("cannot write the thumbnail to %s: %s", shown, std::strerror(errno));
    return 0;
  }
  return 1;
}

} // namespace tamsel::internal
