/*
 * Supplies what the tests feed in and read back: temporary folders, RGBA pixel buffers, encoded
 * files, decoded pictures and captured output. The image writers build the whole file in memory
 * and pass it to write_file, throwing when a fixture cannot be made. Decoding goes the other way:
 * read_file loads the bytes, signature picks the decoder, and failure comes back as an empty
 * Picture for the test to judge.
 */
#include "support.hpp"

#include <cstring>

#include <webp/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

#include "heap.hpp"

#include "stb_image.h"
#include "stb_image_write.h"

namespace tamsel::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsel-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so root_ is taken from pattern only after
  // the call.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make every folder writable again so that a test's read-only folder goes too.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root_, ignored)) {
    // The iterator enters a folder on its next step, after the rights were added here, so a locked
    // folder can still be walked. Links are passed over because changing permissions would reach
    // through them to their target.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // The iteration yields what lies below root_, not root_ itself, which needs its rights back too.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(root_, ignored);
}

Bytes distinct_pixels(int w, int h) {
  Bytes pixels(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The pixel's running number is spread over red, green and blue, low byte first: at w = 300,
      // pixel (0, 1) has number 300 and becomes 44, 1, 0.
      const int index = y * w + x;
      unsigned char *p = &pixels[static_cast<size_t>(index) * 4];
      p[0] = static_cast<unsigned char>(index);
      p[1] = static_cast<unsigned char>(index >> 8);
      p[2] = static_cast<unsigned char>(index >> 16);
      p[3] = 255;
    }
  }
  return pixels;
}

Bytes uniform_pixels(int w, int h, unsigned char r, unsigned char g, unsigned char b,
                     unsigned char a) {
  Bytes pixels(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
    pixels[i + 3] = a;
  }
  return pixels;
}

Bytes random_pixels(std::mt19937 &rng, int w, int h) {
  Bytes pixels(static_cast<std::size_t>(w) * h * 4);
  for (auto &b : pixels) {
    // Keeps the low eight bits of one draw per byte, so an equal generator state gives an equal
    // picture.
    b = static_cast<unsigned char>(rng());
  }
  return pixels;
}

internal::Image image_of(int w, int h, const Bytes &pixels) {
  // The size comes from the vector, which therefore has to hold exactly w * h * 4 bytes.
  auto *block = static_cast<unsigned char *>(internal::heap_alloc(pixels.size()));
  std::memcpy(block, pixels.data(), pixels.size());
  return internal::Image{w, h, block};
}

Bytes bytes_of(const internal::Image &image) {
  return Bytes(image.pixels(), image.pixels() + image.byte_count());
}

namespace {
// Callback for stb's writers, which may deliver a file in several pieces; context is the Bytes
// being filled, so pieces are added at the end.
void append(void *context, void *data, int size) {
  auto *out = static_cast<Bytes *>(context);
  const auto *bytes = static_cast<const unsigned char *>(data);
  out->insert(out->end(), bytes, bytes + size);
}
} // namespace

void write_png(const std::string &path, int w, int h, const Bytes &pixels, int channels) {
  Bytes encoded;
  // The final 0 is the row stride, which stb takes to mean tightly packed rows.
  if (stbi_write_png_to_func(append, &encoded, w, h, channels, pixels.data(), 0) == 0) {
    throw std::runtime_error("cannot encode fixture " + path);
  }
  write_file(path, encoded);
}

void write_hdr(const std::string &path, int w, int h, const Bytes &pixels) {
  const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) +
                             " +X " + std::to_string(w) + "\n";
  Bytes encoded(header.begin(), header.end());
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      // Maps 0..255 to 128..255, so 200 becomes 228. With the exponent byte 128 pushed below, that
      // stands for 228 / 256. As the first bytes of a row are at least 128, a reader cannot
      // mistake it for a run-length row, which starts with 2, 2.
      encoded.push_back(static_cast<unsigned char>(128 + pixels[i + c] / 2));
    }
    encoded.push_back(128);
  }
  write_file(path, encoded);
}

void write_bmp(const std::string &path, int w, int h, const Bytes &pixels, int channels) {
  Bytes encoded;
  if (stbi_write_bmp_to_func(append, &encoded, w, h, channels, pixels.data()) == 0) {
    throw std::runtime_error("cannot encode fixture " + path);
  }
  write_file(path, encoded);
}

