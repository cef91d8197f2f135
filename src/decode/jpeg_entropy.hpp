// Huffman decoding of a JPEG's entropy-coded data, bit for bit as stb
// of record decodes it, including what it does where the data runs out.
//
// stb reads its bits through a 32-bit buffer that it refills a byte at
// a time and stops filling at the first marker; from then on it feeds zero
// bits. Its checks ("are there enough bits?") look at that buffer's count,
// so near a marker they can fail, or return a zero without consuming, where
// a decoder with a larger buffer would not. The reader here keeps the real
// bits in a 64-bit buffer refilled several bytes at a time, and beside it
// stb's count as a plain integer (its read position follows from it),
// advanced at exactly the points where stb checks and refills: every
// decision stb makes from its count is made here from the same number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The hot paths of the entropy decoder must inline into the block loops, so
// that the reader's copy stays in registers.
#define TAMSEL_JPEG_INLINE inline __attribute__((always_inline))

namespace tamsel::internal::jpeg {

constexpr int kFastBits = 9;

// A Huffman table as stb builds it. A table never defined is all
// zeros, which decodes every symbol as 0 with no bits; that is what
// stb does with a scan naming an undefined table.
struct HuffmanTable {
  std::uint8_t fast[1 << kFastBits];
  std::uint16_t code[256];
  std::uint8_t values[256];
  std::uint8_t size[257];
  std::uint32_t maxcode[18];
  std::int32_t delta[17];
};

// Builds the table from its 16 code-length counts; false where stb
// refuses them (the values are read after this, as stb reads them).
bool build_huffman(HuffmanTable &table, const int counts[16]) noexcept;
// The combined run/length/value table of small AC coefficients.
void build_fast_ac(std::int16_t fast_ac[1 << kFastBits], const HuffmanTable &table) noexcept;

// Far from the marker a wider table decodes an AC symbol with its extra
// bits in one step whenever both fit in kWideBits: entry = value << 16 |
// run << 8 | code and extra bits' length, 0 where they do not fit (see
// block decoding for why stb's count moves the same).
constexpr int kWideBits = 11;
void build_wide_ac(std::uint32_t wide_ac[1 << kWideBits], const HuffmanTable &table) noexcept;

// The same for a DC table: a code and the extra bits of its difference in
// one step, entry = difference << 16 | their length, 0 where they do not fit
// in kWideBits or stb refuses the code's size.
void build_wide_dc(std::uint32_t wide_dc[1 << kWideBits], const HuffmanTable &table) noexcept;

// A block whose pixels nobody reads needs only the bit position after it.
// Far from the marker a table over the next kSkipBits bits gives the codes
// of up to three AC symbols with their extra bits that lie wholly inside
// them: the bits of all of them (bits 0-4), how far they move the
// coefficient index, 64 more where the last one ends the block (5-11), the
// highest index they may start from (12-18) and the row of kSkipCounts for
// their lengths (19-27); 0 where not even one symbol lies inside.
constexpr int kSkipBits = 12;

// stb checks its count for 16 bits before each symbol, and far from
// the marker a refill there depends on the count alone. A row of
// kSkipCounts gives, for the count n (16 to 32) before up to three symbols
// of known lengths, the count after them and stb's next check, at
// [n & 31]. (The check is made early: stb's next one, for 16 bits or
// more, finds the same count and refills the same.)
struct SkipCountRows {
  std::uint8_t after[300][32];
  std::uint16_t row_of[13][13][13]; // by the three lengths, 0 for none
};
extern const SkipCountRows kSkipCounts;
void build_skip_ac(std::uint32_t skip_ac[1 << kSkipBits], const HuffmanTable &table) noexcept;

// Where a stretch of entropy-coded data ends: at the first marker (0xFF,
// any number of 0xFF fill bytes, then a byte other than 0), or at the end of
// the file, after which stb reads zero bytes for ever.
struct EntropySegment {
  const std::uint8_t *begin;
  const std::uint8_t *end;  // the 0xFF that starts the marker, or the file's end
  std::uint64_t data_bytes; // bytes before the marker once stuffing is removed
  bool ends_at_marker;
  std::uint8_t marker;              // valid when ends_at_marker
  const std::uint8_t *after_marker; // the byte after the marker's code
};

EntropySegment find_segment(const std::uint8_t *begin, const std::uint8_t *file_end) noexcept;

// stb's dezigzag order, with the 15 entries past the end it keeps for
// corrupt runs.
extern const std::uint8_t kDezigzag[64 + 15];

// stb's state is its bit count n alone: it has read (C + n) / 8 bytes
// after consuming C bits, and a refill at n <= 24 that does not meet the
// marker always ends with n = 25 + (n + 7) % 8. Far from the marker (the
// "far" mode) no refill can meet it, so the count advances by that formula
// and no check on it can fail; near the marker every refill is followed
// byte by byte.
class BitReader {
public:
  // Bytes a block can consume at most (64 symbols of 31 bits), with room for
  // stb's and this reader's read-ahead.
  static constexpr std::uint64_t kFarMargin = 300;

