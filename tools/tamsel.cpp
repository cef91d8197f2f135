// tamsel: the command-line tool over the library's operations.
//
// Prints nothing on success (batch prints one line of counts), "tamsel:
// MESSAGE" on standard error when the library call fails, and a usage line
// when the command line is wrong. Exit status 0, 1 and 2 respectively.
// Numbers are parsed strictly here; whether they are in range is left to the
// library, so that its messages reach the user.
#include "tamsel.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "batch.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char *kSquareUsage = "usage: tamsel square IN OUT SIZE\n";
constexpr const char *kAspectUsage =
    "usage: tamsel aspect IN OUT SIZE RATIO   (RATIO: 1:1, 4:3, 16:9, 3:2 or 0..3)\n";
constexpr const char *kSmartUsage = "usage: tamsel smart IN OUT WIDTHxHEIGHT\n";
constexpr const char *kBatchUsage = "usage: tamsel batch [-v] INDIR OUTDIR SIZE\n";
constexpr const char *kUsage = "usage: tamsel square IN OUT SIZE\n"
                               "       tamsel aspect IN OUT SIZE RATIO\n"
                               "       tamsel smart IN OUT WIDTHxHEIGHT\n"
                               "       tamsel batch [-v] INDIR OUTDIR SIZE\n"
                               "       tamsel --help | --version\n";

constexpr const char *kHelp =
    "Makes thumbnails from image files (PNG, JPEG, BMP, GIF, PSD, HDR, PIC, PNM, TGA).\n"
    "The output format follows OUT's extension: .jpg/.jpeg JPEG, .bmp BMP, else PNG.\n"
    "\n"
    "  square IN OUT SIZE           SIZE x SIZE from the centred square\n"
    "  aspect IN OUT SIZE RATIO     SIZE wide, from the centred region of RATIO\n"
    "                               (1:1, 4:3, 16:9, 3:2, or the index 0..3)\n"
    "  smart IN OUT WIDTHxHEIGHT    exactly WIDTH x HEIGHT, from the most detailed region\n"
    "  batch INDIR OUTDIR SIZE      square thumbnails of every png, jpg, jpeg, bmp and\n"
    "                               tga file of INDIR into OUTDIR (created if missing)\n"
    "\n"
    "  -v, --verbose                batch: also list each failed file with its reason\n"
    "  -h, --help                   show this help\n"
    "      --version                show the version\n"
    "\n"
    "Sizes lie in 1..4096. Exit status: 0 success, 1 the operation failed,\n"
    "2 the command line is wrong.\n";

struct CommandLine {
  bool verbose = false;
  std::vector<const char *> operands; // the command name first
};

// What is wrong, then the usage of the command concerned (all of them when
// the command itself is unknown).
int usage_error(const char *problem, const char *subject, const char *usage = kUsage) {
  std::fprintf(stderr, "tamsel: %s", problem);
  if (subject != nullptr) {
    std::fprintf(stderr, " '%s'", subject);
  }
  std::fprintf(stderr, "\n%s", usage);
  return kExitUsage;
}

int library_failure() {
  std::fprintf(stderr, "tamsel: %s\n", tamsel_last_error());
  return kExitFailed;
}

// A whole decimal number that fits an int, nothing before or after it.
bool parse_int(std::string_view text, int &value) {
  const char *last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  return error == std::errc() && end == last;
}

// 1:1, 4:3, 16:9 and 3:2 by name; any other whole number goes to the library,
// which reports an index outside 0..3 itself.
bool parse_ratio(std::string_view text, int &ratio) {
  static constexpr std::string_view kNames[] = {"1:1", "4:3", "16:9", "3:2"};
  for (int index = 0; index < 4; ++index) {
    if (text == kNames[index]) {
      ratio = index;
      return true;
    }
  }
  return parse_int(text, ratio);
}

bool parse_dimensions(std::string_view text, int &width, int &height) {
  const auto cut = text.find_first_of("xX");
  return cut != std::string_view::npos && parse_int(text.substr(0, cut), width) &&
         parse_int(text.substr(cut + 1), height);
}

int run_square(const CommandLine &line) {
  int size = 0;
  if (!parse_int(line.operands[3], size)) {
    return usage_error("invalid SIZE", line.operands[3], kSquareUsage);
  }
  return tamsel_square(line.operands[1], line.operands[2], size) ? kExitOk : library_failure();
}

int run_aspect(const CommandLine &line) {
  int size = 0;
  int ratio = 0;
  if (!parse_int(line.operands[3], size)) {
    return usage_error("invalid SIZE", line.operands[3], kAspectUsage);
  }
  if (!parse_ratio(line.operands[4], ratio)) {
    return usage_error("invalid RATIO", line.operands[4], kAspectUsage);
  }
  return tamsel_aspect(line.operands[1], line.operands[2], size, ratio) ? kExitOk
                                                                        : library_failure();
}

int run_smart(const CommandLine &line) {
  int width = 0;
  int height = 0;
  if (!parse_dimensions(line.operands[3], width, height)) {
    return usage_error("invalid WIDTHxHEIGHT", line.operands[3], kSmartUsage);
  }
  return tamsel_smart(line.operands[1], line.operands[2], width, height) ? kExitOk
                                                                         : library_failure();
}

// Batch progress: "[done/selected] name" redrawn in place on a terminal, each
// failure on its own line with -v, and the counts at the end.
struct BatchProgress {
  bool on_terminal = false;
  bool verbose = false;
  bool line_drawn = false;
  long selected = 0;
  long converted = 0;
  long failed = 0;
  long skipped = 0;

