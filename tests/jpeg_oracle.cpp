/*
 * Compares the library's fast JPEG decoder with a reference decode of the same bytes.
 * declared_size supplies the dimensions, the fast decoder then runs over the whole picture or over
 * a Region, and the mismatch functions return an empty string or a description of the first
 * differing pixel. A Region lays out its buffers when constructed, so decode() comes next and
 * mismatch() only after a successful decode. Its shape follows from the seed alone for a given
 * picture size, which makes a failure repeatable.
 */
#include "jpeg_oracle.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "decode/jpeg.hpp"
#include "support.hpp"

namespace tamsel::test::jpeg {
namespace {

using internal::ColumnSpan;
using internal::FastDecodeResult;
using internal::ReadSet;
using internal::RegionPixels;

// Bytes no decoder writes on purpose, so that a pixel left unwritten shows.
constexpr unsigned char kUnwritten = 0xA5;

// Steps the state by a fixed odd amount and mixes a copy of it, so the seed alone determines the
// sequence.
std::uint64_t next(std::uint64_t &state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Gives 0 to bound - 1. A bound of 1 or less returns 0 without advancing the state and avoids a
// modulo by zero.
int below(std::uint64_t &state, int bound) {
  return bound <= 1 ? 0 : static_cast<int>(next(state) % static_cast<std::uint64_t>(bound));
}

std::string pixel_text(const unsigned char *p) {
  char text[40];
  std::snprintf(text, sizeof text, "(%d,%d,%d,%d)", p[0], p[1], p[2], p[3]);
  return text;
}

} // namespace

// Walks the marker segments from just after the two-byte start marker to the first frame header. A
// file without one yields the empty Size.
Size declared_size(const unsigned char *data, std::size_t size) {
  std::size_t i = 2;
  while (i + 4 <= size) {
    // Steps a byte at a time over stray data and fill bytes: in FF FF C0 the first FF is passed
    // and the second begins the marker.
    if (data[i] != 0xFF || data[i + 1] == 0xFF) {
      ++i;
      continue;
    }
    const unsigned marker = data[i + 1];
    // C4, C8 and CC lie in the frame range but are not frame headers.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > size) {
        break;
      }
      // The file stores height before width, while Size takes width first.
      return {(data[i + 7] << 8) | data[i + 8], (data[i + 5] << 8) | data[i + 6]};
    }
    // These markers carry no length field, so reading one would jump to an arbitrary place.
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker's. Even a length of 0 moves ahead by
    // two, so the walk ends.
    i += 2 + ((static_cast<std::size_t>(data[i + 2]) << 8) | data[i + 3]);
  }
  return {};
}

// A width of 0 is the sign that the reference decode failed.
Picture reference_decode(const unsigned char *data, std::size_t size) {
  tamsel::test::Picture decoded = tamsel::test::decode_bytes(data, size);
  Picture picture;
  picture.ok = decoded.w != 0;
  picture.width = decoded.w;
  picture.height = decoded.h;
  picture.rgba = std::move(decoded.rgba);
  return picture;
}

FastPicture fast_decode_whole(const unsigned char *data, std::size_t size, Size picture) {
  FastPicture fast;
  // A missing or zero size still asks for one pixel, so the decoder runs on such a file too; that
  // pixel is discarded at the end.
  const int w = std::max(picture.width, 1), h = std::max(picture.height, 1);
  const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  // A header may declare far more than the file holds: a large buffer comes
  // from calloc untouched, so that only the pages a decoder writes cost.
  const bool large = bytes > (std::size_t{16} << 20);
  unsigned char *pixels = nullptr;
  if (large) {
    pixels = static_cast<unsigned char *>(std::calloc(bytes, 1));
    if (pixels == nullptr) {
      fast.result = {false, "test: no memory for the picture"};
      return fast;
    }
  } else {
    // Small buffers start with the unwritten mark. Large ones start as zeros, so there a skipped
    // pixel reads as (0,0,0,0).
    fast.rgba.assign(bytes, kUnwritten);
    pixels = fast.rgba.data();
  }
  std::vector<unsigned char *> rows(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    rows[y] = pixels + static_cast<std::size_t>(y) * w * 4;
  }
  const ColumnSpan span{0, w};
  std::int64_t offset = 0;
  // One span over the full width and a null row list ask for each pixel of the picture.
  const ReadSet set{w, h, 0, h, nullptr, &span, 1, w};
  fast.result = internal::jpeg::decode(data, size, set, RegionPixels{rows.data(), &offset});
  if (large) {
    // Copying only after success keeps a refused file from touching the whole large buffer.
    if (fast.result.decoded) {
      fast.rgba.assign(pixels, pixels + bytes);
    }
    std::free(pixels);
  }
  if (picture.width <= 0 || picture.height <= 0) {
    fast.rgba.clear();
  }
  return fast;
}

