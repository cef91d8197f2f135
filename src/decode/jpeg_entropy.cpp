#include "decode/jpeg_entropy.hpp"

#include <emmintrin.h>

#include <climits>
#include <type_traits>

namespace tamsel::internal::jpeg {

const std::uint8_t kDezigzag[64 + 15] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

bool build_huffman(HuffmanTable &table, const int counts[16]) noexcept {
  int k = 0;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < counts[i]; ++j) {
      table.size[k++] = static_cast<std::uint8_t>(i + 1);
      if (k >= 257) {
        return false;
      }
    }
  }
  table.size[k] = 0;

  std::uint32_t code = 0;
  k = 0;
  int j = 1;
  for (; j <= 16; ++j) {
    table.delta[j] = static_cast<std::int32_t>(k - static_cast<std::int64_t>(code));
    if (table.size[k] == j) {
      while (table.size[k] == j) {
        table.code[k++] = static_cast<std::uint16_t>(code++);
      }
      if (code - 1 >= (1U << j)) {
        return false;
      }
    }
    table.maxcode[j] = code << (16 - j);
    code <<= 1;
  }
  table.maxcode[j] = 0xffffffffU;

  std::memset(table.fast, 255, sizeof table.fast);
  for (int i = 0; i < k; ++i) {
    const int s = table.size[i];
    if (s <= kFastBits) {
      const int c = table.code[i] << (kFastBits - s);
      const int m = 1 << (kFastBits - s);
      for (int n = 0; n < m; ++n) {
        table.fast[c + n] = static_cast<std::uint8_t>(i);
      }
    }
  }
  return true;
}

void build_fast_ac(std::int16_t fast_ac[1 << kFastBits], const HuffmanTable &table) noexcept {
  for (int i = 0; i < (1 << kFastBits); ++i) {
    const std::uint8_t fast = table.fast[i];
    fast_ac[i] = 0;
    if (fast == 255) {
      continue;
    }
    const int rs = table.values[fast];
    const int run = (rs >> 4) & 15;
    const int magbits = rs & 15;
    const int len = table.size[fast];
    if (magbits == 0 || len + magbits > kFastBits) {
      continue;
    }
    int k = ((i << len) & ((1 << kFastBits) - 1)) >> (kFastBits - magbits);
    const int m = 1 << (magbits - 1);
    if (k < m) {
      k += static_cast<int>((~0U << magbits) + 1);
    }
    if (k >= -128 && k <= 127) {
      fast_ac[i] = static_cast<std::int16_t>((k * 256) + (run * 16) + (len + magbits));
    }
  }
}

void build_wide_ac(std::uint32_t wide_ac[1 << kWideBits], const HuffmanTable &table) noexcept {
  std::memset(wide_ac, 0, sizeof(std::uint32_t) << kWideBits);
  int symbols = 0;
  while (symbols < 256 && table.size[symbols] != 0) {
    ++symbols;
  }
  for (int x = 0; x < symbols; ++x) {
    const int length = table.size[x];
    const int rs = table.values[x];
    const int size = rs & 15;
    if (size == 0 || length + size > kWideBits) {
      continue;
    }
    const int spare = kWideBits - length - size;
    for (int extra = 0; extra < (1 << size); ++extra) {
      int value = extra;
      if (value < (1 << (size - 1))) {
        value -= (1 << size) - 1;
      }
      const std::uint32_t entry =
          static_cast<std::uint32_t>(static_cast<std::uint16_t>(value)) << 16 |
          static_cast<std::uint32_t>(rs >> 4) << 8 | static_cast<std::uint32_t>(length + size);
      const int first = ((table.code[x] << size) | extra) << spare;
      for (int fill = 0; fill < (1 << spare); ++fill) {
        wide_ac[first + fill] = entry;
      }
    }
  }
}

