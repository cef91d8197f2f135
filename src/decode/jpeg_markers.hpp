// A JPEG's marker segments, read as stb reads them: the same
// byte reads (zeros past the end), the same checks and the same tolerance,
// so that every file refused there is refused here too.
#pragma once

#include "decode/jpeg_entropy.hpp"

#include <cstddef>
#include <cstdint>

namespace tamsel::internal::jpeg {

// The markers the decoder reads, by the byte that follows 0xFF.
inline constexpr int kBaselineFrame = 0xC0;    // SOF0
inline constexpr int kExtendedFrame = 0xC1;    // SOF1, read as baseline
inline constexpr int kProgressiveFrame = 0xC2; // SOF2
inline constexpr int kHuffmanTables = 0xC4;    // DHT
inline constexpr int kFirstRestart = 0xD0;     // RST0 .. RST7
inline constexpr int kLastRestart = 0xD7;
inline constexpr int kStartOfImage = 0xD8;       // SOI
inline constexpr int kEndOfImage = 0xD9;         // EOI
inline constexpr int kStartOfScan = 0xDA;        // SOS
inline constexpr int kQuantizationTables = 0xDB; // DQT
inline constexpr int kDefineLines = 0xDC;        // DNL
inline constexpr int kRestartInterval = 0xDD;    // DRI
inline constexpr int kFirstApplication = 0xE0;   // APP0 (JFIF) .. APP15
inline constexpr int kAdobeApplication = 0xEE;   // APP14
inline constexpr int kLastApplication = 0xEF;
inline constexpr int kComment = 0xFE; // COM
// What the reader gives where no marker is: the fill byte itself.
inline constexpr int kNoMarker = 0xFF;

inline bool is_restart(int marker) noexcept {
  return marker >= kFirstRestart && marker <= kLastRestart;
}

// stb's reader of a file held in memory: reads past the end give 0,
// and a skip may move past the end.
class ByteReader {
public:
  ByteReader(const std::uint8_t *data, std::size_t size) noexcept : data_(data), size_(size) {}
  int get8() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
  int get16() noexcept {
    const int high = get8();
    return (high << 8) + get8();
  }
  void skip(int n) noexcept {
    if (n < 0) {
      pos_ = size_;
    } else {
      pos_ += static_cast<std::size_t>(n);
    }
  }
  [[nodiscard]] bool at_eof() const noexcept { return pos_ >= size_; }
  // Where entropy-coded data starts; the end when the position lies past it.
  [[nodiscard]] const std::uint8_t *here() const noexcept {
    return pos_ <= size_ ? data_ + pos_ : data_ + size_;
  }
  [[nodiscard]] const std::uint8_t *end() const noexcept { return data_ + size_; }
  void move_to(const std::uint8_t *p) noexcept { pos_ = static_cast<std::size_t>(p - data_); }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Component {
  int id;
  int h, v;
  int tq;
  int hd, ha;
  int dc_pred;
  int x, y;   // samples that carry the picture
  int w2, h2; // samples of the whole MCU grid
};

// Everything the markers define, as stb keeps it.
struct Frame {
  HuffmanTable huff_dc[4];
  HuffmanTable huff_ac[4];
  std::uint16_t dequant[4][64];
  std::int16_t fast_ac[4][1 << kFastBits];
  std::uint32_t wide_ac[4][1 << kWideBits];
  std::uint32_t wide_dc[4][1 << kWideBits];
  std::uint32_t skip_ac[4][1 << kSkipBits];
  Component comp[4];
  int img_x, img_y, img_n;
  int h_max, v_max;
  int mcu_x, mcu_y;
  int restart_interval;
  int jfif;
  int app14_color_transform;
  int rgb;
  bool progressive;
  int marker; // a marker read ahead, or kNoMarker
  int scan_n;
  int order[4];
  ProgressiveScan scan;
};

// The marker after the reader's position, as stb finds it: a byte
// other than 0xFF gives kNoMarker.
int get_marker(Frame &frame, ByteReader &in) noexcept;

// SOI up to and including the frame header; false where stb refuses
// the file (or would fail to allocate its planes).
bool read_header(Frame &frame, ByteReader &in) noexcept;

// A table, interval, comment or application segment; false where stb
// fails on it (an unknown marker among them).
bool process_marker(Frame &frame, ByteReader &in, int marker) noexcept;

// The scan header after SOS; false where stb refuses it.
bool read_scan_header(Frame &frame, ByteReader &in) noexcept;

} // namespace tamsel::internal::jpeg
