#include "decode/jpeg.hpp"

#include "decode/jpeg_entropy.hpp"
#include "decode/jpeg_kernels.hpp"
#include "decode/jpeg_markers.hpp"
#include "decode/jpeg_rows.hpp"
#include "seam.hpp"

#include <cstring>

namespace tamsel::internal::jpeg {

namespace {

constexpr int end_of_image = 0xD9;
constexpr int start_of_scan = 0xDA;
constexpr int define_lines = 0xDC;

FastDecodeResult declined(const char *reason) noexcept { return {false, reason}; }

// The decoder's state beside the markers' frame: the coefficients of a
// progressive file and where its scans have got to.
struct Decoder {
  Frame frame;
  std::int16_t *coefficients[4];
  int coeff_w[4];
  bool scanned;
};

class DecoderOwner {
public:
  DecoderOwner() noexcept : d_(static_cast<Decoder *>(heap_calloc(1, sizeof(Decoder)))) {}
  DecoderOwner(const DecoderOwner &) = delete;
  DecoderOwner &operator=(const DecoderOwner &) = delete;
  ~DecoderOwner() noexcept {
    if (d_ == nullptr)
      return;
    for (std::int16_t *c : d_->coefficients)
      heap_free(c);
    heap_free(d_);
  }
  Decoder *get() const noexcept { return d_; }

private:
  Decoder *d_;
};

// Reads the entropy-coded data of one scan from `in`, restart by restart, as
// the codec does, and leaves `in` and the frame's read-ahead marker where the
// codec leaves them.
class ScanReader {
public:
  ScanReader(Frame &frame, ByteReader &in) noexcept : frame_(frame), in_(in) {
    segment_ = find_segment(in.here(), in.end());
    bits.start(segment_, in.end());
    reset();
  }
  // After an MCU: false when the scan stops here (its interval ended
  // without a restart marker).
  bool next_mcu() noexcept {
    if (--todo_ > 0)
      return true;
    bits.need(24);
    if (!bits.met_marker() || !is_restart(segment_.marker))
      return false;
    segment_ = find_segment(segment_.after_marker, in_.end());
    bits.start(segment_, in_.end());
    reset();
    return true;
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
    for (Component &c : frame_.comp)
      c.dc_pred = 0;
    frame_.scan.eob_run = 0;
    todo_ = frame_.restart_interval != 0 ? frame_.restart_interval : 0x7fffffff;
  }

