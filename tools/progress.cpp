/*
 * Tallies file outcomes and draws the progress line from them. start_progress stores the settings
 * in file-level variables that the drawing and clearing functions read, so it has to run before
 * workers are started for them to inherit the values.
 */
#include "progress.hpp"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "escape.hpp"

namespace tamsel::tool {
namespace {

bool g_shown = false;
long g_selected = 0;
const RunCounts *g_counts = nullptr;

int terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

} // namespace

void RunCounts::record(Outcome outcome) {
  switch (outcome) {
  case Outcome::converted:
    ++converted;
    break;
  case Outcome::failed:
    ++failed;
    break;
  case Outcome::kept:
    // A kept file raises both counters, so done() leaves kept out of its sum.
    ++kept;
    ++skipped;
    break;
  case Outcome::skipped:
    ++skipped;
    break;
  }
}

void start_progress(bool shown, long selected, const RunCounts *counts) {
  g_shown = shown;
  g_selected = selected;
  g_counts = counts;
}

void show_progress(std::string_view name) {
  if (!g_shown || g_counts == nullptr) {
    return;
  }
  const long done = g_counts->done();
  // A directory may gain files during the run: never show more done than selected.
  const long selected = g_selected > done ? g_selected : done + 1;
  char counter[64];
  const int counter_length = std::snprintf(counter, sizeof counter, "[%ld/%ld] ", done, selected);
  // One column stays free so that the line does not wrap, as the erase sequence clears a single
  // row. With 80 columns and "[3/12] " the name gets 72.
  const int room = terminal_columns() - 1 - counter_length;
  std::string line = "\r\033[K";
  line += counter;
  line += printable(name, room > 0 ? static_cast<std::size_t>(room) : 0);
  write_error_stream(line);
}

std::string progress_line_clearer() { return g_shown ? "\r\033[K" : ""; }

std::string counts_line(const RunCounts &counts) {
  char line[128];
  std::snprintf(line, sizeof line, "converted %ld, failed %ld, skipped %ld",
                counts.converted.load(), counts.failed.load(), counts.skipped.load());
  return line;
}

} // namespace tamsel::tool
