// The formats other libraries decode (WebP, HEIF/AVIF, TIFF), behind the
// decode stage's own checks: each adapter reads its format's header and
// says how few bytes a complete file of the declared picture could have;
// the stage applies the side limit and the file-length bound before any
// pixel is decoded, and the adapter then delivers the read set in the packed
// layout. Private to the decode stage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode.hpp"
#include "region.hpp"

namespace tamsel::internal {

// What an adapter's header read found.
struct AdapterHeader {
  int width = 0;
  int height = 0;
  // The fewest bytes a complete file of this picture could have at the
  // format's densest coding (see plausible.hpp).
  std::int64_t fewest_bytes = 0;
};

struct AdapterFormat {
  const char *name;
  // Whether the first bytes are of this format.
  bool (*claims)(const unsigned char *bytes, std::size_t size) noexcept;
  // Reads the header. Returns true, or false with "cannot decode '<name>':
  // <the library's reason>" in the error slot.
  bool (*header)(const EncodedSource &source, AdapterHeader &header);
  // Decodes the read set of the picture whose header gave its size into out
  // (the packed layout). Returns 1, or 0 with the message in the error slot.
  int (*decode)(const EncodedSource &source, const ReadSet &set, const RegionPixels &out);
};

// The adapter whose format the bytes begin with, or null (also when the
// build leaves that adapter out).
const AdapterFormat *adapter_for(const unsigned char *bytes, std::size_t size) noexcept;

// The rectangle of picture pixels a read set touches.
struct ReadBox {
  int left;
  int top;
  int width;
  int height;
};
ReadBox read_box(const ReadSet &set) noexcept;

// A block of decoded RGBA pixels: picture rows top .. top + rows - 1 and
// columns left .. left + width - 1. first_row points at its top row's first
// pixel; row_step is the distance in bytes from one row to the next below it
// (negative for a block stored bottom up).
struct DecodedBand {
  const unsigned char *first_row;
  std::ptrdiff_t row_step;
  int left;
  int top;
  int width;
  int rows;
};

// Copies the read set's pixels that lie in band into out.
void pack_band(const DecodedBand &band, const ReadSet &set, const RegionPixels &out) noexcept;

// "cannot decode '<name>': <reason>"; returns 0.
int adapter_failed(const EncodedSource &source, const char *reason);

// Pixels per file byte that no coding without a floor of its own may exceed:
// the densest of the formats stb reads, a 1-bit PNG (8 pixels a byte,
// deflated at most 1032 to 1).
inline constexpr std::int64_t kDensestPixelsPerByte = std::int64_t{8} * 1032;

// The fewest bytes for pixels at that density.
std::int64_t fewest_bytes_unfloored(std::int64_t pixels) noexcept;

namespace webp {
extern const AdapterFormat kFormat;
}
namespace heif {
extern const AdapterFormat kFormat;
}
namespace tiff {
extern const AdapterFormat kFormat;
}

} // namespace tamsel::internal