  void start(const EntropySegment &segment, const std::uint8_t *file_end) noexcept {
    pos_ = segment.begin;
    segment_end_ = segment.end;
    file_end_ = file_end;
    acc_ = 0;
    acc_bits_ = 0;
    read_ = 0;
    codec_bits_ = 0;
    data_bytes_ = segment.ends_at_marker ? segment.data_bytes : UINT64_MAX - kFarMargin;
    nomore_ = false;
    refill();
  }

  // True when a whole block can be decoded without stb meeting the marker.
  [[nodiscard]] bool far() const noexcept { return read_ + kFarMargin <= data_bytes_; }
  // How many blocks in a row are certainly far from the marker: each
  // moves the read position by less than kFarMargin, so every one of them
  // starts where far() would hold.
  [[nodiscard]] std::uint64_t far_blocks() const noexcept {
    return far() ? (data_bytes_ - read_) / kFarMargin : 0;
  }

  // stb's "if (code_bits < need) refill" check, with its refill.
  template <bool Far = false> TAMSEL_JPEG_INLINE void need(int bits) noexcept {
    if constexpr (Far) {
      codec_bits_ = far_grow(codec_bits_, bits);
    } else if (codec_bits_ < bits) {
      codec_grow();
    }
    if (acc_bits_ < 32) {
      refill();
    }
  }
  // Far from the marker: `count` single bits read one by one, as stb
  // reads correction bits, without their values. stb checks for one
  // bit before each, which refills only an empty count, to 32.
  TAMSEL_JPEG_INLINE void skip_bit_run(int count) noexcept {
    const int n = codec_bits_;
    codec_bits_ = count <= n ? n - count : (n - count) & 31;
    while (count > 0) {
      if (acc_bits_ < 32) {
        refill();
      }
      const int take = count < 32 ? count : 32;
      acc_ <<= take;
      acc_bits_ -= take;
      count -= take;
    }
    if (acc_bits_ < 32) {
      refill();
    }
  }
  // Only the real buffer's refill, the count being checked already.
  TAMSEL_JPEG_INLINE void refill_bits() noexcept {
    if (acc_bits_ < 32) {
      refill();
    }
  }
  // stb's bit count (real bits and the zeros fed after a marker).
  [[nodiscard]] int codec_bits() const noexcept { return codec_bits_; }
  // True once stb's refill has met the marker that ends the segment.
  [[nodiscard]] bool met_marker() const noexcept { return nomore_; }

  [[nodiscard]] std::uint32_t peek_fast() const noexcept {
    return static_cast<std::uint32_t>(acc_ >> (64 - kFastBits));
  }
  [[nodiscard]] std::uint32_t peek16() const noexcept {
    return static_cast<std::uint32_t>(acc_ >> 48);
  }
  [[nodiscard]] std::uint32_t peek(int bits) const noexcept {
    return static_cast<std::uint32_t>(acc_ >> (64 - bits));
  }
  TAMSEL_JPEG_INLINE void consume(int bits) noexcept {
    acc_ <<= bits;
    acc_bits_ -= bits;
    codec_bits_ -= bits;
  }

  // Far from the marker, with the count checked for 16 bits: the bits of
  // up to three symbols taken at once, and the count moved by their row of
  // kSkipCounts.
  TAMSEL_JPEG_INLINE void consume_symbols(int total, const std::uint8_t *count_row) noexcept {
    acc_ <<= total;
    acc_bits_ -= total;
    codec_bits_ = count_row[codec_bits_ & 31];
  }

  // stb's receive-and-extend: 0 without consuming when it has too few bits.
  template <bool Far = false> TAMSEL_JPEG_INLINE int extend_receive(int n) noexcept {
    need<Far>(n);
    if (codec_bits_ < n) {
      return 0;
    }
    const auto k = static_cast<std::int32_t>(peek(n));
    // The top bit set means a positive value; else k - (2^n - 1).
    const std::int32_t negative = static_cast<std::int32_t>(acc_ >> 63) - 1;
    consume(n);
    return k + (negative & (1 - (1 << n)));
  }
  template <bool Far = false> TAMSEL_JPEG_INLINE int get_bits(int n) noexcept {
    need<Far>(n);
    if (codec_bits_ < n) {
      return 0;
    }
    const int k = static_cast<int>(peek(n));
    consume(n);
    return k;
  }
  template <bool Far = false> TAMSEL_JPEG_INLINE bool get_bit() noexcept {
    need<Far>(1);
    if (codec_bits_ < 1) {
      return false;
    }
    const bool bit = (acc_ >> 63) != 0;
    consume(1);
    return bit;
  }

