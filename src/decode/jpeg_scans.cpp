#include "decode/jpeg_scans.hpp"

#include "decode/jpeg_entropy.hpp"
#include "decode/jpeg_kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tamsel::internal::jpeg {

namespace {

// Blocks in one MCU at most: four components of up to 4 x 4 blocks each
// (stb takes sampling factors up to 4 without the standard's bound on
// their sum).
constexpr int kMaxMcuBlocks = 4 * 16;

// A block whose AC coefficients are all zero transforms to one value; the
// shortcut gives the full transform's bytes at a fraction of its cost.
void transform(std::uint8_t *out, int stride, const std::int16_t data[64]) noexcept {
  std::uint64_t words[16];
  std::memcpy(words, data, sizeof words);
  std::uint64_t any = words[0] & ~std::uint64_t{0xFFFF};
  for (int i = 1; i < 16; ++i) {
    any |= words[i];
  }
  if (any == 0) {
    idct_dc_block(out, stride, data[0]);
  } else {
    idct_block(out, stride, data);
  }
}

// Reads the entropy-coded data of one scan from `in`, restart by restart, as
// stb does, and leaves `in` and the frame's read-ahead marker where
// stb leaves them.
class ScanReader {
public:
  ScanReader(Frame &frame, ByteReader &in) noexcept
      : frame_(frame), in_(in), segment_(find_segment(in.here(), in.end())) {
    bits.start(segment_, in.end());
    reset();
  }
  // After an MCU: false when the scan stops here (its interval ended
  // without a restart marker).
  bool next_mcu() noexcept {
    if (--todo_ > 0) {
      return true;
    }
    bits.need(24);
    if (!bits.met_marker() || !is_restart(segment_.marker)) {
      return false;
    }
    segment_ = find_segment(segment_.after_marker, in_.end());
    bits.start(segment_, in_.end());
    reset();
    return true;
  }
  // MCUs left in the restart interval, this one included.
  [[nodiscard]] int mcus_in_interval() const noexcept { return todo_; }
  // next_mcu() after each of `count` MCUs, at most mcus_in_interval(): only
  // the last of them can end the interval.
  bool next_mcus(int count) noexcept {
    todo_ -= count - 1;
    return next_mcu();
  }
  void finish() noexcept {
    if (segment_.ends_at_marker) {
      frame_.marker = segment_.marker;
      in_.move_to(segment_.after_marker);
    } else {
      in_.move_to(in_.end());
    }
  }

  BitReader bits;

private:
  void reset() noexcept {
    for (Component &c : frame_.comp) {
      c.dc_pred = 0;
    }
    frame_.scan.eob_run = 0;
    todo_ = frame_.restart_interval != 0 ? frame_.restart_interval : 0x7fffffff;
  }

  Frame &frame_;
  ByteReader &in_;
  EntropySegment segment_{};
  int todo_ = 0;
};

BlockTables tables_of(const Frame &frame, const Component &comp) noexcept {
  return {&frame.huff_dc[comp.hd], frame.wide_dc[comp.hd], &frame.huff_ac[comp.ha],
          frame.fast_ac[comp.ha],  frame.wide_ac[comp.ha], frame.skip_ac[comp.ha],
          frame.dequant[comp.tq]};
}

void zero_group(RowAssembler &rows, int k, int m, int from_column) noexcept {
  std::uint8_t *group = rows.group(k, m);
  const int stride = rows.stride(k);
  for (int y = 0; y < rows.group_rows(k); ++y) {
    std::memset(group + static_cast<std::size_t>(y) * stride + from_column, 0,
                static_cast<std::size_t>(stride - from_column));
  }
}

// Walks cols x rows MCUs in raster order with the scan's restarts:
// mcu(i, j) decodes one, false from it being stb's failure. True once every
// MCU is decoded or the scan's data ends.
template <typename McuFn>
bool walk_mcus(ScanReader &scan, int cols, int rows, McuFn &&mcu) noexcept {
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      if (!mcu(i, j)) {
        return false;
      }
      if (!scan.next_mcu()) {
        scan.finish();
        return true;
      }
    }
  }
  scan.finish();
  return true;
}