namespace {

// The symbol whose code starts a 16-bit window of which only the first
// `known` bits are real (the rest zeros), as stb finds it;
// -1 where its code does not lie inside the known bits or stb fails.
int symbol_within(const HuffmanTable &table, std::uint32_t window, int known,
                  int &length) noexcept {
  const int fast = table.fast[window >> (16 - kFastBits)];
  if (fast != 255) {
    length = table.size[fast];
    return length <= known ? fast : -1;
  }
  for (int l = kFastBits + 1; l <= known; ++l) {
    if (window < table.maxcode[l]) {
      const std::int64_t id = static_cast<std::int64_t>(window >> (16 - l)) + table.delta[l];
      length = l;
      return id >= 0 && id < 256 ? static_cast<int>(id) : -1;
    }
  }
  return -1;
}

} // namespace

// Each window is looked up as stb's decoder looks it up, so that a code
// the table holds is one stb finds there.
void build_wide_dc(std::uint32_t wide_dc[1 << kWideBits], const HuffmanTable &table) noexcept {
  for (int index = 0; index < (1 << kWideBits); ++index) {
    wide_dc[index] = 0;
    int length = 0;
    const auto window = static_cast<std::uint32_t>(index) << (16 - kWideBits);
    const int symbol = symbol_within(table, window, kWideBits, length);
    if (symbol < 0) {
      continue;
    }
    const int size = table.values[symbol];
    if (size > 15 || length + size > kWideBits) {
      continue;
    }
    const int extra = (index >> (kWideBits - length - size)) & ((1 << size) - 1);
    int value = extra;
    if (size != 0 && extra < (1 << (size - 1))) {
      value -= (1 << size) - 1;
    }
    wide_dc[index] = static_cast<std::uint32_t>(static_cast<std::uint16_t>(value)) << 16 |
                     static_cast<std::uint32_t>(length + size);
  }
}

namespace {

constexpr int grown(int n) noexcept { return n < 16 ? 25 + ((n + 7) & 7) : n; }

constexpr SkipCountRows make_skip_counts() noexcept {
  SkipCountRows rows{};
  int next = 1;
  for (int a = 1; a <= kSkipBits; ++a) {
    for (int b = 0; a + b <= kSkipBits; ++b) {
      for (int c = 0; a + b + c <= kSkipBits; ++c) {
        if (b == 0 && c != 0) {
          continue;
        }
        for (int n = 16; n <= 32; ++n) {
          rows.after[next][n & 31] = static_cast<std::uint8_t>(grown(grown(grown(n - a) - b) - c));
        }
        rows.row_of[a][b][c] = static_cast<std::uint16_t>(next++);
      }
    }
  }
  return rows;
}

} // namespace

constexpr SkipCountRows kSkipCounts = make_skip_counts();

void build_skip_ac(std::uint32_t skip_ac[1 << kSkipBits], const HuffmanTable &table) noexcept {
  for (int index = 0; index < (1 << kSkipBits); ++index) {
    int used = 0;
    int advance = 0;
    int lengths[3] = {};
    int count = 0;
    bool ends = false;
    while (count < 3 && !ends) {
      const int known = kSkipBits - used;
      const std::uint32_t window =
          (static_cast<std::uint32_t>(index) << (16 - kSkipBits + used)) & 0xFFFFU;
      int length = 0;
      const int symbol = symbol_within(table, window, known, length);
      if (symbol < 0) {
        break;
      }
      const int rs = table.values[symbol];
      const int size = rs & 15;
      if (length + size > known) {
        break;
      }
      lengths[count++] = length + size;
      used += length + size;
      if (size != 0) {
        advance += (rs >> 4) + 1;
      } else if (rs == 0xf0) {
        advance += 16;
      } else {
        ends = true;
      }
    }
    // stb reads the next symbol only while the index is below 64, so
    // the symbols are taken together from an index up to `limit` (the last
    // one, an end of block, read there too).
    const int row = kSkipCounts.row_of[lengths[0]][lengths[1]][lengths[2]];
    const int limit = 64 - advance - (ends ? 1 : 0);
    skip_ac[index] = count == 0
                         ? 0
                         : static_cast<std::uint32_t>(used | (advance + (ends ? 64 : 0)) << 5 |
                                                      limit << 12 | row << 19);
  }
}

