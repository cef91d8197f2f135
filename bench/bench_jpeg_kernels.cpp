// Speed of the JPEG kernels against stb's own functions
// (a private static copy of stb, tests/jpeg_reference.c) on the rows of
// a 4000-pixel-wide photo. After the usual table, prints each pair's speed-up
// measured in this same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "decode/jpeg_kernels.hpp"
#include "jpeg_idct_pair.hpp"
#include "jpeg_reference.h"

namespace {

namespace jpeg = tamsel::internal::jpeg;
namespace cpu = tamsel::internal::cpu;
// The best set this CPU runs, as the decoder chooses it.
const cpu::Isa kIsa = cpu::best_isa();
using Row = std::vector<std::uint8_t>;

constexpr int kWidth = 4000;
constexpr int kBlocks = kWidth / 8; // one row of luma blocks

// Photo-like coefficients: a DC term and a few small AC terms per block.
struct Blocks {
  alignas(16) std::int16_t coefficients[kBlocks][64];
  Row samples = Row(std::size_t{kWidth} * 8);
  Blocks() {
    std::mt19937 rng(1);
    for (auto &block : coefficients) {
      for (auto &c : block)
        c = 0;
      block[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 2048) - 1024);
      for (int k = 0; k < 6; ++k)
        block[1 + rng() % 20] = static_cast<std::int16_t>(static_cast<int>(rng() % 200) - 100);
    }
  }
};

Row smooth_row(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Row row(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    row[i] = static_cast<std::uint8_t>(i * 200 / n + rng() % 32);
  return row;
}

void idct(benchmark::State &state, bool ours) {
  Blocks b;
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      if (ours)
        jpeg::idct_block(b.samples.data() + i * 8, kWidth, b.coefficients[i]);
      else
        tsl_ref_idct_simd(b.samples.data() + i * 8, kWidth, b.coefficients[i]);
    }
    benchmark::DoNotOptimize(b.samples.data());
  }
}

// The same row of blocks two at a time (AVX2 where the CPU has it).
void idct_pairs(benchmark::State &state, bool ours) {
  Blocks b;
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; i += 2) {
      if (ours) {
        jpeg::idct_block_pair(kIsa, b.samples.data() + i * 8, b.samples.data() + i * 8 + 8, kWidth,
                              b.coefficients[i], b.coefficients[i + 1]);
      } else {
        tsl_ref_idct_simd(b.samples.data() + i * 8, kWidth, b.coefficients[i]);
        tsl_ref_idct_simd(b.samples.data() + i * 8 + 8, kWidth, b.coefficients[i + 1]);
      }
    }
    benchmark::DoNotOptimize(b.samples.data());
  }
}

// Blocks with a DC term alone, which a decoder can hand to the shortcut.
void idct_dc(benchmark::State &state, bool ours) {
  Blocks b;
  for (auto &block : b.coefficients)
    for (int k = 1; k < 64; ++k)
      block[k] = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      if (ours)
        jpeg::idct_dc_block(b.samples.data() + i * 8, kWidth, b.coefficients[i][0]);
      else
        tsl_ref_idct_simd(b.samples.data() + i * 8, kWidth, b.coefficients[i]);
    }
    benchmark::DoNotOptimize(b.samples.data());
  }
}

// Upsampler `which` (stb's numbering: 1 v2, 2 h2, 3 hv2) over a row
// giving kWidth samples.
void upsample(benchmark::State &state, int which, bool ours) {
  const int hs = which == 1 ? 1 : 2;
  const int w = kWidth / hs;
  const Row in_near = smooth_row(w, 2), in_far = smooth_row(w, 3);
  Row out(kWidth + 16);
  const jpeg::Upsampler kernel = which == 1   ? jpeg::upsample_v2
                                 : which == 2 ? jpeg::upsample_h2
                                              : jpeg::upsample_hv2;
  for (auto _ : state) {
    const std::uint8_t *row =
        ours ? kernel(kIsa, out.data(), in_near.data(), in_far.data(), w, hs)
             : tsl_ref_upsample(which, out.data(), in_near.data(), in_far.data(), w, hs);
    benchmark::DoNotOptimize(row);
  }
}

void ycbcr(benchmark::State &state, bool ours) {
  const Row y = smooth_row(kWidth, 4), cb = smooth_row(kWidth, 5), cr = smooth_row(kWidth, 6);
  Row out(std::size_t{kWidth} * 4);
  const std::uint8_t *rows[3] = {y.data(), cb.data(), cr.data()};
  for (auto _ : state) {
    if (ours)
      jpeg::convert_row(kIsa, out.data(), rows, 0, kWidth, jpeg::OutputKind::ycbcr);
    else
      tsl_ref_ycbcr_simd(out.data(), y.data(), cb.data(), cr.data(), kWidth);
    benchmark::DoNotOptimize(out.data());
  }
}

// One picture row of a 4:2:0 photo 5120 pixels wide as a 128-pixel square
// thumbnail reads it: 128 spans of 6 columns, 22.5 columns apart from column
// 1128, packed side by side. Ours either upsamples and converts span by span,
// or through upsample_spans and convert_spans, which cover close spans with
// one range and copy the spans out of a scratch row. The
// reference has no region form; it upsamples and converts the whole row.
struct RegionRow {
  static constexpr int width = 5120;
  static constexpr int chroma_width = width / 2;
  static constexpr int spans = 128;
  static constexpr int span_width = 6;
  static int first(int s) { return 1128 + s * 45 / 2; }
  Row y = smooth_row(width, 11);
  Row cb_near = smooth_row(chroma_width, 12), cb_far = smooth_row(chroma_width, 13);
  Row cr_near = smooth_row(chroma_width, 14), cr_far = smooth_row(chroma_width, 15);
  Row cb = Row(width + 3), cr = Row(width + 3);
  Row packed = Row(std::size_t{spans} * span_width * 4), scratch = Row(std::size_t{width} * 4);
  std::vector<tamsel::internal::ColumnSpan> spans_ = [] {
    std::vector<tamsel::internal::ColumnSpan> list;
    for (int s = 0; s < spans; ++s)
      list.push_back({first(s), span_width});
    return list;
  }();
  std::vector<std::int64_t> offsets = [] {
    std::vector<std::int64_t> list;
    for (int s = 0; s < spans; ++s)
      list.push_back(std::int64_t{s} * span_width);
    return list;
  }();
};