// Walks the blocks of a scan whose coefficients are kept, in stb's
// order and with its restarts: one component's blocks in raster order, or
// the MCUs of several. block(bits, component, block column, block row)
// decodes one; false from it is stb's failure.
template <typename BlockFn>
bool stored_scan(Frame &frame, ByteReader &in, BlockFn &&block) noexcept {
  ScanReader scan(frame, in);
  if (frame.scan_n == 1) {
    const int n = frame.order[0];
    const Component &comp = frame.comp[n];
    return walk_mcus(scan, (comp.x + 7) >> 3, (comp.y + 7) >> 3,
                     [&](int i, int j) { return block(scan.bits, n, i, j); });
  }
  return walk_mcus(scan, frame.mcu_x, frame.mcu_y, [&](int i, int j) {
    for (int s = 0; s < frame.scan_n; ++s) {
      const int n = frame.order[s];
      const Component &comp = frame.comp[n];
      for (int y = 0; y < comp.v; ++y) {
        for (int x = 0; x < comp.h; ++x) {
          if (!block(scan.bits, n, i * comp.h + x, j * comp.v + y)) {
            return false;
          }
        }
      }
    }
    return true;
  });
}

// Where block (i, j) of component n keeps its coefficients; -1 outside
// the read set.
std::ptrdiff_t kept_index(const Decoder &d, int n, int i, int j) noexcept {
  const std::int32_t row = d.kept_row[n][j];
  const std::int32_t col = d.kept_col[n][i];
  if (row < 0 || col < 0) {
    return -1;
  }
  return static_cast<std::ptrdiff_t>(row) * d.kept_w[n] + col;
}

// Wide slots are taken a slab at a time, never moved once taken.
constexpr std::uint32_t kWideSlabBlocks = 1024;

std::int16_t *wide_slots(const Decoder &d, std::uint32_t number) noexcept {
  const std::uint32_t at = number - 1;
  std::int16_t *const slab = d.wide_slabs[at / kWideSlabBlocks];
  return slab + 64 * static_cast<std::size_t>(at % kWideSlabBlocks);
}

// The slots of the next block to widen, numbered d.wide_used; null when
// they cannot be allocated.
std::int16_t *new_wide_slots(Decoder &d) noexcept {
  const std::uint32_t slab = d.wide_used / kWideSlabBlocks;
  if (slab == d.wide_slab_count) {
    auto *const slots = static_cast<std::int16_t *>(
        heap_alloc(std::size_t{kWideSlabBlocks} * 64 * sizeof(std::int16_t)));
    if (slots == nullptr) {
      return nullptr;
    }
    d.wide_slabs[slab] = slots;
    ++d.wide_slab_count;
  }
  return wide_slots(d, ++d.wide_used);
}

// Where block (i, j) of component n, outside the read set, keeps its map.
std::size_t map_index(const Decoder &d, int n, int i, int j) noexcept {
  const std::int32_t col = d.kept_col[n][i];
  return d.map_row[n][j] +
         static_cast<std::size_t>(d.kept_row[n][j] < 0 ? i : -static_cast<std::int64_t>(col) - 1);
}

} // namespace