std::string whole_mismatch(const Picture &reference, const FastPicture &fast) {
  if (!fast.result.decoded) {
    return "";
  }
  if (!reference.ok) {
    return "decoded a file stb refuses";
  }
  // Equal sizes also keep the loop below inside both buffers.
  if (fast.rgba.size() != reference.rgba.size()) {
    return "decoded with another size than stb's " + std::to_string(reference.width) + "x" +
           std::to_string(reference.height);
  }
  for (std::size_t i = 0; i < fast.rgba.size(); i += 4) {
    if (std::memcmp(&fast.rgba[i], &reference.rgba[i], 4) != 0) {
      std::size_t differing = 0;
      // Counts over the whole picture, which tells a single wrong pixel from widespread damage.
      for (std::size_t j = 0; j < fast.rgba.size(); ++j) {
        differing += fast.rgba[j] != reference.rgba[j];
      }
      const std::size_t pixel = i / 4;
      // At width 33, pixel 70 is reported as (4,2).
      return "pixel (" + std::to_string(pixel % reference.width) + "," +
             std::to_string(pixel / reference.width) + ") is " + pixel_text(&fast.rgba[i]) +
             ", stb's " + pixel_text(&reference.rgba[i]) + "; " + std::to_string(differing) +
             " bytes differ";
    }
  }
  return "";
}

// The seed both picks one of four shapes and starts the random state.
Region::Region(Size picture, std::uint64_t seed) : picture_(picture) {
  const int w = std::max(picture.width, 1), h = std::max(picture.height, 1);
  std::uint64_t state = seed;
  switch (seed % 4) {
  case 0: { // a thumbnail's centred square: every row, one run of columns
    // An 8x6 picture gives a side of 6, starting at column 1 and row 0.
    const int side = std::min(w, h);
    top_ = (h - side) / 2;
    rows_ = side;
    spans_.push_back({(w - side) / 2, side});
    break;
  }
  case 1: { // scattered rows and up to three runs anywhere
    top_ = below(state, h);
    // The count is at most h - top_, so the band never passes the last row.
    rows_ = 1 + below(state, h - top_);
    wanted_.resize(static_cast<std::size_t>(rows_));
    for (auto &row : wanted_) {
      row = static_cast<std::uint8_t>(below(state, 2));
    }
    // Runs go left to right without overlap and stay inside the width. A gap of 0 makes two runs
    // touch, which is a case of its own.
    int x = below(state, w);
    for (int s = 0; s < 3 && x < w; ++s) {
      const int count = 1 + below(state, w - x);
      spans_.push_back({x, count});
      x += count + below(state, 5);
    }
    break;
  }
  case 2: { // every k-th row of a band, single columns spread over the width
    // The band reaches the bottom of the picture, and its first row is always wanted since 0 %
    // step is 0.
    top_ = below(state, h);
    rows_ = h - top_;
    const int step = 1 + below(state, 9);
    wanted_.resize(static_cast<std::size_t>(rows_));
    for (int r = 0; r < rows_; ++r) {
      wanted_[r] = static_cast<std::uint8_t>(r % step == 0);
    }
    for (int x = below(state, 3); x < w; x += 2 + below(state, 11)) {
      spans_.push_back({x, 1});
    }
    break;
  }
  default: { // the last row's last pixel, or a single pixel elsewhere
    top_ = below(state, 2) != 0 ? h - 1 : below(state, h);
    rows_ = 1;
    spans_.push_back({below(state, 2) != 0 ? w - 1 : below(state, w), 1});
    break;
  }
  }
  lay_out();
}

