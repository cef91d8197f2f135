// The JPEG decoder's entropy reader where stb's own
// handling of the byte stream shows: stuffed and fill bytes, markers inside
// and after the data, restart markers present, missing or renumbered, and
// data that runs out. Each case is a hand-made 64x8 grey baseline file whose
// Huffman tables decode every bit pattern, so that only the stream's bytes
// decide what happens; the table says what stb does with it, and
// the decoder must agree byte for byte (or decline where it refuses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/jpeg_entropy.hpp"
#include "jpeg_encoder.hpp"
#include "jpeg_oracle.hpp"
#include "testing/test_hooks.hpp"

namespace {

namespace jt = tamsel::test::jpeg;
using jt::Bytes;

// SOI, a DQT of ones, SOF0 of a 64 x height grey picture, DC and AC
// tables whose codes cover every bit pattern, an optional DRI, and the SOS.
// DC: 00 01 10 -> sizes 0 1 2, 110 111 -> sizes 3 4. AC: 0 -> end of block,
// 10 -> one coefficient of size 1, 110 -> a zero then one of size 1, 111 ->
// sixteen zeros.
Bytes header(int restart_interval, int height = 8) {
  Bytes b = {0xFF, 0xD8};
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  b.insert(b.end(), 64, 1);
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<unsigned char>(height >> 8),
                     static_cast<unsigned char>(height & 255), 0x00, 0x40, 0x01, 0x01, 0x11, 0x00});
  const Bytes dc_counts = {0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x18, 0x00});
  b.insert(b.end(), dc_counts.begin(), dc_counts.end());
  b.insert(b.end(), {0, 1, 2, 3, 4});
  const Bytes ac_counts = {1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x17, 0x10});
  b.insert(b.end(), ac_counts.begin(), ac_counts.end());
  b.insert(b.end(), {0x00, 0x01, 0x11, 0xF0});
  if (restart_interval > 0) {
    b.insert(b.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, static_cast<unsigned char>(restart_interval)});
  }
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  return b;
}

Bytes repeat(unsigned char byte, int count) { return Bytes(static_cast<std::size_t>(count), byte); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kEoi = {0xFF, 0xD9};

struct Quirk {
  std::string name;
  int restart_interval;
  Bytes stream; // everything after the SOS header
  bool reference_decodes;
};

std::vector<Quirk> quirks() {
  const Bytes rich = {0x5A, 0xC3, 0x96, 0x3C, 0xA5, 0x69, 0x0F, 0xE1, 0x78, 0x2D, 0xB4, 0x4B};
  return {
      {"zero bits, then EOI", 0, join({repeat(0x00, 4), kEoi}), true},
      {"rich data, then EOI", 0, join({rich, kEoi}), true},
      {"rich data, file ends without EOI", 0, rich, true},
      {"rich data, file ends after a 0xFF", 0, join({rich, {0xFF}}), true},
      {"rich data, file ends after 0xFF 0xFF", 0, join({rich, {0xFF, 0xFF}}), true},
      {"stuffed 0xFF as the eighth byte (a refill boundary)", 0,
       join({repeat(0x55, 7), {0xFF, 0x00}, repeat(0x55, 8), kEoi}), true},
      {"stuffed 0xFF as the ninth byte", 0,
       join({repeat(0x55, 8), {0xFF, 0x00}, repeat(0x55, 8), kEoi}), true},
      {"stuffed 0xFF in every byte", 0,
       join({{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}, kEoi}),
       true},
      {"fill bytes inside a stuffed 0xFF", 0,
       join({{0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x34, 0x56}, kEoi}), true},
      {"fill bytes before EOI", 0, join({rich, {0xFF, 0xFF, 0xFF}, kEoi}), true},
      {"EOI right after the scan header: every block from zeros", 0, kEoi, true},
      {"EOI after a single byte of data", 0, join({{0x00}, kEoi}), true},
      {"EOI in the middle of the blocks", 0, join({{0x00, 0x00}, kEoi}), true},
      {"junk after EOI", 0, join({rich, kEoi, {0x00, 0xFF, 0x12, 0xFF}}), true},
      {"an APP segment after the data", 0, join({rich, {0xFF, 0xE1, 0x00, 0x04, 0x00, 0x00}, kEoi}),
       true},
      {"an unknown marker after the data ends the image", 0, join({rich, {0xFF, 0xC8, 0x00, 0x00}}),
       true},
      {"a second frame header after the data ends the image", 0,
       join({rich, {0xFF, 0xC0, 0x00, 0x0B}}), true},
      {"DNL with the frame's height", 0, join({rich, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x08}, kEoi}),
       true},
      {"DNL with another height", 0, join({rich, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x09}, kEoi}),
       false},
      {"restart every two blocks", 2,
       join({{0x5A, 0xC3},
             {0xFF, 0xD0},
             {0x96, 0x3C},
             {0xFF, 0xD1},
             {0xA5, 0x69},
             {0xFF, 0xD2},
             {0x0F, 0xE1},
             kEoi}),
       true},
      {"restart markers all RST5", 2,
       join({{0x5A, 0xC3},
             {0xFF, 0xD5},
             {0x96, 0x3C},
             {0xFF, 0xD5},
             {0xA5, 0x69},
             {0xFF, 0xD5},
             {0x0F, 0xE1},
             kEoi}),
       true},
      {"a restart marker missing: the rest stays zero", 2,
       join({{0x5A, 0xC3},
             {0xFF, 0xD0},
             {0x96, 0x3C, 0xA5, 0x69},
             {0xFF, 0xD2},
             {0x0F, 0xE1},
             kEoi}),
       true},
      {"fill bytes before a restart marker", 2,
       join({{0x5A, 0xC3},
             {0xFF, 0xFF, 0xD0},
             {0x96, 0x3C},
             {0xFF, 0xD1},
             {0xA5, 0x69},
             {0xFF, 0xD2},
             {0x0F, 0xE1},
             kEoi}),
       true},
      {"restart markers but no interval", 0,
       join({{0x5A, 0xC3}, {0xFF, 0xD0}, {0x96, 0x3C}, {0xFF, 0xD1}, {0xA5, 0x69}, kEoi}), true},
      {"an interval of one block with long data", 1,
       join({rich,
             {0xFF, 0xD0},
             rich,
             {0xFF, 0xD1},
             rich,
             {0xFF, 0xD2},
             rich,
             {0xFF, 0xD3},
             rich,
             kEoi}),
       true},
      {"a restart marker right after the scan header", 2, join({{0xFF, 0xD0}, rich, kEoi}), true},
      {"a broken table after the data ends the image", 0,
       join({rich, {0xFF, 0xC4, 0x00, 0x03, 0x47}, kEoi}), true},
      {"a scan header naming a missing component", 0,
       join({rich, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x07, 0x00, 0x00, 0x3F, 0x00}, kEoi}), false},
  };
}