  [[nodiscard]] long done() const { return converted + failed + skipped; }

  void clear_line() {
    if (line_drawn) {
      std::fputs("\r\033[K", stderr);
      line_drawn = false;
    }
  }
};

// The number of entries of the directory that the batch will select, for the
// "of N" part of the progress; 0 when it cannot be listed (the batch then
// reports why).
long count_selected(const char *directory) {
  DIR *listing = opendir(directory);
  if (listing == nullptr) {
    return 0;
  }
  long count = 0;
  while (const dirent *entry = readdir(listing)) {
    count += tamsel::internal::batch_selects_name(entry->d_name) ? 1 : 0;
  }
  closedir(listing);
  return count;
}

int terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

// A file name as it may be shown on a terminal: control characters become
// '?', so that a name cannot move the cursor or change the terminal's state,
// and the name is cut to fit on the line.
std::string printable_name(const char *name, std::size_t room) {
  std::string shown;
  for (const char *at = name; *at != '\0' && shown.size() < room; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : *at);
  }
  return shown;
}

void on_batch_start(void *context, const tamsel::internal::BatchEntry &entry) {
  auto &progress = *static_cast<BatchProgress *>(context);
  if (!progress.on_terminal) {
    return;
  }
  const long selected =
      progress.selected > progress.done() ? progress.selected : progress.done() + 1;
  char counter[64];
  const int counter_length =
      std::snprintf(counter, sizeof counter, "[%ld/%ld] ", progress.done(), selected);
  const int room = terminal_columns() - 1 - counter_length;
  std::fprintf(stderr, "\r\033[K%s%s", counter,
               printable_name(entry.name, room > 0 ? static_cast<std::size_t>(room) : 0).c_str());
  std::fflush(stderr);
  progress.line_drawn = true;
}

void on_batch_done(void *context, const tamsel::internal::BatchEntry &entry,
                   tamsel::internal::BatchOutcome outcome, const char *message) {
  auto &progress = *static_cast<BatchProgress *>(context);
  switch (outcome) {
  case tamsel::internal::BatchOutcome::converted:
    ++progress.converted;
    break;
  case tamsel::internal::BatchOutcome::failed:
    ++progress.failed;
    if (progress.verbose) {
      progress.clear_line();
      std::fprintf(stderr, "tamsel: %s: %s\n", entry.name, message != nullptr ? message : "");
    }
    break;
  case tamsel::internal::BatchOutcome::skipped:
    ++progress.skipped;
    break;
  }
}

int run_batch(const CommandLine &line) {
  int size = 0;
  if (!parse_int(line.operands[3], size)) {
    return usage_error("invalid SIZE", line.operands[3], kBatchUsage);
  }
  BatchProgress progress;
  progress.verbose = line.verbose;
  progress.on_terminal = isatty(STDERR_FILENO) == 1;
  if (progress.on_terminal) {
    progress.selected = count_selected(line.operands[1]);
  }
  tamsel::internal::BatchObserver observer;
  observer.context = &progress;
  observer.on_start = on_batch_start;
  observer.on_done = on_batch_done;

  const int ok = tamsel::internal::run_batch(line.operands[1], line.operands[2], size, &observer);
  progress.clear_line();
  // Argument and directory failures happen before any file is looked at:
  // those get only the library's message.
  if (ok != 0 || progress.done() > 0) {
    std::fprintf(stderr, "converted %ld, failed %ld, skipped %ld\n", progress.converted,
                 progress.failed, progress.skipped);
  }
  return ok ? kExitOk : library_failure();
}

struct Command {
  const char *name;
  const char *usage;
  std::size_t operand_count; // after the name
  int (*run)(const CommandLine &line);
};

constexpr Command kCommands[] = {
    {"square", kSquareUsage, 3, run_square},
    {"aspect", kAspectUsage, 4, run_aspect},
    {"smart", kSmartUsage, 3, run_smart},
    {"batch", kBatchUsage, 3, run_batch},
};

// An argument that looks like an option: "-x" or "--x", but not a negative
// number, which is an operand (the library reports it as out of range).
bool looks_like_option(const char *argument) {
  return argument[0] == '-' && argument[1] != '\0' && !(argument[1] >= '0' && argument[1] <= '9');
}

} // namespace

int main(int argc, char **argv) {
  CommandLine line;
  bool options_ended = false;
  for (int index = 1; index < argc; ++index) {
    const char *argument = argv[index];
    if (options_ended || !looks_like_option(argument)) {
      line.operands.push_back(argument);
    } else if (std::strcmp(argument, "--") == 0) {
      options_ended = true;
    } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
      std::printf("%s\n%s", kUsage, kHelp);
      return kExitOk;
    } else if (std::strcmp(argument, "--version") == 0) {
      std::printf("tamsel %s\n", TAMSEL_VERSION_STRING);
      return kExitOk;
    } else if (std::strcmp(argument, "-v") == 0 || std::strcmp(argument, "--verbose") == 0) {
      line.verbose = true;
    } else {
      return usage_error("unknown option", argument);
    }
  }
  if (line.operands.empty()) {
    return usage_error("no command given", nullptr);
  }
  for (const Command &command : kCommands) {
    if (std::strcmp(line.operands[0], command.name) != 0) {
      continue;
    }
    if (line.operands.size() != command.operand_count + 1) {
      return usage_error("wrong number of arguments for", command.name, command.usage);
    }
    if (line.verbose && command.run != run_batch) {
      return usage_error("-v applies to batch only, not", command.name, command.usage);
    }
    return command.run(line);
  }
  return usage_error("unknown command", line.operands[0]);
}
