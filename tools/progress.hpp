// The counts of a run of many files, shared by its worker processes, and the
// progress line drawn on a terminal: "[done/selected] name", redrawn in place.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace tamsel::tool {

enum class Outcome { converted, failed, skipped, kept };

// Lives in memory shared by every worker of a run (lock-free atomics work
// across processes), so that the counts and the progress stay right however
// the files are spread over the workers.
struct RunCounts {
  std::atomic<long> converted{0};
  std::atomic<long> failed{0};
  std::atomic<long> skipped{0}; // kept files included
  std::atomic<long> kept{0};    // left in place by --no-clobber
  std::atomic<long> next_item{0};

  [[nodiscard]] long done() const { return converted + failed + skipped; }
  void record(Outcome outcome);
};

// Turns the progress line on (standard error is a terminal and -q was not
// given) for a run of selected files counted in counts.
void start_progress(bool shown, long selected, const RunCounts *counts);

// Redraws the progress line for the file now being started.
void show_progress(std::string_view name);

// What must precede a message so that it does not land on a progress line:
// "\r\033[K" while progress is shown, else nothing.
std::string progress_line_clearer();

// "converted N, failed N, skipped N"
std::string counts_line(const RunCounts &counts);

} // namespace tamsel::tool