EntropySegment find_segment(const std::uint8_t *begin, const std::uint8_t *file_end) noexcept {
  EntropySegment segment{begin, file_end, 0, false, 0, file_end};
  const std::uint8_t *p = begin;
  while (p < file_end) {
    const auto *ff = static_cast<const std::uint8_t *>(
        std::memchr(p, 0xFF, static_cast<std::size_t>(file_end - p)));
    if (ff == nullptr) {
      segment.data_bytes += static_cast<std::uint64_t>(file_end - p);
      return segment;
    }
    segment.data_bytes += static_cast<std::uint64_t>(ff - p);
    const std::uint8_t *next = ff + 1;
    while (next < file_end && *next == 0xFF) {
      ++next;
    }
    if (next == file_end) {
      // A trailing 0xFF reads as data: stb reads a zero past the end.
      segment.data_bytes += 1;
      return segment;
    }
    if (*next == 0) {
      segment.data_bytes += 1;
      p = next + 1;
      continue;
    }
    segment.end = ff;
    segment.ends_at_marker = true;
    segment.marker = *next;
    segment.after_marker = next + 1;
    return segment;
  }
  return segment;
}

namespace {

// stb's check that a + b fits in an int, without its branches on the
// signs (as good as random for DC differences).
TAMSEL_JPEG_INLINE bool add_fits(int a, int b) noexcept {
  int sum = 0;
  return !__builtin_add_overflow(a, b, &sum);
}

// stb's check that a * b fits in a short. Its factors here are never
// negative (a quantiser or a power of two), where the check is the plain
// range of the product, computed without its divisions.
bool product_fits_short(int a, int b) noexcept {
  if (b >= 0) {
    const std::int64_t product = std::int64_t{a} * b;
    return product >= SHRT_MIN && product <= SHRT_MAX;
  }
  if (b == -1) {
    return true;
  }
  if ((a >= 0) == (b >= 0)) {
    return a <= SHRT_MAX / b;
  }
  if (b < 0) {
    return a <= SHRT_MIN / b;
  }
  return a >= SHRT_MIN / b;
}

// Store: the coefficients are wanted; else only the checks and the bits.
template <bool Far, bool Store>
TAMSEL_JPEG_INLINE bool block_impl(BitReader &bits, std::int16_t data[64],
                                   const BlockTables &tables, int &dc_pred) noexcept {
  bits.template need<Far>(16);
  int diff = 0;
  // Far from the marker the count is at least 16 after the check, so
  // stb's check before the extra bits cannot refill while code and
  // bits fit in 16: one step moves it as stb's two do.
  const std::uint32_t wide_dc = Far ? tables.wide_dc[bits.peek(kWideBits)] : 0;
  if (wide_dc != 0) {
    bits.consume(static_cast<int>(wide_dc & 31));
    diff = static_cast<std::int16_t>(wide_dc >> 16);
  } else {
    const int t = huff_decode<Far>(bits, *tables.dc);
    if (t < 0 || t > 15) {
      return false;
    }
    diff = t != 0 ? bits.template extend_receive<Far>(t) : 0;
  }
  if constexpr (Store) {
    std::memset(data, 0, 64 * sizeof data[0]);
  }
  if (!add_fits(dc_pred, diff)) {
    return false;
  }
  const int dc = dc_pred + diff;
  dc_pred = dc;
  const std::uint16_t *dequant = tables.dequant;
  if (!product_fits_short(dc, dequant[0])) {
    return false;
  }
  if constexpr (Store) {
    data[0] = static_cast<std::int16_t>(dc * dequant[0]);
  }

  const std::int16_t *fast_ac = tables.fast_ac;
  int k = 1;
  do {
    bits.template need<Far>(16);
    if constexpr (Far && !Store) {
      // Symbols in threes while the table has them; the count stays checked.
      // (An empty entry's limit is 0, below every index.)
      std::uint32_t entry = tables.skip_ac[bits.peek(kSkipBits)];
      while (k <= static_cast<int>((entry >> 12) & 127)) {
        bits.consume_symbols(static_cast<int>(entry & 31), kSkipCounts.after[entry >> 19]);
        k += static_cast<int>((entry >> 5) & 127);
        if (k >= 64) {
          return true;
        }
        bits.refill_bits();
        entry = tables.skip_ac[bits.peek(kSkipBits)];
      }
    }
    if constexpr (Far && Store) {
      // stb takes a small value with its code in one step, and any
      // other code first, then its extra bits after a count check. With at
      // least 16 bits counted before the symbol that check cannot fire
      // while code and bits fit in 16, so the wider step moves the count
      // exactly as stb's two.
      const std::uint32_t wide = tables.wide_ac[bits.peek(kWideBits)];
      if (wide != 0) {
        k += static_cast<int>((wide >> 8) & 15);
        bits.consume(static_cast<int>(wide & 31));
        const int zig = kDezigzag[k++];
        data[zig] = static_cast<std::int16_t>(static_cast<std::int16_t>(wide >> 16) * dequant[zig]);
        continue;
      }
    }
    const int r = fast_ac[bits.peek_fast()];
    if (r != 0) {
      k += (r >> 4) & 15;
      const int s = r & 15;
      // Far from the marker the count is at least 16 here.
      if constexpr (!Far) {
        if (s > bits.codec_bits()) {
          return false;
        }
      }
      bits.consume(s);
      const int zig = kDezigzag[k++];
      if constexpr (Store) {
        data[zig] = static_cast<std::int16_t>((r >> 8) * dequant[zig]);
      }
    } else {
      const int rs = huff_decode<Far>(bits, *tables.ac);
      if (rs < 0) {
        return false;
      }
      const int s = rs & 15;
      const int run = rs >> 4;
      if (s == 0) {
        if (rs != 0xf0) {
          break;
        }
        k += 16;
      } else {
        k += run;
        const int zig = kDezigzag[k++];
        const int value = bits.template extend_receive<Far>(s);
        if constexpr (Store) {
          data[zig] = static_cast<std::int16_t>(value * dequant[zig]);
        }
      }
    }
  } while (k < 64);
  return true;
}

// Set bits, without the instruction the baseline ISA lacks.
TAMSEL_JPEG_INLINE int ones(std::uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// Where a progressive pass keeps what it decodes: a block's coefficients,
// or for a block outside the read set only which of them are nonzero (all a
// later pass reads of them: a refinement takes a correction bit for each
// nonzero coefficient and places new ones among the zeros).
class Coefficients {
public:
  explicit Coefficients(std::int16_t *data) noexcept : data_(data) {}
  void clear() noexcept { std::memset(data_, 0, 64 * sizeof data_[0]); }
  void put(int k, int value) noexcept { data_[k] = static_cast<std::int16_t>(value); }
  void add_dc(int bit) noexcept { data_[0] = static_cast<std::int16_t>(data_[0] + bit); }
  [[nodiscard]] bool nonzero(int k) const noexcept { return data_[k] != 0; }
  // One correction bit, applied away from zero as stb does;
  // branch-free, since the bits are as good as random.
  void refine(int k, int set, std::int16_t bit) noexcept {
    std::int16_t &p = data_[k];
    const int apply = set & ((p & bit) == 0 ? 1 : 0);
    const int step = p > 0 ? bit : -bit;
    p = static_cast<std::int16_t>(p + (step & -apply));
  }

private:
  std::int16_t *data_;
};

// A refinement never makes a nonzero coefficient zero: it moves it away from
// zero by a bit of at most 2^13, and a 16-bit value cannot wrap to 0 that way.
class NonzeroMap {
public:
  explicit NonzeroMap(std::uint64_t &map) noexcept : map_(map) {}
  void clear() noexcept { map_ = 0; }
  // The value as stb stores it, a short: nonzero or not.
  void put(int k, int value) noexcept {
    const std::uint64_t one = std::uint64_t{1} << k;
    map_ = static_cast<std::int16_t>(value) != 0 ? map_ | one : map_ & ~one;
  }
  void add_dc(int /*bit*/) noexcept {}
  [[nodiscard]] bool nonzero(int k) const noexcept { return ((map_ >> k) & 1) != 0; }
  void refine(int /*k*/, int /*set*/, std::int16_t /*bit*/) noexcept {}
  [[nodiscard]] std::uint64_t bits() const noexcept { return map_; }
  // Far from the marker: the correction bits of the coefficients in
  // `nonzero`, read past.
  void set_bits(std::uint64_t map) noexcept { map_ = map; }
  static void pass(BitReader &bits, std::uint64_t nonzero, std::int16_t /*bit*/) noexcept {
    bits.skip_bit_run(ones(nonzero));
  }

private:
  std::uint64_t &map_;
};

// The DC passes on a read set's block in the compact layout (CompactBlock):
// the DC apart, a first pass clearing the AC slots of whichever layout.
class CompactDc {
public:
  explicit CompactDc(const CompactBlock &block) noexcept
      : dc_(block.dc), narrow_(block.narrow), wide_(block.wide) {}
  // A block still zero is not written: its memory is touched only once a
  // pass stores a coefficient in it.
  void clear() noexcept {
    *dc_ = 0;
    static constexpr std::int8_t kZeros[64] = {};
    if (std::memcmp(narrow_, kZeros, sizeof kZeros) != 0) {
      std::memset(narrow_, 0, sizeof kZeros);
    }
    if (wide_ != nullptr) {
      std::memset(wide_, 0, 64 * sizeof wide_[0]);
    }
  }
  // Only ever the DC's slot.
  void put(int /*k*/, int value) noexcept { *dc_ = static_cast<std::int16_t>(value); }
  void add_dc(int bit) noexcept { *dc_ = static_cast<std::int16_t>(*dc_ + bit); }

private:
  std::int16_t *dc_;
  std::int8_t *narrow_;
  std::int16_t *wide_;
};

template <bool Far, typename Store>
bool dc_impl(BitReader &bits, Store store, const HuffmanTable &dc, ProgressiveScan &scan,
             int &dc_pred) noexcept {
  if (scan.spec_end != 0) {
    return false;
  }
  bits.template need<Far>(16);
  if (scan.succ_high == 0) {
    store.clear();
    const int t = huff_decode<Far>(bits, dc);
    if (t < 0 || t > 15) {
      return false;
    }
    const int diff = t != 0 ? bits.template extend_receive<Far>(t) : 0;
    if (!add_fits(dc_pred, diff)) {
      return false;
    }
    const int value = dc_pred + diff;
    dc_pred = value;
    if (!product_fits_short(value, 1 << scan.succ_low)) {
      return false;
    }
    store.put(0, value * (1 << scan.succ_low));
  } else if (bits.template get_bit<Far>()) {
    store.add_dc(1 << scan.succ_low);
  }
  return true;
}

// A progressive file's coefficients are kept in zigzag order, the order
// its passes walk (they are put in natural order when transformed). Past 63
// stb's table keeps a corrupt run at the last position.
TAMSEL_JPEG_INLINE int zigzag_slot(int k) noexcept { return k < 64 ? k : 63; }

// A refinement pass far from the marker, taken a run at a time on the map
// of nonzero coefficients: a symbol's walk over the band reads a correction
// bit for each nonzero coefficient it passes and places the new one at the
// run's zero. (Far from the marker a check for one bit refills only an
// empty count, so reading the bits of the nonzero coefficients alone, with
// their checks, leaves the count as stb's walk does.)
template <typename Store>
bool refine_far(BitReader &bits, Store store, const HuffmanTable &ac,
                ProgressiveScan &scan) noexcept {
  const int end = scan.spec_end;
  const std::uint64_t band = (end == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end + 1)) - 1) &
                             (~std::uint64_t{0} << scan.spec_start);
  const auto bit = static_cast<std::int16_t>(1 << scan.succ_low);
  std::uint64_t map = store.bits();
  if (scan.eob_run != 0) {
    --scan.eob_run;
    store.pass(bits, map & band, bit);
    return true;
  }
  int k = scan.spec_start;
  do {
    const int rs = huff_decode<true>(bits, ac);
    if (rs < 0) {
      return false;
    }
    int s = rs & 15;
    const int run = rs >> 4;
    // An end of band passes every position left; any other symbol places
    // its value (0 for a zero run) at the run's zero.
    bool places = true;
    if (s == 0) {
      if (run < 15) {
        scan.eob_run = (1 << run) - 1;
        if (run != 0) {
          scan.eob_run += bits.get_bits<true>(run);
        }
        places = false;
      }
    } else {
      if (s != 1) {
        return false;
      }
      bits.get_bit<true>();
    }
    const std::uint64_t from = band & (~std::uint64_t{0} << k);
    int target = 64;
    if (places) {
      std::uint64_t zeros = ~map & from;
      for (int r = 0; r < run && zeros != 0; ++r) {
        zeros &= zeros - 1;
      }
      if (zeros != 0) {
        target = __builtin_ctzll(zeros);
      }
    }
    const std::uint64_t passed = target == 64 ? from : from & ((std::uint64_t{1} << target) - 1);
    store.pass(bits, map & passed, bit);
    if (target == 64) {
      k = end + 1;
    } else {
      if (s != 0) {
        map |= std::uint64_t{1} << target;
      }
      k = target + 1;
    }
  } while (k <= end);
  store.set_bits(map);
  return true;
}