void write_jpeg(const std::string &path, int w, int h, const Bytes &pixels, int channels) {
  Bytes encoded;
  if (stbi_write_jpg_to_func(append, &encoded, w, h, channels, pixels.data(), 90) == 0) {
    throw std::runtime_error("cannot encode fixture " + path);
  }
  write_file(path, encoded);
}

void write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in error, so this check covers it.
  if (!out) {
    throw std::runtime_error("cannot write fixture " + path);
  }
}

void write_text(const std::string &path, const std::string &text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string &path) {
  // A file that cannot be opened reads as empty, which signature then calls "other".
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
  std::error_code ignored;
  // Looks at the link itself, so a link whose target is gone still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

bool is_dir(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored));
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Picture decode(const std::string &path) {
  const Bytes bytes = read_file(path);
  // stb has no WebP decoder, so those files go to libwebp; everything else goes through
  // decode_bytes.
  if (signature(path) == "webp") {
    Picture picture;
    std::uint8_t *pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &picture.w, &picture.h);
    if (pixels == nullptr) {
      picture.w = picture.h = 0;
      return picture;
    }
    // The pixels are copied out first, since the buffer belongs to libwebp and must go back
    // through WebPFree.
    picture.rgba.assign(pixels, pixels + static_cast<size_t>(picture.w) * picture.h * 4);
    WebPFree(pixels);
    return picture;
  }
  return decode_bytes(bytes.data(), bytes.size());
}

Picture decode_bytes(const unsigned char *data, std::size_t size) {
  Picture picture;
  int channels = 0;
  // The last argument asks for four channels whatever the file holds; channels receives the file's
  // own count and is not used.
  unsigned char *pixels =
      stbi_load_from_memory(data, static_cast<int>(size), &picture.w, &picture.h, &channels, 4);
  if (pixels == nullptr) {
    picture.w = picture.h = 0;
    return picture;
  }
  picture.rgba.assign(pixels, pixels + static_cast<size_t>(picture.w) * picture.h * 4);
  stbi_image_free(pixels);
  return picture;
}

// TGA files have no leading magic number, so their header fields are tried only after the formats
// that do.
std::string signature(const std::string &path) {
  const Bytes bytes = read_file(path);
  if (bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' &&
      bytes[3] == 'G') {
    return "png";
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return "jpeg";
  }
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    return "bmp";
  }
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return "webp";
  }
  // stb's TGA writer: no colour map, run-length true colour, 32 bits.
  if (bytes.size() >= 18 && bytes[1] == 0 && bytes[2] == 10 && bytes[16] == 32) {
    return "tga";
  }
  return "other";
}

std::vector<internal::cpu::Isa> every_isa() {
  using internal::cpu::Isa;
  std::vector<Isa> sets;
  for (const Isa isa : {Isa::sse2, Isa::sse41, Isa::avx2}) {
    // Asks whether the best set of this CPU includes isa, so lower sets are listed along with the
    // best one.
    if (internal::cpu::has(internal::cpu::best_isa(), isa)) {
      sets.push_back(isa);
    }
  }
  return sets;
}

const char *isa_name(internal::cpu::Isa isa) {
  switch (isa) {
  case internal::cpu::Isa::sse2:
    return "SSE2";
  case internal::cpu::Isa::sse41:
    return "SSE4.1";
  case internal::cpu::Isa::avx2:
    return "AVX2";
  }
  return "?";
}

std::string captured_streams(const std::function<void()> &body) {
  // Text already buffered belongs to the real streams; unflushed, it would land in the captured
  // output.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE *sink = std::tmpfile();
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  // Redirecting the descriptors also catches output that bypasses stdio. Both share one file
  // offset, so their text follows on instead of overwriting.
  dup2(fileno(sink), 1);
  dup2(fileno(sink), 2);
  body();
  // What body left in the buffers must reach the file before the descriptors are switched back.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  std::string text;
  // The shared offset stands at the end of the captured text, so reading has to start over from
  // the beginning.
  std::rewind(sink);
  for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) {
    text += static_cast<char>(c);
  }
  std::fclose(sink);
  return text;
}

} // namespace tamsel::test
