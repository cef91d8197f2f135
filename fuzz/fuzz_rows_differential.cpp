// Differential harness for the library's row-ordered decoders (BMP, TGA, PNM,
// GIF, PIC, PSD, Radiance HDR): the input is a file of one of those formats.
// Whenever a decoder says it decoded, the reference decoder (through the
// reader the library gives it) must decode the file too, with the same size
// and every RGBA byte equal; whenever it foresees the reference's refusal,
// the reference must refuse the file with that message; the harness aborts
// otherwise. Each input is decoded three times: the whole picture; the whole
// picture with its rows asked one at a time into one buffer, which must be
// taken exactly when the whole picture is, hand every row on once and equal
// it (see check_streamed for the order); and a region chosen from the
// input's last bytes (a run of rows, some wanted, and up to three spans),
// which must equal those bytes of the reference's picture and leave the rows
// not wanted untouched.
//
// TAMSEL_FUZZ_FORMAT (bmp, tga, pnm, gif, pic, psd or hdr) limits a run to one
// decoder.
#include "decode/bmp.hpp"
#include "decode/decode.hpp"
#include "decode/gif.hpp"
#include "decode/hdr.hpp"
#include "decode/pic.hpp"
#include "decode/pnm.hpp"
#include "decode/psd.hpp"
#include "decode/stb.hpp"
#include "decode/tga.hpp"
#include "error.hpp"
#include "image.hpp"
#include "testing/test_hooks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace tamsel::internal;
using Decoder = FastDecodeResult (*)(const unsigned char *, std::size_t, const ReadSet &,
                                     const RegionPixels &) noexcept;

// Pictures above this are skipped, so that runs stay fast.
constexpr long kMaxPixels = 1L << 16;

const char *only_format = nullptr;

[[noreturn]] void mismatch(const char *what) {
  std::fprintf(stderr, "row-format differential: %s\n", what);
  std::abort();
}

// The decoder the library would try on these bytes, and its name.
Decoder decoder_for(const std::uint8_t *data, std::size_t size, const char *&name) {
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
    name = "bmp";
    return bmp::decode;
  }
  if (size >= 4 && std::memcmp(data, "GIF8", 4) == 0) {
    name = "gif";
    return gif::decode;
  }
  if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) {
    name = "pnm";
    return pnm::decode;
  }
  if (hdr::claims(data, size)) {
    name = "hdr";
    return hdr::decode;
  }
  if (psd::claims(data, size)) {
    name = "psd";
    return psd::decode;
  }
  if (pic::claims(data, size)) {
    name = "pic";
    return pic::decode;
  }
  if (tga::claims(data, size)) {
    name = "tga";
    return tga::decode;
  }
  return nullptr;
}

// The reference's picture, decoded when first needed: a file of a size the
// probe refuses is never given to it, as the library never gives it.
struct Reference {
  const EncodedSource &source;
  bool tried = false;
  Image picture;
  char message[256] = {};
  const Image &get() {
    if (!tried) {
      tried = true;
      if (stb::decode(source, picture) == 0) {
        std::snprintf(message, sizeof message, "%s", err_text());
      }
    }
    return picture;
  }
};

// A refusal foreseen must be the reference's, message and all.
void check_refusal(const FastDecodeResult &result, Reference &lazy) {
  if (result.refusal == nullptr) {
    return;
  }
  if (lazy.get().pixels() != nullptr) {
    mismatch("refused a file the reference decodes");
  }
  char expected[256];
  std::snprintf(expected, sizeof expected, "cannot decode 'fuzz': %s", result.refusal);
  if (std::strcmp(lazy.message, expected) != 0) {
    mismatch("refused with another message than the reference's");
  }
}

// Rows asked one at a time, all into one buffer: each copied into its place
// as it comes.
struct Streamed {
  std::vector<unsigned char> row;
  std::vector<unsigned char> picture;
  std::vector<int> times;
  int handed = 0;
  bool in_order = true;
  static void row_done(void *self, int r) {
    auto &s = *static_cast<Streamed *>(self);
    s.in_order = s.in_order && r == s.handed;
    ++s.handed;
    ++s.times[static_cast<std::size_t>(r)];
    std::memcpy(s.picture.data() + static_cast<std::size_t>(r) * s.row.size(), s.row.data(),
                s.row.size());
  }
};

// Streamed, a file is taken exactly when it is taken whole, every row is
// handed on once and the bytes are the whole picture's. Rows come top first
// and never before a decline, except where the file stores them bottom up (a
// run-length or colour-mapped TGA) or the frame draws them out of order and
// may yet turn out refused (GIF).
void check_streamed(Decoder decode, const char *name, const std::uint8_t *data, std::size_t size,
                    int w, int h, Reference &lazy, const FastDecodeResult &whole_result,
                    const std::vector<unsigned char> &whole) {
  Streamed s;
  s.row.assign(static_cast<std::size_t>(w) * 4, 0xcd);
  s.picture.assign(whole.size(), 0xcd);
  s.times.assign(static_cast<std::size_t>(h), 0);
  std::vector<unsigned char *> rows(static_cast<std::size_t>(h), s.row.data());
  const ColumnSpan whole_row{0, w};
  std::int64_t offset = 0;
  const ReadSet set{w, h, 0, h, nullptr, &whole_row, 1, w};
  const FastDecodeResult result =
      decode(data, size, set, RegionPixels{rows.data(), &offset, Streamed::row_done, &s});
  check_refusal(result, lazy);
  const bool ordered = std::strcmp(name, "tga") != 0 && std::strcmp(name, "gif") != 0;
  if (result.decoded != whole_result.decoded) {
    mismatch(result.decoded ? "streamed rows decoded where the whole picture is declined"
                            : "streamed rows declined where the whole picture is decoded");
  }
  if (!result.decoded) {
    if (ordered && s.handed != 0) {
      mismatch("rows handed on before a decline");
    }
    return;
  }
  if (ordered && !s.in_order) {
    mismatch("a row out of turn");
  }
  for (const int times : s.times) {
    if (times != 1) {
      mismatch("a streamed row not handed on exactly once");
    }
  }
  if (s.picture != whole) {
    mismatch("streamed pixels differ");
  }
}