// Copies the spans and row flags, so the region does not depend on the set's arrays afterwards.
Region::Region(const ReadSet &set)
    : picture_{set.picture_width, set.picture_height}, top_(set.top), rows_(set.rows),
      spans_(set.spans, set.spans + set.span_count) {
  if (set.row_wanted != nullptr) {
    wanted_.assign(set.row_wanted, set.row_wanted + set.rows);
  }
  lay_out();
}

// Packs the spans side by side: 2+3 and 10+4 get offsets 0 and 3 and a packed width of 7. It
// appends to offsets_ and adds to packed_width_, so it may run only once per region.
void Region::lay_out() {
  for (const ColumnSpan &span : spans_) {
    offsets_.push_back(packed_width_);
    packed_width_ += span.count;
  }
  pixels_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(packed_width_) * 4,
                 kUnwritten);
  row_pointers_.assign(static_cast<std::size_t>(rows_), nullptr);
  for (int r = 0; r < rows_; ++r) {
    // Unwanted rows keep a null pointer, which mismatch() uses to skip them, though the buffer has
    // room for them.
    if (wanted_.empty() || wanted_[r] != 0) {
      row_pointers_[r] = pixels_.data() + static_cast<std::size_t>(r) * packed_width_ * 4;
    }
  }
}

// The unwritten mark is laid only at construction, so a second decode into the same region would
// start from the first one's pixels.
FastDecodeResult Region::decode(const unsigned char *data, std::size_t size) {
  const ReadSet set{std::max(picture_.width, 1),
                    std::max(picture_.height, 1),
                    top_,
                    rows_,
                    wanted_.empty() ? nullptr : wanted_.data(),
                    spans_.data(),
                    static_cast<int>(spans_.size()),
                    packed_width_};
  return internal::jpeg::decode(data, size, set,
                                RegionPixels{row_pointers_.data(), offsets_.data()});
}

std::string Region::mismatch(const Picture &reference) const {
  if (!reference.ok) {
    return "decoded a file stb refuses";
  }
  // Without equal sizes, the index into the reference pixels below could point at the wrong place
  // or past the end.
  if (reference.width != picture_.width || reference.height != picture_.height) {
    return "decoded a read set of another size than stb's";
  }
  for (int r = 0; r < rows_; ++r) {
    if (row_pointers_[r] == nullptr) {
      continue;
    }
    const int y = top_ + r;
    for (std::size_t s = 0; s < spans_.size(); ++s) {
      for (int i = 0; i < spans_[s].count; ++i) {
        const int x = spans_[s].first + i;
        // The decoded row is packed while the reference is full width. For span 10+4 at offset 3,
        // column 12 is packed pixel 5.
        const unsigned char *got = row_pointers_[r] + (offsets_[s] + i) * 4;
        const unsigned char *want =
            &reference.rgba[(static_cast<std::size_t>(y) * reference.width + x) * 4];
        if (std::memcmp(got, want, 4) != 0) {
          return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                 pixel_text(got) + ", stb's " + pixel_text(want);
        }
      }
    }
  }
  return "";
}

// Each pair is a start and a count; the centred square of an 8x6 picture reads "rows 0+6 all,
// spans 1+6".
std::string Region::describe() const {
  std::string text = "rows " + std::to_string(top_) + "+" + std::to_string(rows_) +
                     (wanted_.empty() ? " all" : " some") + ", spans";
  for (const ColumnSpan &span : spans_) {
    text += " " + std::to_string(span.first) + "+" + std::to_string(span.count);
  }
  return text;
}

} // namespace tamsel::test::jpeg