TEST(JpegEntropy, QuirksOfTheByteStreamAsTheReferenceHasThem) {
  for (const Quirk &q : quirks()) {
    SCOPED_TRACE(q.name);
    const Bytes file = join({header(q.restart_interval), q.stream});
    const jt::Picture reference = jt::reference_decode(file.data(), file.size());
    EXPECT_EQ(reference.ok, q.reference_decodes) << "the table's expectation of stb";
    const jt::FastPicture fast = jt::fast_decode_whole(file.data(), file.size(), {64, 8});
    EXPECT_EQ(jt::whole_mismatch(reference, fast), "");
    if (reference.ok) {
      EXPECT_TRUE(fast.result.decoded) << fast.result.decline_reason;
    }
  }
}

// Bytes of entropy data from a fixed generator, stuffed where they hold 0xFF.
Bytes noise(std::size_t count, std::uint32_t seed) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525U + 1013904223U;
    const auto byte = static_cast<unsigned char>(seed >> 24);
    out.push_back(byte);
    if (byte == 0xFF) {
      out.push_back(0x00);
    }
  }
  return out;
}

// Long data, where the decoder reads most blocks in its fast mode and turns
// to following stb's refills byte by byte near the end: the data ends
// (with EOI, with nothing, with restart markers) before, around and after
// the point where the 2048 blocks of a 64x2048 picture have used it up.
TEST(JpegEntropy, LongDataEndingAnywhereAgreesWithTheReference) {
  int taken = 0;
  int refused = 0;
  for (const std::size_t length :
       {200U, 700U, 1100U, 1300U, 1400U, 1500U, 1600U, 1800U, 2200U, 4000U}) {
    for (int ending = 0; ending < 3; ++ending) {
      SCOPED_TRACE(std::to_string(length) + " bytes, ending " + std::to_string(ending));
      const int restart_interval = ending == 2 ? 300 : 0;
      Bytes stream;
      if (ending == 2) {
        // Restart markers every few hundred bytes, wherever the blocks are.
        for (std::size_t part = 0; part * 350 < length; ++part) {
          const Bytes piece = noise(350, static_cast<std::uint32_t>(length + part));
          stream.insert(stream.end(), piece.begin(), piece.end());
          stream.insert(stream.end(), {0xFF, static_cast<unsigned char>(0xD0 + part % 8)});
        }
      } else {
        stream = noise(length, static_cast<std::uint32_t>(length));
      }
      if (ending != 1) {
        stream.insert(stream.end(), kEoi.begin(), kEoi.end());
      }
      const Bytes file = join({header(restart_interval, 2048), stream});
      const jt::Picture reference = jt::reference_decode(file.data(), file.size());
      const jt::FastPicture fast = jt::fast_decode_whole(file.data(), file.size(), {64, 2048});
      EXPECT_EQ(jt::whole_mismatch(reference, fast), "");
      if (reference.ok) {
        EXPECT_TRUE(fast.result.decoded) << fast.result.decline_reason;
      }
      taken += fast.result.decoded ? 1 : 0;
      refused += reference.ok ? 0 : 1;
    }
  }
  EXPECT_GT(taken, 20) << "the long files were meant to be decoded";
  RecordProperty("long_files_taken", taken);
  RecordProperty("refused_by_stb", refused);
}