template <bool Far, typename Store>
bool ac_impl(BitReader &bits, Store store, const HuffmanTable &ac, const std::int16_t *fast_ac,
             const std::uint32_t *wide_ac, ProgressiveScan &scan) noexcept {
  if (scan.spec_start == 0) {
    return false;
  }
  if constexpr (Far && std::is_same_v<Store, NonzeroMap>) {
    if (scan.succ_high != 0) {
      return refine_far(bits, store, ac, scan);
    }
  }
  if (scan.succ_high == 0) {
    const int shift = scan.succ_low;
    if (scan.eob_run != 0) {
      --scan.eob_run;
      return true;
    }
    int k = scan.spec_start;
    do {
      bits.template need<Far>(16);
      if constexpr (Far) {
        // As in a sequential block: one step for code and extra bits.
        const std::uint32_t wide = wide_ac[bits.peek(kWideBits)];
        if (wide != 0) {
          k += static_cast<int>((wide >> 8) & 15);
          bits.consume(static_cast<int>(wide & 31));
          store.put(zigzag_slot(k++), static_cast<std::int16_t>(wide >> 16) * (1 << shift));
          continue;
        }
      }
      const int r = fast_ac[bits.peek_fast()];
      if (r != 0) {
        k += (r >> 4) & 15;
        const int s = r & 15;
        if (s > bits.codec_bits()) {
          return false;
        }
        bits.consume(s);
        store.put(zigzag_slot(k++), (r >> 8) * (1 << shift));
      } else {
        const int rs = huff_decode<Far>(bits, ac);
        if (rs < 0) {
          return false;
        }
        const int s = rs & 15;
        const int run = rs >> 4;
        if (s == 0) {
          if (run < 15) {
            scan.eob_run = 1 << run;
            if (run != 0) {
              scan.eob_run += bits.template get_bits<Far>(run);
            }
            --scan.eob_run;
            break;
          }
          k += 16;
        } else {
          k += run;
          const int slot = zigzag_slot(k++);
          store.put(slot, bits.template extend_receive<Far>(s) * (1 << shift));
        }
      }
    } while (k <= scan.spec_end);
    return true;
  }

  const auto bit = static_cast<std::int16_t>(1 << scan.succ_low);
  if (scan.eob_run != 0) {
    --scan.eob_run;
    // Every nonzero coefficient of the band takes a correction bit.
    for (int k = scan.spec_start; k <= scan.spec_end; ++k) {
      store.refine(k, bits.template get_bit_if<Far>(store.nonzero(k) ? 1 : 0), bit);
    }
    return true;
  }
  int k = scan.spec_start;
  do {
    const int rs = huff_decode<Far>(bits, ac);
    if (rs < 0) {
      return false;
    }
    int s = rs & 15;
    int run = rs >> 4;
    if (s == 0) {
      if (run < 15) {
        scan.eob_run = (1 << run) - 1;
        if (run != 0) {
          scan.eob_run += bits.template get_bits<Far>(run);
        }
        run = 64;
      }
    } else {
      if (s != 1) {
        return false;
      }
      s = bits.template get_bit<Far>() ? bit : -bit;
    }
    while (k <= scan.spec_end) {
      const int at = k++;
      if (store.nonzero(at)) {
        store.refine(at, bits.template get_bit<Far>() ? 1 : 0, bit);
      } else {
        if (run == 0) {
          store.put(at, s);
          break;
        }
        --run;
      }
    }
  } while (k <= scan.spec_end);
  return true;
}

} // namespace