// A baseline scan holding every component: each MCU row is transformed into
// the ring as it is decoded, and the rows it completes are made at once.
// Once stb would stop, the rest of its planes stay zero. The MCUs
// outside the read set are read past in runs, each within its restart
// interval.
bool baseline_scan(Frame &frame, ByteReader &in, RowAssembler &rows) noexcept {
  ScanReader scan(frame, in);
  bool stopped = false;
  if (frame.scan_n == 1) {
    const int n = frame.order[0];
    Component &comp = frame.comp[n];
    const int w = (comp.x + 7) >> 3;
    const int h = (comp.y + 7) >> 3;
    const BlockTables tables = tables_of(frame, comp);
    const BlockStep skip{&tables, &comp.dc_pred, nullptr};
    alignas(16) std::int16_t data[64];
    for (int j = 0; j < h; ++j) {
      const bool needed = rows.block_row_needed(n, j);
      std::uint8_t *group = rows.group(n, j);
      if (stopped) {
        zero_group(rows, n, j, 0);
        rows.emit(j + 1);
        continue;
      }
      int i = 0;
      while (i < w) {
        int run = 1;
        if (needed && rows.column_needed(n, i)) {
          if (!decode_block(scan.bits, data, tables, comp.dc_pred)) {
            return false;
          }
          idct_block(group + static_cast<std::ptrdiff_t>(i) * 8, rows.stride(n), data);
        } else {
          const int most = std::min(w - i, scan.mcus_in_interval());
          while (run < most && !(needed && rows.column_needed(n, i + run))) {
            ++run;
          }
          if (!decode_blocks(scan.bits, &skip, 1, run)) {
            return false;
          }
        }
        i += run;
        if (!scan.next_mcus(run)) {
          stopped = true;
          zero_group(rows, n, j, i * 8);
          break;
        }
      }
      rows.emit(j + 1);
    }
    scan.finish();
    return true;
  }

  // One MCU's blocks in scan order, read past; a needed block's step
  // points into mcu_data instead.
  BlockTables tables[4];
  BlockStep skips[kMaxMcuBlocks];
  int block_count = 0;
  for (int s = 0; s < frame.scan_n; ++s) {
    Component &comp = frame.comp[frame.order[s]];
    tables[s] = tables_of(frame, comp);
    for (int b = 0; b < comp.h * comp.v; ++b) {
      skips[block_count++] = BlockStep{&tables[s], &comp.dc_pred, nullptr};
    }
  }
  alignas(16) std::int16_t mcu_data[kMaxMcuBlocks][64];
  // Whether MCU column i of MCU row j holds a block of the read set.
  const auto mcu_needed = [&](int i, int j) noexcept {
    for (int s = 0; s < frame.scan_n; ++s) {
      const int n = frame.order[s];
      const Component &comp = frame.comp[n];
      for (int y = 0; y < comp.v; ++y) {
        if (!rows.block_row_needed(n, j * comp.v + y)) {
          continue;
        }
        for (int x = 0; x < comp.h; ++x) {
          if (rows.column_needed(n, i * comp.h + x)) {
            return true;
          }
        }
      }
    }
    return false;
  };
  for (int j = 0; j < frame.mcu_y; ++j) {
    if (stopped) {
      for (int k = 0; k < frame.img_n; ++k) {
        zero_group(rows, k, j, 0);
      }
      rows.emit(j + 1);
      continue;
    }
    int i = 0;
    while (i < frame.mcu_x) {
      int run = 1;
      if (mcu_needed(i, j)) {
        BlockStep steps[kMaxMcuBlocks];
        int b = 0;
        for (int s = 0; s < frame.scan_n; ++s) {
          const int n = frame.order[s];
          const Component &comp = frame.comp[n];
          for (int y = 0; y < comp.v; ++y) {
            const bool needed = rows.block_row_needed(n, j * comp.v + y);
            for (int x = 0; x < comp.h; ++x, ++b) {
              steps[b] = skips[b];
              if (needed && rows.column_needed(n, i * comp.h + x)) {
                steps[b].data = mcu_data[b];
              }
            }
          }
        }
        if (!decode_blocks(scan.bits, steps, block_count, 1)) {
          return false;
        }
        b = 0;
        for (int s = 0; s < frame.scan_n; ++s) {
          const int n = frame.order[s];
          const Component &comp = frame.comp[n];
          std::uint8_t *group = rows.group(n, j);
          const int stride = rows.stride(n);
          for (int y = 0; y < comp.v; ++y) {
            for (int x = 0; x < comp.h; ++x, ++b) {
              if (steps[b].data != nullptr) {
                idct_block(group + static_cast<std::size_t>(y) * 8 * stride +
                               static_cast<std::ptrdiff_t>(i * comp.h + x) * 8,
                           stride, mcu_data[b]);
              }
            }
          }
        }
      } else {
        const int most = std::min(frame.mcu_x - i, scan.mcus_in_interval());
        while (run < most && !mcu_needed(i + run, j)) {
          ++run;
        }
        if (!decode_blocks(scan.bits, skips, block_count, run)) {
          return false;
        }
      }
      i += run;
      if (!scan.next_mcus(run)) {
        stopped = true;
        for (int k = 0; k < frame.img_n; ++k) {
          zero_group(rows, k, j, i * frame.comp[k].h * 8);
        }
        break;
      }
    }
    rows.emit(j + 1);
  }
  scan.finish();
  return true;
}