void region_row(benchmark::State &state, bool ours, bool covering) {
  RegionRow r;
  const std::uint8_t *rows[3] = {r.y.data(), r.cb.data(), r.cr.data()};
  for (auto _ : state) {
    if (!ours) {
      tsl_ref_upsample(3, r.cb.data(), r.cb_near.data(), r.cb_far.data(), r.chroma_width, 2);
      tsl_ref_upsample(3, r.cr.data(), r.cr_near.data(), r.cr_far.data(), r.chroma_width, 2);
      tsl_ref_ycbcr_simd(r.scratch.data(), r.y.data(), r.cb.data(), r.cr.data(), r.width);
    } else if (covering) {
      jpeg::upsample_spans(kIsa, r.cb.data(), r.cb_near.data(), r.cb_far.data(), r.chroma_width, 2,
                           2, r.spans_.data(), RegionRow::spans);
      jpeg::upsample_spans(kIsa, r.cr.data(), r.cr_near.data(), r.cr_far.data(), r.chroma_width, 2,
                           2, r.spans_.data(), RegionRow::spans);
      jpeg::convert_spans(kIsa, r.packed.data(), r.offsets.data(), rows, r.spans_.data(),
                          RegionRow::spans, jpeg::OutputKind::ycbcr, r.scratch.data());
    } else {
      for (int s = 0; s < RegionRow::spans; ++s) {
        const int first = RegionRow::first(s);
        jpeg::upsample_range(kIsa, r.cb.data() + first, r.cb_near.data(), r.cb_far.data(),
                             r.chroma_width, 2, 2, first, RegionRow::span_width);
        jpeg::upsample_range(kIsa, r.cr.data() + first, r.cr_near.data(), r.cr_far.data(),
                             r.chroma_width, 2, 2, first, RegionRow::span_width);
        jpeg::convert_row(kIsa, r.packed.data() + std::size_t{RegionRow::span_width} * 4 * s, rows,
                          first, RegionRow::span_width, jpeg::OutputKind::ycbcr);
      }
    }
    benchmark::DoNotOptimize(r.packed.data());
    benchmark::DoNotOptimize(r.scratch.data());
  }
}

// stb's CMYK row is a plain loop in its image loader; this is that
// loop, compiled here.
void cmyk(benchmark::State &state, bool ours) {
  const Row c = smooth_row(kWidth, 7), m = smooth_row(kWidth, 8), y = smooth_row(kWidth, 9),
            k = smooth_row(kWidth, 10);
  Row out(std::size_t{kWidth} * 4);
  const std::uint8_t *rows[4] = {c.data(), m.data(), y.data(), k.data()};
  const auto blinn = [](unsigned a, unsigned b) {
    const unsigned t = a * b + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
  };
  for (auto _ : state) {
    if (ours) {
      jpeg::convert_row(kIsa, out.data(), rows, 0, kWidth, jpeg::OutputKind::cmyk);
    } else {
      std::uint8_t *o = out.data();
      for (int i = 0; i < kWidth; ++i, o += 4) {
        o[0] = blinn(c[i], k[i]);
        o[1] = blinn(m[i], k[i]);
        o[2] = blinn(y[i], k[i]);
        o[3] = 255;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}

const char *const kCases[] = {"idct_500_blocks",
                              "upsample_v2",
                              "upsample_h2",
                              "upsample_hv2",
                              "ycbcr_row",
                              "cmyk_row",
                              "idct_dc_only_500_blocks",
                              "idct_500_blocks_in_pairs",
                              "region_row_span_by_span",
                              "region_row_covering_range"};

// Prints, after the usual table, stb's time over ours for each case.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration)
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nspeed-up over stb, measured in this run (1.00 = as fast):\n");
    for (const char *name : kCases) {
      const auto ours = times_.find(std::string("ours/") + name);
      const auto theirs = times_.find(std::string("reference/") + name);
      if (ours != times_.end() && theirs != times_.end())
        std::printf("  %-24s %6.2fx\n", name, theirs->second / ours->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
  for (const bool ours : {true, false}) {
    const std::string side = ours ? "ours/" : "reference/";
    benchmark::RegisterBenchmark((side + kCases[0]).c_str(), idct, ours);
    for (int which = 1; which <= 3; ++which)
      benchmark::RegisterBenchmark((side + kCases[which]).c_str(), upsample, which, ours);
    benchmark::RegisterBenchmark((side + kCases[4]).c_str(), ycbcr, ours);
    benchmark::RegisterBenchmark((side + kCases[5]).c_str(), cmyk, ours);
    benchmark::RegisterBenchmark((side + kCases[6]).c_str(), idct_dc, ours);
    benchmark::RegisterBenchmark((side + kCases[7]).c_str(), idct_pairs, ours);
    benchmark::RegisterBenchmark((side + kCases[8]).c_str(), region_row, ours, false);
    benchmark::RegisterBenchmark((side + kCases[9]).c_str(), region_row, ours, true);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