// A grey 8192x520 picture (66 560 blocks) whose quantiser for DC is 0, so
// that only the predictor's own range bounds it; DC codes 00 -> size 15,
// 01 -> size 0, 10 -> size 1, 11 -> size 2, and every block ends at once.
Bytes wide_dc_header() {
  Bytes b = {0xFF, 0xD8};
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00, 0x00});
  b.insert(b.end(), 63, 1);
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x02, 0x08, 0x20, 0x00, 0x01, 0x01, 0x11, 0x00});
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x17, 0x00, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  b.insert(b.end(), {15, 0, 1, 2});
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  b.insert(b.end(), {0x00});
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  return b;
}

// Bits written most significant first, 0xFF stuffed, the last byte padded
// with ones.
class BitWriter {
public:
  void put(std::uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = (byte_ << 1) | ((bits >> i) & 1U);
      if (++filled_ == 8) {
        flush_byte();
      }
    }
  }
  Bytes finish() {
    while (filled_ != 0) {
      put(1, 1);
    }
    return out_;
  }

private:
  void flush_byte() {
    out_.push_back(static_cast<unsigned char>(byte_));
    if (byte_ == 0xFF) {
      out_.push_back(0x00);
    }
    byte_ = 0;
    filled_ = 0;
  }
  Bytes out_;
  std::uint32_t byte_ = 0;
  int filled_ = 0;
};

// One block of the header above: its DC difference (-2..2 or +-32767), and
// the end of block.
void put_dc_block(BitWriter &w, int diff) {
  if (diff == 32767 || diff == -32767) {
    w.put(0b00, 2);
    w.put(diff > 0 ? 0x7FFF : 0, 15);
  } else if (diff == 0) {
    w.put(0b01, 2);
  } else if (diff == 1 || diff == -1) {
    w.put(0b10, 2);
    w.put(diff > 0 ? 1 : 0, 1);
  } else {
    w.put(0b11, 2);
    w.put(diff > 0 ? 0b10 : 0b01, 2);
  }
  w.put(0, 1);
}

// The DC predictor brought to INT_MAX or INT_MIN exactly, then one block
// that stays there or goes one past: stb refuses a predictor that leaves
// an int, and so must the whole picture and every read set (whose blocks
// outside it take the reduced path).
TEST(JpegEntropy, DcPredictorAtTheEdgesOfAnIntAsTheReference) {
  struct Case {
    const char *name;
    int sign;
    int last;
    bool reference_decodes;
  };
  const Case cases[] = {{"INT_MAX reached", 1, 0, true},
                        {"one past INT_MAX", 1, 1, false},
                        {"INT_MIN reached", -1, 0, true},
                        {"one past INT_MIN", -1, -1, false}};
  constexpr int kBlocks = 1024 * 65;
  constexpr int kFullSteps = 65538; // 65538 * 32767 = INT_MAX - 1
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    put_dc_block(w, c.sign > 0 ? 1 : -2);
    for (int b = 0; b < kFullSteps; ++b) {
      put_dc_block(w, c.sign * 32767);
    }
    put_dc_block(w, c.last);
    for (int b = kFullSteps + 2; b < kBlocks; ++b) {
      put_dc_block(w, 0);
    }
    const Bytes file = join({wide_dc_header(), w.finish(), kEoi});
    const jt::Picture reference = jt::reference_decode(file.data(), file.size());
    ASSERT_EQ(reference.ok, c.reference_decodes) << "the table's expectation of stb";
    const jt::FastPicture fast = jt::fast_decode_whole(file.data(), file.size(), {8192, 520});
    EXPECT_EQ(jt::whole_mismatch(reference, fast), "");
    EXPECT_EQ(fast.result.decoded, c.reference_decodes) << fast.result.decline_reason;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      jt::Region region({8192, 520}, seed);
      const bool decoded = region.decode(file.data(), file.size()).decoded;
      EXPECT_EQ(decoded, c.reference_decodes) << region.describe();
      if (decoded) {
        EXPECT_EQ(region.mismatch(reference), "") << region.describe();
      }
    }
  }
}

// stb's bit buffer, as a model: 32 bits, refilled a byte
// at a time up to more than 24 while no marker has been met, zero bytes
// after it (and past the end of the file).
struct CodecBits {
  const unsigned char *pos;
  const unsigned char *end;
  std::uint32_t buffer = 0;
  int bits = 0;
  bool nomore = false;