bool progressive_scan(Decoder &d, ByteReader &in) noexcept {
  Frame &frame = d.frame;
  return stored_scan(frame, in, [&](BitReader &bits, int n, int i, int j) noexcept {
    Component &comp = frame.comp[n];
    const std::ptrdiff_t kept = kept_index(d, n, i, j);
    // An interleaved scan is of DC coefficients only, whatever its header says.
    const bool dc = frame.scan_n != 1 || frame.scan.spec_start == 0;
    if (kept < 0) {
      std::uint64_t &nonzero = d.nonzero[n][map_index(d, n, i, j)];
      if (dc) {
        return decode_block_dc(bits, nonzero, frame.huff_dc[comp.hd], frame.scan, comp.dc_pred);
      }
      return decode_block_ac(bits, nonzero, frame.huff_ac[comp.ha], frame.fast_ac[comp.ha],
                             frame.wide_ac[comp.ha], frame.scan);
    }
    std::uint32_t &wide_number = d.wide_number[n][kept];
    CompactBlock block{d.dc[n] + kept, d.narrow[n] + 64 * kept,
                       wide_number != 0 ? wide_slots(d, wide_number) : nullptr, d.widened};
    const bool ok =
        dc ? decode_block_dc(bits, block, frame.huff_dc[comp.hd], frame.scan, comp.dc_pred)
           : decode_block_ac(bits, block, frame.huff_ac[comp.ha], frame.fast_ac[comp.ha],
                             frame.wide_ac[comp.ha], frame.scan);
    if (block.wide == d.widened) {
      std::int16_t *slots = new_wide_slots(d);
      if (slots == nullptr) {
        d.out_of_memory = true;
        return false;
      }
      std::memcpy(slots, d.widened, sizeof d.widened);
      wide_number = d.wide_used;
    }
    return ok;
  });
}

// A baseline file whose scans hold some components each: stb
// transforms every block as it decodes it, so a block decoded twice keeps
// its last coefficients, and a block never decoded stays zero.
bool stored_baseline_scan(Decoder &d, ByteReader &in) noexcept {
  Frame &frame = d.frame;
  return stored_scan(frame, in, [&](BitReader &bits, int n, int i, int j) noexcept {
    const std::ptrdiff_t kept = kept_index(d, n, i, j);
    Component &comp = frame.comp[n];
    if (kept < 0) {
      return skip_block(bits, tables_of(frame, comp), comp.dc_pred);
    }
    if (!decode_block(bits, d.coefficients[n] + 64 * kept, tables_of(frame, comp), comp.dc_pred)) {
      return false;
    }
    d.written[n][kept] = 1;
    return true;
  });
}

// The planes of a file whose coefficients were kept, a group at a time.
// Progressive: dequantised and transformed where stb finished the
// file, zeros where it never did (it transforms only at the end of the
// image). Baseline: the blocks decoded, transformed; the others zero.
void stored_rows(Decoder &d, RowAssembler &rows, bool finished) noexcept {
  const Frame &frame = d.frame;
  for (int m = 0; m < rows.groups(); ++m) {
    for (int k = 0; k < frame.img_n; ++k) {
      const Component &comp = frame.comp[k];
      zero_group(rows, k, m, 0);
      if ((frame.progressive && !finished) || !rows.group_needed(k, m)) {
        continue;
      }
      const int w = (comp.x + 7) >> 3;
      const int h = (comp.y + 7) >> 3;
      const int block_rows = rows.group_rows(k) / 8;
      const std::uint16_t *dequant = frame.dequant[comp.tq];
      std::uint8_t *group = rows.group(k, m);
      const int stride = rows.stride(k);
      for (int b = 0; b < block_rows; ++b) {
        const int j = m * block_rows + b;
        if (j >= h) {
          break;
        }
        if (!rows.block_row_needed(k, j)) {
          continue;
        }
        for (int i = 0; i < w; ++i) {
          if (!rows.column_needed(k, i)) {
            continue;
          }
          const std::ptrdiff_t index = kept_index(d, k, i, j);
          std::uint8_t *at =
              group + static_cast<std::size_t>(b) * 8 * stride + static_cast<std::ptrdiff_t>(i) * 8;
          alignas(16) std::int16_t data[64];
          if (frame.progressive) {
            data[0] = static_cast<std::int16_t>(d.dc[k][index] * dequant[0]);
            const std::uint32_t wide_number = d.wide_number[k][index];
            if (wide_number != 0) {
              const std::int16_t *wide = wide_slots(d, wide_number);
              for (int t = 1; t < 64; ++t) {
                data[kDezigzag[t]] = static_cast<std::int16_t>(wide[t] * dequant[kDezigzag[t]]);
              }
            } else {
              const std::int8_t *narrow = d.narrow[k] + 64 * index;
              for (int t = 1; t < 64; ++t) {
                data[kDezigzag[t]] = static_cast<std::int16_t>(narrow[t] * dequant[kDezigzag[t]]);
              }
            }
          } else if (d.written[k][index] != 0) {
            std::memcpy(data, d.coefficients[k] + 64 * index, sizeof data);
          } else {
            continue;
          }
          transform(at, stride, data);
        }
      }
    }
    rows.emit(m + 1);
  }
}