  // get_bit() when wanted is 1, and nothing when it is 0. Far from the
  // marker it makes the count check either way, without a branch on wanted:
  // there a refill depends on the count alone, so stb's own check
  // before it next consumes finds the same count and does the same. Near
  // the marker an extra check could meet it early, so only stb's
  // checks are made.
  template <bool Far = false> TAMSEL_JPEG_INLINE int get_bit_if(int wanted) noexcept {
    if constexpr (!Far) {
      return wanted != 0 && get_bit<false>() ? 1 : 0;
    }
    need<Far>(1);
    const int take = wanted & (codec_bits_ >= 1 ? 1 : 0);
    const int bit = take & static_cast<int>(acc_ >> 63);
    acc_ <<= take;
    acc_bits_ -= take;
    codec_bits_ -= take;
    return bit;
  }

private:
  // The count after stb's check for `bits` far from the marker: below
  // them it reads bytes until it holds more than 24 bits. Without a branch:
  // whether the check refills is as good as random.
  static TAMSEL_JPEG_INLINE int far_grow(int n, int bits) noexcept {
    const int grown = 25 + ((n + 7) & 7);
    const int mask = -static_cast<int>(n < bits);
    return n ^ ((n ^ grown) & mask);
  }

  // stb's byte-at-a-time refill, on its count: it reads until it holds
  // more than 24 bits, and stops at the marker.
  void codec_grow() noexcept {
    const int bytes = ((24 - codec_bits_) >> 3) + 1;
    if (nomore_) {
      codec_bits_ += 8 * bytes;
      return;
    }
    const std::uint64_t consumed = read_ * 8 - static_cast<std::uint64_t>(acc_bits_);
    const std::uint64_t codec_read = (consumed + static_cast<std::uint64_t>(codec_bits_)) / 8;
    const std::uint64_t left = data_bytes_ - codec_read;
    if (left >= static_cast<std::uint64_t>(bytes)) {
      codec_bits_ += 8 * bytes;
    } else {
      codec_bits_ += 8 * static_cast<int>(left);
      nomore_ = true;
    }
  }

  // Fills the real buffer to at least 57 bits; past the segment it adds zeros.
  TAMSEL_JPEG_INLINE void refill() noexcept {
    while (acc_bits_ <= 56) {
      if (segment_end_ - pos_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, pos_, 8);
        word = __builtin_bswap64(word);
        const std::uint64_t inverted = ~word;
        if (((inverted - 0x0101010101010101ULL) & ~inverted & 0x8080808080808080ULL) == 0) {
          const int bytes = (64 - acc_bits_) >> 3;
          const int bits = bytes * 8;
          const std::uint64_t chunk = bits == 64 ? word : word >> (64 - bits);
          acc_ |= chunk << (64 - acc_bits_ - bits);
          acc_bits_ += bits;
          pos_ += bytes;
          read_ += static_cast<std::uint64_t>(bytes);
          return;
        }
      }
      std::uint64_t byte = 0;
      if (pos_ < segment_end_) {
        byte = *pos_++;
        if (byte == 0xFF) {
          // Inside a segment a 0xFF is always followed by fill bytes and a
          // stuffed zero, or by the end of the file.
          while (pos_ < file_end_ && *pos_ == 0xFF) {
            ++pos_;
          }
          if (pos_ < file_end_) {
            ++pos_;
          }
        }
      }
      acc_ |= byte << (56 - acc_bits_);
      acc_bits_ += 8;
      ++read_;
    }
  }

  const std::uint8_t *pos_ = nullptr;
  const std::uint8_t *segment_end_ = nullptr;
  const std::uint8_t *file_end_ = nullptr;
  std::uint64_t acc_ = 0;
  int acc_bits_ = 0;
  std::uint64_t read_ = 0; // data bytes taken into acc_, zeros past the end included
  int codec_bits_ = 0;
  std::uint64_t data_bytes_ = 0;
  bool nomore_ = false;
};

