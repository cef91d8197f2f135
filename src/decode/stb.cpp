#include "decode/stb.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "decode/plausible.hpp"
#include "error.hpp"
#include "stb_image.h"

extern "C" void tsl_codec_clear_failure_reason(void);

namespace tamsel::internal::stb {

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

// The size a PIC file declares, when its loader will read it: the loader takes
// every file with the format's two signatures and a header that does not end
// at its last size field, while the header probe gives up on pictures above
// 2^28 pixels (and on some packet layouts), so the probe's refusal says
// nothing about what the loader will allocate.
bool pic_declared_size(const EncodedSource &source, int &width, int &height) {
  constexpr std::size_t kSizeAt = 92;
  if (source.size <= kSizeAt + 4 || std::memcmp(source.bytes, "\x53\x80\xF6\x34", 4) != 0 ||
      std::memcmp(source.bytes + 88, "PICT", 4) != 0) {
    return false;
  }
  width = source.bytes[kSizeAt] << 8 | source.bytes[kSizeAt + 1];
  height = source.bytes[kSizeAt + 2] << 8 | source.bytes[kSizeAt + 3];
  return true;
}

int decode_failed(const char *name, const char *reason) {
  set_err("cannot decode '%s': %s", name, reason);
  return 0;
}

} // namespace

HeaderSize probe(const EncodedSource &source, int &width, int &height) {
  int declared_w = 0;
  int declared_h = 0;
  int declared_channels = 0;
  MemoryReader reader{source.bytes, source.size, 0, false};
  tsl_codec_clear_failure_reason();
  if (stbi_info_from_callbacks(&kMemoryCallbacks, &reader, &declared_w, &declared_h,
                               &declared_channels) == 0 &&
      !pic_declared_size(source, declared_w, declared_h)) {
    return HeaderSize::unknown;
  }
  // A top-down BMP declares its height as a negative number.
  const std::int64_t declared_rows = declared_h < 0 ? -std::int64_t{declared_h} : declared_h;
  const int shown_rows = static_cast<int>(std::min<std::int64_t>(declared_rows, INT_MAX));
  if (declared_w > kMaxSourceSide || declared_rows > kMaxSourceSide) {
    set_err("image too large: %dx%d", declared_w, shown_rows);
    return HeaderSize::refused;
  }
  // A header of a few bytes must not buy a picture of gigabytes.
  if (too_large_for_file(source.bytes, source.size, declared_w, declared_rows)) {
    set_err("image too large for its file: %dx%d in %lld bytes", declared_w, shown_rows,
            static_cast<long long>(source.size));
    return HeaderSize::refused;
  }
  if (declared_w <= 0 || declared_h == 0) {
    return HeaderSize::unknown;
  }
  // The decoder gives a top-down BMP with its rows counted as positive.
  width = declared_w;
  height = shown_rows;
  return HeaderSize::known;
}

int decode(const EncodedSource &source, Image &out) {
  out = Image{};
  int w = 0;
  int h = 0;
  int channels = 0;
  MemoryReader reader{source.bytes, source.size, 0, false};
  tsl_codec_clear_failure_reason();
  unsigned char *pixels =
      stbi_load_from_callbacks(&kMemoryCallbacks, &reader, &w, &h, &channels, 4);
  if (pixels == nullptr) {
    // The GIF loader empties the reason once it has read the signature.
    const char *reason = stbi_failure_reason();
    return decode_failed(source.name,
                         reason != nullptr && *reason != '\0' ? reason : "unknown error");
  }
  // Some loaders (BMP among them) hand back a buffer for a picture that
  // declares no rows or no columns; there is nothing to make a thumbnail of.
  if (w <= 0 || h <= 0) {
    stbi_image_free(pixels);
    return decode_failed(source.name, "0-pixel image");
  }
  if (w > kMaxSourceSide || h > kMaxSourceSide) {
    stbi_image_free(pixels);
    set_err("image too large: %dx%d", w, h);
    return 0;
  }
  // stb allocates through the heap module (codec_impl.c maps STBI_MALLOC to
  // it), so the Image may own and release its buffer like any other.
  out = Image{w, h, pixels};
  return 1;
}

} // namespace tamsel::internal::stb
