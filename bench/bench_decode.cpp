// The JPEG decode stage on its own: the library's JPEG decoder against
// stbi_load_from_memory (4 channels) on the same bytes in memory, for the
// whole picture and for a square thumbnail's read set (the rows and runs of
// columns the resampler's plan reads for a 128 x 128 square of the centred
// square crop).
//
//   bench_decode RUNS FILE...
//   bench_decode --square-only RUNS FILE   # the square's decode alone, for a profiler
//
// Runs are interleaved over the three decodes; medians in milliseconds. Each
// decode's output block is allocated and released inside its timing, as in a
// thumbnail call. Prints a Markdown table, and a line per file starting with
// "decode" (file, stb ms, whole ms, square ms, and the decline reasons).
//
// Outside the timings, every file's whole picture and square are also
// compared with stbi_load's bytes: a difference is reported in the table and
// makes the exit status 1. RUNS = 0 does only that, for a sweep over many
// real photos.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/jpeg.hpp"
#include "pixels.hpp"
#include "stb_image.h"

namespace {

using tamsel::internal::ColumnSpan;
using tamsel::internal::FastDecodeResult;
using tamsel::internal::ReadSet;
using tamsel::internal::RegionPixels;

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<unsigned char> read_file(const char *path) {
  std::vector<unsigned char> bytes;
  if (std::FILE *f = std::fopen(path, "rb")) {
    unsigned char chunk[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(f);
  }
  return bytes;
}

double time_stb(const std::vector<unsigned char> &bytes) {
  int w = 0, h = 0, n = 0;
  const double start = now_ms();
  unsigned char *pixels =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
  stbi_image_free(pixels);
  return now_ms() - start;
}

// The fast decoder on a read set; its packed block is allocated and released
// inside the timing.
double time_fast(const std::vector<unsigned char> &bytes, const ReadSet &set, const char **reason) {
  const double start = now_ms();
  const std::size_t bytes_per_row = static_cast<std::size_t>(set.packed_width) * 4;
  auto *block = static_cast<unsigned char *>(std::malloc(
      bytes_per_row * static_cast<std::size_t>(tamsel::internal::wanted_row_count(set))));
  std::vector<unsigned char *> row(static_cast<std::size_t>(set.rows));
  std::vector<std::int64_t> offsets(static_cast<std::size_t>(set.span_count));
  tamsel::internal::describe_packed(block, set, row.data(), offsets.data());
  const FastDecodeResult result =
      tamsel::internal::jpeg::decode(bytes.data(), bytes.size(), set, {row.data(), offsets.data()});
  std::free(block);
  const double elapsed = now_ms() - start;
  *reason = result.decoded ? "" : result.decline_reason;
  return elapsed;
}

// "identical", "declined" or what differs: the fast decoder's pixels of the
// read set against the same pixels of stb's picture.
std::string compare_with_stb(const std::vector<unsigned char> &bytes, const ReadSet &set) {
  int sw = 0, sh = 0, n = 0;
  unsigned char *reference =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &sw, &sh, &n, 4);
  const std::size_t bytes_per_row = static_cast<std::size_t>(set.packed_width) * 4;
  std::vector<unsigned char> block(
      bytes_per_row * static_cast<std::size_t>(tamsel::internal::wanted_row_count(set)), 0xA5);
  std::vector<unsigned char *> row(static_cast<std::size_t>(set.rows));
  std::vector<std::int64_t> offsets(static_cast<std::size_t>(set.span_count));
  tamsel::internal::describe_packed(block.data(), set, row.data(), offsets.data());
  const FastDecodeResult result =
      tamsel::internal::jpeg::decode(bytes.data(), bytes.size(), set, {row.data(), offsets.data()});
  std::string verdict = "identical";
  if (!result.decoded) {
    verdict = "declined";
  } else if (reference == nullptr || sw != set.picture_width || sh != set.picture_height) {
    verdict = "DIFFERS: stb gives no picture of this size";
  } else {
    std::size_t differing = 0;
    for (int r = 0; r < set.rows; ++r) {
      if (row[r] == nullptr) {
        continue;
      }
      for (int k = 0; k < set.span_count; ++k) {
        const unsigned char *want =
            reference + (static_cast<std::size_t>(set.top + r) * sw + set.spans[k].first) * 4;
        const unsigned char *got = row[r] + offsets[k] * 4;
        for (std::int64_t i = 0; i < std::int64_t{set.spans[k].count} * 4; ++i) {
          differing += got[i] != want[i];
        }
      }
    }
    if (differing != 0) {
      verdict = "DIFFERS: " + std::to_string(differing) + " bytes";
    }
  }
  stbi_image_free(reference);
  return verdict;
}

std::string base_name(const char *path) {
  const std::string text = path;
  return text.substr(text.rfind('/') + 1);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS FILE...\n", argv[0]);
    return 2;
  }
  const bool square_only = std::string(argv[1]) == "--square-only";
  if (square_only) {
    ++argv;
    --argc;
  }
  const int runs = std::max(0, std::atoi(argv[1]));
  std::printf("| file | size | stb ms | whole ms | stb / whole | square ms | stb / square | "
              "pixels against stb (whole, square) |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---|\n");
  int differing_files = 0;
  std::vector<std::string> lines;
  for (int f = 2; f < argc; ++f) {
    const std::vector<unsigned char> bytes = read_file(argv[f]);
    int w = 0, h = 0, n = 0;
    if (bytes.empty() ||
        !stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n)) {
      std::fprintf(stderr, "bench_decode: cannot read %s\n", argv[f]);
      return 1;
    }
    const int side = std::min(w, h);
    const ColumnSpan all_columns{0, w};
    const ReadSet whole_set{w, h, 0, h, nullptr, &all_columns, 1, w};
    tamsel::internal::ResizePlan plan;
    if (plan.make({(w - side) / 2, (h - side) / 2, side, side}, w, h, 128, 128) != 1) {
      std::fprintf(stderr, "bench_decode: cannot plan a square of %s\n", argv[f]);
      return 1;
    }
    const ReadSet &square_set = plan.read_set();
    std::vector<double> stb, whole, square;
    const char *whole_reason = "", *square_reason = "";
    if (square_only) {
      for (int run = 0; run < runs; ++run) {
        square.push_back(time_fast(bytes, square_set, &square_reason));
      }
      std::printf("square\t%s\tmedian %.3f\tleast %.3f\t%s\n", base_name(argv[f]).c_str(),
                  median(square), *std::min_element(square.begin(), square.end()), square_reason);
      continue;
    }
    for (int run = 0; run < runs; ++run) {
      stb.push_back(time_stb(bytes));
      whole.push_back(time_fast(bytes, whole_set, &whole_reason));
      square.push_back(time_fast(bytes, square_set, &square_reason));
    }
    const std::string whole_check = compare_with_stb(bytes, whole_set);
    const std::string square_check = compare_with_stb(bytes, square_set);
    differing_files +=
        whole_check.rfind("DIFFERS", 0) == 0 || square_check.rfind("DIFFERS", 0) == 0;
    const double s = median(stb), a = median(whole), q = median(square);
    auto cell = [](double value, const char *reason) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f", value);
      return *reason != '\0' ? std::string("declined: ") + reason : std::string(text);
    };
    std::printf("| %s | %dx%d | %.1f | %s | %.2fx | %s | %.2fx | %s, %s |\n",
                base_name(argv[f]).c_str(), w, h, s, cell(a, whole_reason).c_str(),
                a > 0 ? s / a : 0.0, cell(q, square_reason).c_str(), q > 0 ? s / q : 0.0,
                whole_check.c_str(), square_check.c_str());
    char line[512];
    std::snprintf(line, sizeof line, "decode\t%s\t%.3f\t%.3f\t%.3f\t%s\t%s",
                  base_name(argv[f]).c_str(), s, a, q, whole_reason, square_reason);
    lines.emplace_back(line);
  }
  for (const std::string &line : lines) {
    std::printf("%s\n", line.c_str());
  }
  if (differing_files != 0) {
    std::fprintf(stderr, "bench_decode: %d files differ from stb\n", differing_files);
    return 1;
  }
  return 0;
}