// One Huffman symbol, or -1 where stb fails.
template <bool Far = false>
TAMSEL_JPEG_INLINE int huff_decode(BitReader &bits, const HuffmanTable &table) noexcept {
  bits.need<Far>(16);
  const std::uint32_t c = bits.peek_fast();
  const int k = table.fast[c];
  if (k < 255) {
    const int s = table.size[k];
    if constexpr (!Far) {
      if (s > bits.codec_bits()) {
        return -1;
      }
    }
    bits.consume(s);
    return table.values[k];
  }
  const std::uint32_t temp = bits.peek16();
  int length = kFastBits + 1;
  while (length < 17 && temp >= table.maxcode[length]) {
    ++length;
  }
  if (length == 17) {
    return -1;
  }
  if constexpr (!Far) {
    if (length > bits.codec_bits()) {
      return -1;
    }
  }
  const std::int64_t id = static_cast<std::int64_t>(bits.peek(length)) + table.delta[length];
  if (id < 0 || id >= 256) {
    return -1;
  }
  bits.consume(length);
  return table.values[id];
}

// Per-component prediction state and the tables a block needs.
struct BlockTables {
  const HuffmanTable *dc;
  const std::uint32_t *wide_dc;
  const HuffmanTable *ac;
  const std::int16_t *fast_ac;
  const std::uint32_t *wide_ac;
  const std::uint32_t *skip_ac;
  const std::uint16_t *dequant;
};

// A sequential block, dequantised in natural order; false where stb fails.
bool decode_block(BitReader &bits, std::int16_t data[64], const BlockTables &tables,
                  int &dc_pred) noexcept;
// The same block read for its DC predictor and bit position only, with
// stb's checks and failures, its coefficients neither computed nor stored.
bool skip_block(BitReader &bits, const BlockTables &tables, int &dc_pred) noexcept;

// One block of an MCU: its tables and predictor, and where its coefficients
// go (dequantised in natural order), or nullptr for a block read for its DC
// predictor and bit position only.
struct BlockStep {
  const BlockTables *tables;
  int *dc_pred;
  std::int16_t *data;
};
// The `count` blocks of `steps` in turn, `repeat` times over (one MCU's
// blocks for each of `repeat` MCUs), exactly as decode_block and skip_block
// would read them one by one; false where stb fails. Far from the marker
// the reader stays in registers from block to block.
bool decode_blocks(BitReader &bits, const BlockStep *steps, int count, int repeat) noexcept;

// Progressive scans: stb's first and refining passes, on a block's
// coefficients kept in zigzag order.
struct ProgressiveScan {
  int spec_start;
  int spec_end;
  int succ_high;
  int succ_low;
  int eob_run;
};
bool decode_block_dc(BitReader &bits, std::int16_t data[64], const HuffmanTable &dc,
                     ProgressiveScan &scan, int &dc_pred) noexcept;
bool decode_block_ac(BitReader &bits, std::int16_t data[64], const HuffmanTable &ac,
                     const std::int16_t *fast_ac, const std::uint32_t *wide_ac,
                     ProgressiveScan &scan) noexcept;
// The same passes on a block outside the read set, of which only the map
// of nonzero coefficients is kept (bit k for zigzag position k; the DC's
// bit is not kept, no later pass reading it): the same bits read, the same
// checks and failures.
bool decode_block_dc(BitReader &bits, std::uint64_t &nonzero, const HuffmanTable &dc,
                     ProgressiveScan &scan, int &dc_pred) noexcept;
bool decode_block_ac(BitReader &bits, std::uint64_t &nonzero, const HuffmanTable &ac,
                     const std::int16_t *fast_ac, const std::uint32_t *wide_ac,
                     ProgressiveScan &scan) noexcept;
// A block of the read set as a progressive file keeps it, in about half the
// bytes of 64 shorts: the DC apart, the AC coefficients (zigzag slots 1-63)
// a signed byte each while every one fits, all of them as shorts in `wide`
// once one does not. A pass that stores a value beyond a byte widens the
// block into `spare` (64 shorts of the caller's, who may then move them to
// where the block keeps them). The values, wrap-around included, are those
// of the 16-bit layout.
struct CompactBlock {
  std::int16_t *dc;
  std::int8_t *narrow;
  std::int16_t *wide;
  std::int16_t *spare;
};
bool decode_block_dc(BitReader &bits, const CompactBlock &block, const HuffmanTable &dc,
                     ProgressiveScan &scan, int &dc_pred) noexcept;
bool decode_block_ac(BitReader &bits, CompactBlock &block, const HuffmanTable &ac,
                     const std::int16_t *fast_ac, const std::uint32_t *wide_ac,
                     ProgressiveScan &scan) noexcept;

} // namespace tamsel::internal::jpeg