// Whether the scan holds each component of the frame exactly once, so that
// its MCU rows give whole rows of every plane.
bool scans_every_component_once(const Frame &frame) noexcept {
  if (frame.scan_n != frame.img_n) {
    return false;
  }
  unsigned seen = 0;
  for (int s = 0; s < frame.scan_n; ++s) {
    seen |= 1U << frame.order[s];
  }
  return seen == (1U << frame.img_n) - 1;
}

bool keep_coefficients(Decoder &d, const RowAssembler &rows) noexcept {
  const Frame &frame = d.frame;
  std::size_t all_kept = 0;
  for (int k = 0; k < frame.img_n; ++k) {
    const Component &comp = frame.comp[k];
    const int w = comp.w2 / 8;
    const int h = comp.h2 / 8;
    d.kept_row[k] = static_cast<std::int32_t *>(heap_alloc(sizeof(std::int32_t) * h));
    d.kept_col[k] = static_cast<std::int32_t *>(heap_alloc(sizeof(std::int32_t) * w));
    d.map_row[k] = static_cast<std::size_t *>(heap_alloc(sizeof(std::size_t) * h));
    if (d.kept_row[k] == nullptr || d.kept_col[k] == nullptr || d.map_row[k] == nullptr) {
      return false;
    }
    // Blocks past the picture's samples (the MCU grid's padding) are never
    // transformed into rows.
    const int picture_w = (comp.x + 7) >> 3;
    const int picture_h = (comp.y + 7) >> 3;
    int kept_h = 0;
    int kept_w = 0;
    for (int j = 0; j < h; ++j) {
      d.kept_row[k][j] = j < picture_h && rows.block_row_needed(k, j) ? kept_h++ : -1;
    }
    int outside_w = 0;
    for (int i = 0; i < w; ++i) {
      d.kept_col[k][i] = i < picture_w && rows.column_needed(k, i) ? kept_w++ : -1 - outside_w++;
    }
    d.kept_w[k] = kept_w;
    std::size_t maps = 0;
    for (int j = 0; j < h; ++j) {
      d.map_row[k][j] = maps;
      maps += static_cast<std::size_t>(d.kept_row[k][j] < 0 ? w : outside_w);
    }
    const std::size_t kept = static_cast<std::size_t>(kept_w) * static_cast<std::size_t>(kept_h);
    all_kept += kept;
    if (frame.progressive) {
      d.dc[k] = static_cast<std::int16_t *>(heap_calloc(kept, sizeof(std::int16_t)));
      d.narrow[k] = static_cast<std::int8_t *>(heap_calloc(kept, 64));
      d.wide_number[k] = static_cast<std::uint32_t *>(heap_calloc(kept, sizeof(std::uint32_t)));
      d.nonzero[k] = static_cast<std::uint64_t *>(heap_calloc(maps, sizeof(std::uint64_t)));
      if (d.nonzero[k] == nullptr ||
          ((d.dc[k] == nullptr || d.narrow[k] == nullptr || d.wide_number[k] == nullptr) &&
           kept != 0)) {
        return false;
      }
    } else {
      d.coefficients[k] = static_cast<std::int16_t *>(heap_calloc(kept, 64 * sizeof(std::int16_t)));
      d.written[k] = static_cast<std::uint8_t *>(heap_calloc(kept, 1));
      if ((d.coefficients[k] == nullptr || d.written[k] == nullptr) && kept != 0) {
        return false;
      }
    }
  }
  if (frame.progressive) {
    // Room for every kept block to widen, a slab pointer per slab.
    if (all_kept > UINT32_MAX - kWideSlabBlocks) {
      return false;
    }
    d.wide_slabs = static_cast<std::int16_t **>(
        heap_calloc(all_kept / kWideSlabBlocks + 1, sizeof(std::int16_t *)));
    if (d.wide_slabs == nullptr) {
      return false;
    }
  }
  d.stored = true;
  return true;
}

void zero_rows(const Frame &frame, RowAssembler &rows) noexcept {
  for (int g = 0; g < rows.groups(); ++g) {
    for (int k = 0; k < frame.img_n; ++k) {
      zero_group(rows, k, g, 0);
    }
    rows.emit(g + 1);
  }
}

} // namespace tamsel::internal::jpeg