// Far from the marker a block is decoded on a copy held in registers.
template <typename Impl> bool dispatch(BitReader &bits, Impl &&impl) noexcept {
  if (bits.far()) {
    BitReader local = bits;
    const bool ok = impl(local, std::true_type{});
    bits = local;
    return ok;
  }
  return impl(bits, std::false_type{});
}

bool decode_block(BitReader &bits, std::int16_t data[64], const BlockTables &tables,
                  int &dc_pred) noexcept {
  return dispatch(bits, [&](BitReader &b, auto far) noexcept {
    return block_impl<decltype(far)::value, true>(b, data, tables, dc_pred);
  });
}

bool skip_block(BitReader &bits, const BlockTables &tables, int &dc_pred) noexcept {
  return dispatch(bits, [&](BitReader &b, auto far) noexcept {
    return block_impl<decltype(far)::value, false>(b, nullptr, tables, dc_pred);
  });
}

bool decode_blocks(BitReader &bits, const BlockStep *steps, int count, int repeat) noexcept {
  std::uint64_t left = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(repeat);
  int s = 0;
  while (left > 0) {
    const std::uint64_t far = bits.far_blocks();
    if (far == 0) {
      const BlockStep &step = steps[s];
      const bool ok = step.data != nullptr
                          ? decode_block(bits, step.data, *step.tables, *step.dc_pred)
                          : skip_block(bits, *step.tables, *step.dc_pred);
      if (!ok) {
        return false;
      }
      s = s + 1 == count ? 0 : s + 1;
      --left;
      continue;
    }
    const std::uint64_t run = far < left ? far : left;
    BitReader local = bits;
    bool ok = true;
    for (std::uint64_t b = 0; b < run && ok; ++b) {
      const BlockStep &step = steps[s];
      ok = step.data != nullptr
               ? block_impl<true, true>(local, step.data, *step.tables, *step.dc_pred)
               : block_impl<true, false>(local, nullptr, *step.tables, *step.dc_pred);
      s = s + 1 == count ? 0 : s + 1;
    }
    bits = local;
    if (!ok) {
      return false;
    }
    left -= run;
  }
  return true;
}