  Frame &frame_;
  ByteReader &in_;
  EntropySegment segment_{};
  int todo_ = 0;
};

BlockTables tables_of(const Frame &frame, const Component &comp) noexcept {
  return {&frame.huff_dc[comp.hd], &frame.huff_ac[comp.ha], frame.fast_ac[comp.ha],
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

// A baseline scan holding every component: each MCU row is transformed into
// the ring as it is decoded, and the rows it completes are made at once.
// Once the codec would stop, the rest of its planes stay zero.
bool baseline_scan(Frame &frame, ByteReader &in, RowAssembler &rows) noexcept {
  ScanReader scan(frame, in);
  alignas(16) std::int16_t data[64];
  bool stopped = false;
  if (frame.scan_n == 1) {
    const int n = frame.order[0];
    Component &comp = frame.comp[n];
    const int w = (comp.x + 7) >> 3;
    const int h = (comp.y + 7) >> 3;
    const BlockTables tables = tables_of(frame, comp);
    for (int j = 0; j < h; ++j) {
      const bool needed = rows.group_needed(n, j);
      std::uint8_t *group = rows.group(n, j);
      if (stopped) {
        zero_group(rows, n, j, 0);
      } else {
        for (int i = 0; i < w; ++i) {
          if (!decode_block(scan.bits, data, tables, comp.dc_pred))
            return false;
          if (needed)
            idct_block(group + i * 8, rows.stride(n), data);
          if (!scan.next_mcu()) {
            stopped = true;
            zero_group(rows, n, j, (i + 1) * 8);
            break;
          }
        }
      }
      rows.emit(j + 1);
    }
    scan.finish();
    return true;
  }
  for (int j = 0; j < frame.mcu_y; ++j) {
    bool needed[4];
    for (int k = 0; k < frame.img_n; ++k)
      needed[k] = rows.group_needed(k, j);
    if (stopped) {
      for (int k = 0; k < frame.img_n; ++k)
        zero_group(rows, k, j, 0);
    } else {
      for (int i = 0; i < frame.mcu_x; ++i) {
        for (int s = 0; s < frame.scan_n; ++s) {
          const int n = frame.order[s];
          Component &comp = frame.comp[n];
          const BlockTables tables = tables_of(frame, comp);
          std::uint8_t *group = rows.group(n, j);
          const int stride = rows.stride(n);
          for (int y = 0; y < comp.v; ++y) {
            for (int x = 0; x < comp.h; ++x) {
              if (!decode_block(scan.bits, data, tables, comp.dc_pred))
                return false;
              if (needed[n])
                idct_block(group + static_cast<std::size_t>(y) * 8 * stride + (i * comp.h + x) * 8,
                           stride, data);
            }
          }
        }
        if (!scan.next_mcu()) {
          stopped = true;
          for (int k = 0; k < frame.img_n; ++k)
            zero_group(rows, k, j, (i + 1) * frame.comp[k].h * 8);
          break;
        }
      }
    }
    rows.emit(j + 1);
  }
  scan.finish();
  return true;
}

bool progressive_scan(Decoder &d, ByteReader &in) noexcept {
  Frame &frame = d.frame;
  ScanReader scan(frame, in);
  if (frame.scan_n == 1) {
    const int n = frame.order[0];
    Component &comp = frame.comp[n];
    const int w = (comp.x + 7) >> 3;
    const int h = (comp.y + 7) >> 3;
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) {
        std::int16_t *data =
            d.coefficients[n] + 64 * (i + static_cast<std::size_t>(j) * d.coeff_w[n]);
        if (frame.scan.spec_start == 0) {
          if (!decode_block_dc(scan.bits, data, frame.huff_dc[comp.hd], frame.scan, comp.dc_pred))
            return false;
        } else if (!decode_block_ac(scan.bits, data, frame.huff_ac[comp.ha], frame.fast_ac[comp.ha],
                                    frame.scan)) {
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
  for (int j = 0; j < frame.mcu_y; ++j) {
    for (int i = 0; i < frame.mcu_x; ++i) {
      for (int s = 0; s < frame.scan_n; ++s) {
        const int n = frame.order[s];
        Component &comp = frame.comp[n];
        for (int y = 0; y < comp.v; ++y) {
          for (int x = 0; x < comp.h; ++x) {
            const std::size_t x2 = static_cast<std::size_t>(i) * comp.h + x;
            const std::size_t y2 = static_cast<std::size_t>(j) * comp.v + y;
            std::int16_t *data = d.coefficients[n] + 64 * (x2 + y2 * d.coeff_w[n]);
            if (!decode_block_dc(scan.bits, data, frame.huff_dc[comp.hd], frame.scan, comp.dc_pred))
              return false;
          }
        }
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

// The planes of a progressive file, a group at a time: the coefficients
// dequantised and transformed where the codec finished the file, zeros
// where it never did (it transforms only at the end of the image).
void progressive_rows(Decoder &d, RowAssembler &rows, bool finished) noexcept {
  const Frame &frame = d.frame;
  for (int m = 0; m < rows.groups(); ++m) {
    for (int k = 0; k < frame.img_n; ++k) {
      const Component &comp = frame.comp[k];
      zero_group(rows, k, m, 0);
      if (!finished || !rows.group_needed(k, m))
        continue;
      const int w = (comp.x + 7) >> 3;
      const int h = (comp.y + 7) >> 3;
      const int block_rows = rows.group_rows(k) / 8;
      const std::uint16_t *dequant = frame.dequant[comp.tq];
      std::uint8_t *group = rows.group(k, m);
      const int stride = rows.stride(k);
      for (int b = 0; b < block_rows; ++b) {
        const int j = m * block_rows + b;
        if (j >= h)
          break;
        for (int i = 0; i < w; ++i) {
          const std::int16_t *coef =
              d.coefficients[k] + 64 * (i + static_cast<std::size_t>(j) * d.coeff_w[k]);
          alignas(16) std::int16_t data[64];
          for (int t = 0; t < 64; ++t)
            data[t] = static_cast<std::int16_t>(coef[t] * dequant[t]);
          idct_block(group + static_cast<std::size_t>(b) * 8 * stride + i * 8, stride, data);
        }
      }
    }
    rows.emit(m + 1);
  }
}

} // namespace

FastDecodeResult decode(const unsigned char *data, std::size_t size, const ReadSet &set,
                        const RegionPixels &out) noexcept {
  DecoderOwner owner;
  Decoder *d = owner.get();
  if (d == nullptr)
    return declined("out of memory");
  Frame &frame = d->frame;
  ByteReader in(data, size);
  if (!read_header(frame, in))
    return declined("header refused or not handled");
  if (frame.img_x != set.picture_width || frame.img_y != set.picture_height)
    return declined("size differs");

  RowAssembler rows;
  if (!rows.start(frame, set, out))
    return declined("out of memory");
  if (frame.progressive) {
    for (int k = 0; k < frame.img_n; ++k) {
      const Component &comp = frame.comp[k];
      d->coeff_w[k] = comp.w2 / 8;
      const std::size_t blocks =
          static_cast<std::size_t>(comp.w2 / 8) * static_cast<std::size_t>(comp.h2 / 8);
      d->coefficients[k] =
          static_cast<std::int16_t *>(heap_calloc(blocks, 64 * sizeof(std::int16_t)));
      if (d->coefficients[k] == nullptr)
        return declined("out of memory");
    }
  }

  bool finished = false;
  int m = get_marker(frame, in);
  for (;;) {
    if (m == end_of_image) {
      finished = true;
      break;
    }
    if (m == start_of_scan) {
      if (!read_scan_header(frame, in))
        return declined("scan refused");
      if (frame.progressive) {
        if (!progressive_scan(*d, in))
          return declined("entropy data refused");
      } else {
        // Later scans would overwrite rows already made.
        if (d->scanned)
          return declined("baseline in several scans");
        if (frame.scan_n != frame.img_n)
          return declined("baseline scan of some components");
        if (!baseline_scan(frame, in, rows))
          return declined("entropy data refused");
      }
      d->scanned = true;
      m = get_marker(frame, in);
      if (is_restart(m))
        m = get_marker(frame, in);
    } else if (m == define_lines) {
      const int ld = in.get16();
      const int lines = in.get16();
      if (ld != 4)
        return declined("bad DNL");
      if (lines != frame.img_y)
        return declined("bad DNL");
      m = get_marker(frame, in);
    } else {
      // The codec ends the image, successfully, at the first segment it
      // cannot read.
      if (!process_marker(frame, in, m))
        break;
      m = get_marker(frame, in);
    }
  }

  if (frame.progressive) {
    progressive_rows(*d, rows, finished);
  } else if (!d->scanned) {
    for (int g = 0; g < rows.groups(); ++g) {
      for (int k = 0; k < frame.img_n; ++k)
        zero_group(rows, k, g, 0);
      rows.emit(g + 1);
    }
  }
  rows.emit(rows.groups());
  return {true, nullptr};
}

} // namespace tamsel::internal::jpeg
