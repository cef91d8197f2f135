// Turns a JPEG's component planes into the read set's RGBA rows, exactly as
// stb upsamples and converts them, holding only a few rows
// of each plane at a time.
//
// The planes arrive in groups of rows (an MCU row: v * 8 rows of a component
// in a picture of several components, 8 rows of a single one). Three groups
// of each plane stay in a ring: an output row reads its component rows and,
// through the vertical filters, their neighbours above and below, which lie
// at most one group away.
#pragma once

#include <cstdint>

#include "cpu.hpp"
#include "decode/jpeg_kernels.hpp"
#include "decode/jpeg_markers.hpp"
#include "decode/region.hpp"

namespace tamsel::internal::jpeg {

class RowAssembler {
public:
  RowAssembler() noexcept = default;
  RowAssembler(const RowAssembler &) = delete;
  RowAssembler &operator=(const RowAssembler &) = delete;
  ~RowAssembler() noexcept;

  // False when a buffer cannot be allocated. Every row is made with the
  // kernels of isa.
  bool start(const Frame &frame, const ReadSet &set, const RegionPixels &out,
             cpu::Isa isa) noexcept;

  // The instruction set the rows are made with, for the scans' kernels too.
  [[nodiscard]] cpu::Isa isa() const noexcept { return isa_; }

  [[nodiscard]] int groups() const noexcept { return groups_; }
  [[nodiscard]] int group_rows(int k) const noexcept { return group_rows_[k]; }
  [[nodiscard]] int stride(int k) const noexcept { return stride_[k]; }
  // Whether any row of the read set reads group m of component k.
  [[nodiscard]] bool group_needed(int k, int m) const noexcept;
  // Whether any row of the read set reads block row b of component k.
  [[nodiscard]] bool block_row_needed(int k, int b) const noexcept { return needed_[k][b] != 0; }
  // Whether any span reads block column b of component k.
  [[nodiscard]] bool column_needed(int k, int b) const noexcept {
    return needed_columns_[k][b] != 0;
  }
  // Where group m of component k is to be written (zeroed by the caller as needed).
  [[nodiscard]] std::uint8_t *group(int k, int m) const noexcept;

  // The colour conversion follows the frame's markers (JFIF, Adobe), which
  // may still come after the header: chosen at the start, chosen again
  // before rows made only at the end, and checked where rows were made
  // during the scan.
  void choose_conversion() noexcept;
  [[nodiscard]] bool conversion_unchanged() const noexcept;

  // Makes every output row whose component rows lie in the first `filled`
  // groups; call after each group is complete, and with groups() at the end.
  void emit(int filled) noexcept;

private:
  struct Resample {
    int hs, vs;
    int w_lores;
    int ystep, ypos;
    int line0, line1; // component row indices
    Upsampler upsample;
  };
  void emit_row(int y, const int near_rows[4], const int far_rows[4]) noexcept;
  [[nodiscard]] OutputKind current_kind() const noexcept;
  static void rows_for(const Resample &r, int &near_row, int &far_row) noexcept;
  static void step(Resample &r, int comp_y) noexcept;

  const Frame *frame_ = nullptr;
  const ReadSet *set_ = nullptr;
  const RegionPixels *out_ = nullptr;
  int groups_ = 0;
  int group_rows_[4] = {};
  int stride_[4] = {};
  std::uint8_t *ring_[4] = {};
  std::uint8_t *needed_[4] = {}; // per block row
  std::uint8_t *linebuf_[4] = {};
  std::uint8_t *needed_columns_[4] = {};
  std::uint8_t *scratch_ = nullptr; // for the span kernels
  bool whole_rows_ = true;
  Resample res_[4] = {};
  int next_row_ = 0;
  OutputKind kind_ = OutputKind::grey;
  cpu::Isa isa_ = cpu::Isa::sse2;
};

} // namespace tamsel::internal::jpeg