  int get8() { return pos < end ? *pos++ : 0; }
  void grow() {
    do {
      unsigned b = nomore ? 0 : static_cast<unsigned>(get8());
      if (b == 0xFF) {
        int c = get8();
        while (c == 0xFF) {
          c = get8();
        }
        if (c != 0) {
          nomore = true;
          return;
        }
      }
      buffer |= b << (24 - bits);
      bits += 8;
    } while (bits <= 24);
  }
};

// The reader against the model under random checks and reads, on data that
// ends at a marker or at the end of the file: the same count, the same bits
// and the same moment of meeting the marker, in its fast mode far from the
// end and byte by byte near it.
TEST(JpegEntropy, ReaderKeepsTheReferenceBufferCount) {
  namespace ij = tamsel::internal::jpeg;
  std::uint32_t random = 12345;
  const auto next = [&random](std::uint32_t below) {
    random = random * 1664525U + 1013904223U;
    return (random >> 8) % below;
  };
  for (int round = 0; round < 60; ++round) {
    Bytes data = noise(200 + next(900), random);
    if (round % 3 == 0) {
      data.insert(data.end(), {0x12, 0xFF, 0xFF, 0x00, 0x34}); // a fill byte inside stuffing
    }
    const bool marker = round % 2 == 0;
    if (marker) {
      data.insert(data.end(), {0xFF, 0xD3, 0x55, 0x66});
    }
    const ij::EntropySegment segment = ij::find_segment(data.data(), data.data() + data.size());
    ASSERT_EQ(segment.ends_at_marker, marker);
    ij::BitReader reader;
    reader.start(segment, data.data() + data.size());
    CodecBits model{data.data(), data.data() + data.size()};
    for (int step = 0; step < 3000; ++step) {
      const int threshold = static_cast<int>(next(4) == 0 ? 24 : 1 + next(16));
      if (model.bits < threshold) {
        model.grow();
      }
      if (reader.far()) {
        reader.need<true>(threshold);
      } else {
        reader.need<false>(threshold);
      }
      ASSERT_EQ(reader.codec_bits(), model.bits) << "round " << round << ", step " << step;
      ASSERT_EQ(reader.met_marker(), model.nomore) << "round " << round << ", step " << step;
      const int take = std::min(static_cast<int>(next(17)), std::min(model.bits, 16));
      if (take > 0) {
        ASSERT_EQ(reader.peek(take), model.buffer >> (32 - take))
            << "round " << round << ", step " << step;
        reader.consume(take);
        model.buffer <<= take;
        model.bits -= take;
      }
    }
  }
}

// Every allocation of the decoder, failed in turn, gives a decline and
// leaves no block behind; with none failed it decodes as stb.
TEST(JpegEntropy, EachAllocationFailureDeclinesAndReleasesEverything) {
  namespace test_hooks = tamsel::internal::test_hooks;
  struct Form {
    const char *name;
    jt::Script script;
  };
  const Form forms[] = {{"streamed baseline", jt::Script::Sequential},
                        {"baseline scan per component", jt::Script::SequentialPerComponent},
                        {"progressive", jt::Script::SuccessiveApproximation}};
  for (const Form &form : forms) {
    SCOPED_TRACE(form.name);
    jt::Recipe recipe;
    recipe.script = form.script;
    recipe.sampling = {"2x2", {2, 1, 1, 1}, {2, 1, 1, 1}};
    recipe.width = 33;
    recipe.height = 17;
    const Bytes file = jt::encode(recipe);
    ASSERT_FALSE(file.empty());
    const jt::Picture reference = jt::reference_decode(file.data(), file.size());
    ASSERT_TRUE(reference.ok);
    const long blocks_before = test_hooks::live_blocks();
    long nth = 1;
    for (;; ++nth) {
      ASSERT_LT(nth, 100) << "the decode never got through";
      test_hooks::reset();
      test_hooks::fail_allocation(nth);
      const jt::FastPicture fast = jt::fast_decode_whole(file.data(), file.size(), {33, 17});
      const long requested = test_hooks::allocations();
      test_hooks::reset();
      EXPECT_EQ(test_hooks::live_blocks(), blocks_before)
          << "allocation " << nth << " failed: a block leaked";
      if (requested < nth) {
        EXPECT_TRUE(fast.result.decoded) << fast.result.decline_reason;
        EXPECT_EQ(jt::whole_mismatch(reference, fast), "");
        break;
      }
      EXPECT_FALSE(fast.result.decoded) << "allocation " << nth << " failed, yet it decoded";
    }
    EXPECT_GT(nth, 3) << "the decoder allocates its state, rows and ring at least";
  }
}

} // namespace