void check_region(Decoder decode, const std::uint8_t *data, std::size_t size, int w, int h,
                  Reference &lazy) {
  const unsigned seed = size >= 4 ? data[size - 1] | data[size - 2] << 8 | data[size - 3] << 16 : 7;
  const int top = static_cast<int>(seed % static_cast<unsigned>(h));
  const int count = 1 + static_cast<int>((seed >> 4) % static_cast<unsigned>(h - top));
  ColumnSpan spans[3];
  std::int64_t offsets[3];
  int span_count = 0;
  std::int64_t packed = 0;
  int x = static_cast<int>((seed >> 8) % static_cast<unsigned>(w));
  for (int s = 0; s < 3 && x < w; ++s) {
    const int n = 1 + static_cast<int>((seed >> (12 + 3 * s)) % static_cast<unsigned>(w - x));
    spans[s] = {x, n};
    offsets[s] = packed;
    packed += n;
    ++span_count;
    x += n + 1 + s;
  }
  std::vector<std::uint8_t> wanted(static_cast<std::size_t>(count));
  std::vector<unsigned char> pixels(static_cast<std::size_t>(count * packed * 4), 0xcd);
  std::vector<unsigned char *> rows(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    wanted[r] = (r + seed) % 3 != 1 ? 1 : 0;
    rows[r] = wanted[r] ? pixels.data() + r * packed * 4 : nullptr;
  }
  const ReadSet set{w, h, top, count, wanted.data(), spans, span_count, packed};
  if (!decode(data, size, set, RegionPixels{rows.data(), offsets}).decoded) {
    return;
  }
  const Image &reference = lazy.get();
  if (reference.pixels() == nullptr) {
    mismatch("region decoded where the reference refuses the file");
  }
  for (int r = 0; r < count; ++r) {
    const unsigned char *row = pixels.data() + r * packed * 4;
    if (!wanted[r]) {
      for (std::int64_t i = 0; i < packed * 4; ++i) {
        if (row[i] != 0xcd) {
          mismatch("a row not wanted was written");
        }
      }
      continue;
    }
    for (int s = 0; s < span_count; ++s) {
      const unsigned char *expected =
          reference.pixels() + ((static_cast<std::size_t>(top) + r) * w + spans[s].first) * 4;
      if (std::memcmp(row + offsets[s] * 4, expected,
                      static_cast<std::size_t>(spans[s].count) * 4) != 0) {
        mismatch("region pixels differ");
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  test_hooks::limit_allocation(std::size_t{256} << 20);
  only_format = std::getenv("TAMSEL_FUZZ_FORMAT");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > (1U << 24)) {
    return 0;
  }
  const char *name = nullptr;
  const Decoder decode = decoder_for(data, size, name);
  if (decode == nullptr || (only_format != nullptr && std::strcmp(only_format, name) != 0)) {
    return 0;
  }
  const EncodedSource source{data, size, "fuzz"};
  int w = 1;
  int h = 1;
  if (stb::probe(source, w, h) != HeaderSize::known) {
    // No size for the decoder: it must decline or agree with the reference.
    w = 1;
    h = 1;
  }
  if (static_cast<long>(w) * h > kMaxPixels) {
    return 0;
  }
  Reference lazy{source, false, Image{}, {}};
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  std::vector<unsigned char> pixels(bytes);
  std::vector<unsigned char *> rows(static_cast<std::size_t>(h));
  for (int r = 0; r < h; ++r) {
    rows[r] = pixels.data() + static_cast<std::size_t>(r) * w * 4;
  }
  const ColumnSpan whole_row{0, w};
  std::int64_t offset = 0;
  const ReadSet whole{w, h, 0, h, nullptr, &whole_row, 1, w};
  const FastDecodeResult result = decode(data, size, whole, RegionPixels{rows.data(), &offset});
  check_refusal(result, lazy);
  if (result.decoded) {
    const Image &reference = lazy.get();
    if (reference.pixels() == nullptr) {
      mismatch("decoded where the reference refuses the file");
    }
    if (reference.width() != w || reference.height() != h) {
      mismatch("sizes differ");
    }
    if (std::memcmp(reference.pixels(), pixels.data(), bytes) != 0) {
      mismatch("pixels differ");
    }
  }
  check_streamed(decode, name, data, size, w, h, lazy, result, pixels);
  check_region(decode, data, size, w, h, lazy);
  return 0;
}
