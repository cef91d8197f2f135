// The JPEG decoder against stb: whole pictures and read
// sets, for the differential test and the differential fuzz harness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "region.hpp"

namespace tamsel::test::jpeg {

using Bytes = std::vector<unsigned char>;

struct Size {
  int width = 0;
  int height = 0;
};

// The size the first frame header declares; {0, 0} when there is none.
Size declared_size(const unsigned char *data, std::size_t size);

// stbi_load_from_memory with four channels.
struct Picture {
  bool ok = false;
  int width = 0;
  int height = 0;
  Bytes rgba;
};
Picture reference_decode(const unsigned char *data, std::size_t size);

// The fast decoder with a whole-picture read set of the given size.
struct FastPicture {
  internal::FastDecodeResult result{false, ""};
  Bytes rgba;
};
FastPicture fast_decode_whole(const unsigned char *data, std::size_t size, Size picture);

// "" when the fast decode is consistent with stb: declined, or
// decoded with stb's size and every byte; else what differs.
std::string whole_mismatch(const Picture &reference, const FastPicture &fast);

// A read set drawn from a seed (a thumbnail's centred square, scattered rows
// and spans, a single pixel ...) with its packed output buffer.
class Region {
public:
  Region(Size picture, std::uint64_t seed);
  // A copy of a given read set, such as a resampler's plan makes.
  explicit Region(const internal::ReadSet &set);
  Region(const Region &) = delete;
  Region &operator=(const Region &) = delete;

  internal::FastDecodeResult decode(const unsigned char *data, std::size_t size);
  // "" when every wanted pixel equals stb picture's.
  [[nodiscard]] std::string mismatch(const Picture &reference) const;
  [[nodiscard]] std::string describe() const;

private:
  void lay_out();

  Size picture_;
  int top_ = 0;
  int rows_ = 0;
  std::vector<std::uint8_t> wanted_;
  std::vector<internal::ColumnSpan> spans_;
  std::vector<std::int64_t> offsets_;
  std::int64_t packed_width_ = 0;
  std::vector<unsigned char *> row_pointers_;
  Bytes pixels_;
};

} // namespace tamsel::test::jpeg
