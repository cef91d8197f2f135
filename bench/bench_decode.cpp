// The JPEG decode stage on its own: the library's JPEG decoder against
// stbi_load_from_memory (4 channels) on the same bytes in memory, for the
// whole picture and for a square thumbnail's read set (the centred square,
// every row of it, one run of columns: what the resampler reads when it
// shrinks the crop many times over).
//
//   bench_decode RUNS FILE...
//
// Runs are interleaved over the three decodes; medians in milliseconds. Each
// decode's output block is allocated and released inside its timing, as in a
// thumbnail call. Prints a Markdown table, and a line per file starting with
// "decode" (file, stb ms, whole ms, square ms, and the decline reasons).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decode/jpeg.hpp"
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

// The fast decoder on a read set of every row from top, one span; its
// packed block is allocated and released inside the timing.
double time_fast(const std::vector<unsigned char> &bytes, int w, int h, int top, int rows,
                 ColumnSpan span, const char **reason) {
  const double start = now_ms();
  const std::size_t row_bytes = static_cast<std::size_t>(span.count) * 4;
  auto *block = static_cast<unsigned char *>(std::malloc(row_bytes * rows));
  std::vector<unsigned char *> row(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    row[r] = block + row_bytes * r;
  }
  const std::int64_t offset = 0;
  const ReadSet set{w, h, top, rows, nullptr, &span, 1, span.count};
  const FastDecodeResult result =
      tamsel::internal::jpeg::decode(bytes.data(), bytes.size(), set, {row.data(), &offset});
  std::free(block);
  const double elapsed = now_ms() - start;
  *reason = result.decoded ? "" : result.decline_reason;
  return elapsed;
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
  const int runs = std::max(1, std::atoi(argv[1]));
  std::printf("| file | size | stb ms | whole ms | stb / whole | square ms | stb / square |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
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
    std::vector<double> stb, whole, square;
    const char *whole_reason = "", *square_reason = "";
    for (int run = 0; run < runs; ++run) {
      stb.push_back(time_stb(bytes));
      whole.push_back(time_fast(bytes, w, h, 0, h, {0, w}, &whole_reason));
      square.push_back(
          time_fast(bytes, w, h, (h - side) / 2, side, {(w - side) / 2, side}, &square_reason));
    }
    const double s = median(stb), a = median(whole), q = median(square);
    auto cell = [](double value, const char *reason) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f", value);
      return *reason != '\0' ? std::string("declined: ") + reason : std::string(text);
    };
    std::printf("| %s | %dx%d | %.1f | %s | %.2fx | %s | %.2fx |\n", base_name(argv[f]).c_str(), w,
                h, s, cell(a, whole_reason).c_str(), s / a, cell(q, square_reason).c_str(), s / q);
    char line[512];
    std::snprintf(line, sizeof line, "decode\t%s\t%.3f\t%.3f\t%.3f\t%s\t%s",
                  base_name(argv[f]).c_str(), s, a, q, whole_reason, square_reason);
    lines.emplace_back(line);
  }
  for (const std::string &line : lines) {
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
