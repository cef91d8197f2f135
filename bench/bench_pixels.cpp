// Speed of the resampler against the reference implementation, and of the
// crop against a plain memcpy into an equally fresh buffer. After the usual
// table, prints each pair's speed-up measured in this same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "heap.hpp"
#include "pixels.hpp"
#include "reference_pipeline.hpp"
#include "reference_resize.hpp"
#include "testing/test_hooks.hpp"

namespace {

using tamsel::internal::Image;
using tamsel::internal::cpu::Isa;

// A photo-like source: smooth gradients with noise, opaque.
Image make_source(int w, int h) {
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 4;
  auto *pixels = static_cast<unsigned char *>(tamsel::internal::heap_alloc(bytes));
  // The fixed seed gives the same pixels for the same size on each call, so the resampler and the
  // reference work on equal input.
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char *px = pixels + (static_cast<std::size_t>(y) * w + x) * 4;
      px[0] = static_cast<unsigned char>(x * 255 / w + rng() % 16);
      px[1] = static_cast<unsigned char>(y * 255 / h + rng() % 16);
      px[2] = static_cast<unsigned char>((x + y) % 256);
      px[3] = 255;
    }
  }
  return Image{w, h, pixels};
}

// The name is the tail of the registered benchmark names and of the keys the reporter looks up, so
// one entry ties its timings together.
struct ResizeCase {
  const char *name;
  int src_w, src_h, width, height;
};

const ResizeCase kCases[] = {
    {"a_3000x3000_to_128x128", 3000, 3000, 128, 128},
    {"b_160x160_to_4096x4096", 160, 160, 4096, 4096},
    {"c_1000x1000_to_1000x1000", 1000, 1000, 1000, 1000},
    {"d_4000x2250_to_128x72", 4000, 2250, 128, 72},
};

// Counts output pixels, not source pixels: a 128 x 128 result adds 0.016384 MP per iteration, and
// kIsRate divides the sum by the elapsed time. Called after the timing loop, when the iteration
// count is final.
void set_output_rate(benchmark::State &state, const ResizeCase &c) {
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(c.width) * c.height / 1e6 *
                                                  static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

// highest: the best set the resampler may take (the CPU's own best when higher).
void bench_resize(benchmark::State &state, ResizeCase c, Isa highest) {
  const Image src = make_source(c.src_w, c.src_h);
  tamsel::internal::test_hooks::limit_isa(highest);
  for (auto _ : state) {
    // The result lives for one iteration, so creating and destroying it is part of the time.
    Image out = tamsel::internal::resize_image(src, c.width, c.height);
    benchmark::DoNotOptimize(out.pixels());
  }
  // Lifts the limit set before the loop, so that it does not carry over to benchmarks run later in
  // this process.
  tamsel::internal::test_hooks::allow_every_isa();
  set_output_rate(state, c);
}

void bench_reference(benchmark::State &state, ResizeCase c) {
  const Image src = make_source(c.src_w, c.src_h);
  for (auto _ : state) {
    auto out = tamsel::test::reference_resize(src.pixels(), c.src_w, c.src_h, c.width, c.height);
    benchmark::DoNotOptimize(out.data());
  }
  set_output_rate(state, c);
}

// The crop of a square thumbnail of a 4000 x 3000 photo.
constexpr int kPhotoW = 4000;
constexpr int kPhotoH = 3000;
constexpr int kCropSide = 3000;

void bench_sub_image(benchmark::State &state) {
  const Image src = make_source(kPhotoW, kPhotoH);
  for (auto _ : state) {
    // The crop starts at column (4000 - 3000) / 2 = 500 and row 0, as it takes the photo's full
    // height.
    Image crop =
        tamsel::internal::sub_image(src, (kPhotoW - kCropSide) / 2, 0, kCropSide, kCropSide);
    benchmark::DoNotOptimize(crop.pixels());
  }
}

void bench_memcpy(benchmark::State &state) {
  const Image src = make_source(kPhotoW, kPhotoH);
  const std::size_t bytes = std::size_t{kCropSide} * kCropSide * 4;
  for (auto _ : state) {
    // Allocation and release stay inside the loop because the crop it is compared with also makes
    // a new image each time. The copy is one run of 3000 * 3000 * 4 = 36,000,000 bytes.
    void *block = std::malloc(bytes);
    std::memcpy(block, src.pixels(), bytes);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

// Prints, after the usual table, the reference's time over each contender's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // Leaves out aggregates such as mean and median. With repetitions, a later run of the same
      // name replaces the earlier one.
      if (run.run_type == Run::RT_Iteration) {
        // The key is the bare function name, without suffixes such as the fixed iteration count,
        // so lookups by registered name still match.
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nspeed-up, measured in this run:\n");
    for (const ResizeCase &c : kCases) {
      // These prefixes must match the names registered in main, or the line is silently left out.
      for (const char *path : {"auto", "sse2"}) {
        ratio(std::string("resize_") + path + "/" + c.name, std::string("reference/") + c.name,
              "resize (" + std::string(path) + ") vs reference  " + c.name);
      }
    }
    ratio("sub_image_3000x3000_of_4000x3000", "memcpy_fresh_36MB",
          "sub_image vs memcpy (time / memcpy time, below 1.3 wanted)", true);
  }

private:
  // Prints slow over fast: 50 ms against 10 ms gives 5.00x. With inverse it prints fast over slow,
  // so 12 ms against 10 ms gives 1.20x and lower is better.
  void ratio(const std::string &fast, const std::string &slow, const std::string &label,
             bool inverse = false) {
    const auto f = times_.find(fast);
    const auto s = times_.find(slow);
    // A benchmark left out by a command-line filter has no time, so its pair is skipped.
    if (f == times_.end() || s == times_.end()) {
      return;
    }
    std::printf("  %-72s %8.2fx\n", label.c_str(),
                inverse ? f->second / s->second : s->second / f->second);
  }
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
  for (const ResizeCase &c : kCases) {
    // Judged by output size: 4096 x 4096 is above the limit, while 1000 x 1000 equals it and is
    // not slow.
    const bool slow = c.width * c.height > 1000000;
    benchmark::RegisterBenchmark((std::string("resize_auto/") + c.name).c_str(), bench_resize, c,
                                 Isa::avx2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("resize_sse2/") + c.name).c_str(), bench_resize, c,
                                 Isa::sse2)
        ->Unit(benchmark::kMillisecond);
    auto *reference = benchmark::RegisterBenchmark((std::string("reference/") + c.name).c_str(),
                                                   bench_reference, c)
                          ->Unit(benchmark::kMillisecond);
    if (slow) {
      // One fixed iteration replaces the library's own choice of count, which bounds the time
      // spent on the large reference case.
      reference->Iterations(1);
    }
  }
  benchmark::RegisterBenchmark("sub_image_3000x3000_of_4000x3000", bench_sub_image)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memcpy_fresh_36MB", bench_memcpy)->Unit(benchmark::kMillisecond);

  // Reads the library's own flags, such as the filter, so it must come before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