bool decode_block_dc(BitReader &bits, std::int16_t data[64], const HuffmanTable &dc,
                     ProgressiveScan &scan, int &dc_pred) noexcept {
  return dispatch(bits, [&](BitReader &b, auto far) noexcept {
    return dc_impl<decltype(far)::value>(b, Coefficients(data), dc, scan, dc_pred);
  });
}

bool decode_block_dc(BitReader &bits, std::uint64_t &nonzero, const HuffmanTable &dc,
                     ProgressiveScan &scan, int &dc_pred) noexcept {
  return dispatch(bits, [&](BitReader &b, auto far) noexcept {
    return dc_impl<decltype(far)::value>(b, NonzeroMap(nonzero), dc, scan, dc_pred);
  });
}

bool decode_block_dc(BitReader &bits, const CompactBlock &block, const HuffmanTable &dc,
                     ProgressiveScan &scan, int &dc_pred) noexcept {
  return dispatch(bits, [&](BitReader &b, auto far) noexcept {
    return dc_impl<decltype(far)::value>(b, CompactDc(block), dc, scan, dc_pred);
  });
}

namespace {

// A block inside an end-of-band run of a first pass reads no bits.
bool in_first_pass_run(ProgressiveScan &scan) noexcept {
  if (scan.spec_start != 0 && scan.succ_high == 0 && scan.eob_run != 0) {
    --scan.eob_run;
    return true;
  }
  return false;
}

} // namespace

