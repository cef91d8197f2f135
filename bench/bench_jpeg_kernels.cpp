// Speed of the JPEG kernels against the reference decoder's own functions
// (a private static copy of the codec, tests/jpeg_reference.c) on the rows of
// a 4000-pixel-wide photo. After the usual table, prints each pair's speed-up
// measured in this same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "decode/jpeg_kernels.hpp"
#include "jpeg_reference.h"

namespace {

namespace jpeg = tamsel::internal::jpeg;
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

// Upsampler `which` (the reference's numbering: 1 v2, 2 h2, 3 hv2) over a row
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
        ours ? kernel(out.data(), in_near.data(), in_far.data(), w, hs)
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
      jpeg::convert_row(out.data(), rows, 0, kWidth, jpeg::OutputKind::ycbcr);
    else
      tsl_ref_ycbcr_simd(out.data(), y.data(), cb.data(), cr.data(), kWidth);
    benchmark::DoNotOptimize(out.data());
  }
}

// The reference's CMYK row is a plain loop in its image loader; this is that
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
      jpeg::convert_row(out.data(), rows, 0, kWidth, jpeg::OutputKind::cmyk);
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

const char *const kCases[] = {"idct_500_blocks", "upsample_v2", "upsample_h2",
                              "upsample_hv2",    "ycbcr_row",   "cmyk_row"};

// Prints, after the usual table, the reference's time over ours for each case.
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
    std::printf("\nspeed-up over the reference, measured in this run (1.00 = as fast):\n");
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
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
