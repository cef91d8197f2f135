// Fixtures for the tests: temporary folders and small generated image files.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "image.hpp"

namespace tamsel::test {

// A fresh folder under the system's temporary folder, removed with all it holds.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  [[nodiscard]] const std::string &path() const { return root_; }
  [[nodiscard]] std::string file(const std::string &name) const { return root_ + "/" + name; }

private:
  std::string root_;
};

using Bytes = std::vector<unsigned char>;

// A w x h RGBA picture whose pixels all differ (up to 2^24 pixels): red and
// green count columns and rows, blue mixes both, alpha is 255.
Bytes distinct_pixels(int w, int h);
// A w x h picture of one colour.
Bytes uniform_pixels(int w, int h, unsigned char r, unsigned char g, unsigned char b,
                     unsigned char a = 255);
// A w x h picture of random bytes, alpha too.
Bytes random_pixels(std::mt19937 &rng, int w, int h);

// An Image owning a copy of w x h RGBA pixels, allocated like every library
// buffer; and the pixels an Image holds.
internal::Image image_of(int w, int h, const Bytes &pixels);
Bytes bytes_of(const internal::Image &image);

// Encodes pixels of 1..4 channels as PNG / BMP into a file.
void write_png(const std::string &path, int w, int h, const Bytes &pixels, int channels = 4);
void write_bmp(const std::string &path, int w, int h, const Bytes &pixels, int channels = 4);
// A flat (not run-length) Radiance HDR of RGBA pixels (alpha dropped), each
// channel's byte in the upper half of the mantissa.
void write_hdr(const std::string &path, int w, int h, const Bytes &pixels);
// The same as a JPEG of quality 90.
void write_jpeg(const std::string &path, int w, int h, const Bytes &pixels, int channels = 4);

void write_file(const std::string &path, const Bytes &bytes);
void write_text(const std::string &path, const std::string &text);
Bytes read_file(const std::string &path);
bool exists(const std::string &path);
// True for a directory itself (not a link to one).
bool is_dir(const std::string &path);
// Names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> names_in(const std::string &dir);

// Decodes a file, or a file's bytes, as RGBA with stb; w == 0 when it cannot
// be decoded.
struct Picture {
  int w = 0;
  int h = 0;
  Bytes rgba;
};
Picture decode(const std::string &path);
Picture decode_bytes(const unsigned char *data, std::size_t size);

// The first bytes of a file, to tell its format.
std::string signature(const std::string &path);

// The instruction sets this CPU runs, lowest first, so that a test checks
// each kernel family on each; and a set's name for a failure message.
std::vector<internal::cpu::Isa> every_isa();
const char *isa_name(internal::cpu::Isa isa);

// Runs body with the standard streams sent to a file; returns what reached
// them.
std::string captured_streams(const std::function<void()> &body);

} // namespace tamsel::test