bool decode_block_ac(BitReader &bits, std::int16_t data[64], const HuffmanTable &ac,
                     const std::int16_t *fast_ac, const std::uint32_t *wide_ac,
                     ProgressiveScan &scan) noexcept {
  if (in_first_pass_run(scan)) {
    return true;
  }
  return dispatch(bits, [&](BitReader &b, auto far) noexcept {
    return ac_impl<decltype(far)::value>(b, Coefficients(data), ac, fast_ac, wide_ac, scan);
  });
}

bool decode_block_ac(BitReader &bits, std::uint64_t &nonzero, const HuffmanTable &ac,
                     const std::int16_t *fast_ac, const std::uint32_t *wide_ac,
                     ProgressiveScan &scan) noexcept {
  if (in_first_pass_run(scan)) {
    return true;
  }
  return dispatch(bits, [&](BitReader &b, auto far) noexcept {
    return ac_impl<decltype(far)::value>(b, NonzeroMap(nonzero), ac, fast_ac, wide_ac, scan);
  });
}

// A narrow block's pass runs on its values widened to shorts on the stack,
// by the 16-bit layout's own code; they go back as bytes where they all
// fit, written only where they changed (a block no pass changes keeps its
// memory untouched), and otherwise into the spare slots, the block widened.
bool decode_block_ac(BitReader &bits, CompactBlock &block, const HuffmanTable &ac,
                     const std::int16_t *fast_ac, const std::uint32_t *wide_ac,
                     ProgressiveScan &scan) noexcept {
  if (in_first_pass_run(scan)) {
    return true;
  }
  if (block.wide != nullptr) {
    return decode_block_ac(bits, block.wide, ac, fast_ac, wide_ac, scan);
  }
  alignas(16) std::int16_t values[64];
  __m128i narrow[4];
  for (std::ptrdiff_t q = 0; q < 4; ++q) {
    narrow[q] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block.narrow) + q);
    const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), narrow[q]);
    _mm_store_si128(reinterpret_cast<__m128i *>(values) + 2 * q,
                    _mm_unpacklo_epi8(narrow[q], sign));
    _mm_store_si128(reinterpret_cast<__m128i *>(values) + 2 * q + 1,
                    _mm_unpackhi_epi8(narrow[q], sign));
  }
  const bool ok = decode_block_ac(bits, values, ac, fast_ac, wide_ac, scan);
  // Packed with saturation: a value fits where it unpacks to itself.
  int fits = 0xFFFF;
  int same = 0xFFFF;
  __m128i packed[4];
  for (std::ptrdiff_t q = 0; q < 4; ++q) {
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i *>(values) + 2 * q);
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i *>(values) + 2 * q + 1);
    packed[q] = _mm_packs_epi16(low, high);
    const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), packed[q]);
    fits &= _mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpeq_epi16(_mm_unpacklo_epi8(packed[q], sign), low),
                        _mm_cmpeq_epi16(_mm_unpackhi_epi8(packed[q], sign), high)));
    same &= _mm_movemask_epi8(_mm_cmpeq_epi8(packed[q], narrow[q]));
  }
  if (fits != 0xFFFF) {
    block.wide = block.spare;
    std::memcpy(block.wide, values, sizeof values);
  } else if (same != 0xFFFF) {
    for (std::ptrdiff_t q = 0; q < 4; ++q) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(block.narrow) + q, packed[q]);
    }
  }
  return ok;
}

} // namespace tamsel::internal::jpeg
