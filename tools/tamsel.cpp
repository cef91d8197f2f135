// tamsel: the command-line tool over the library's operations.
//
// Prints nothing on success of a single file; runs of many files end with
// one line of counts. "tamsel: MESSAGE" on standard error for each failure,
// a usage line when the command line is wrong. Exit status 0 when every file
// was converted, 1 when one failed, 2 for a wrong command line. Numbers are
// parsed strictly here; whether they are in range is left to the library's
// checks, so that its messages reach the user.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "command_line.hpp"
#include "escape.hpp"
#include "input_spool.hpp"
#include "output_name.hpp"
#include "runs.hpp"
#include "thumbnail.hpp"

namespace tamsel::tool {
namespace {

struct Command {
  const char *name;
  Shape shape;
  const char *usage;
  std::size_t single_operands; // IN OUT and the sizes
  std::size_t size_operands;   // the sizes alone
};

constexpr Command kCommands[] = {
    {"square", Shape::square,
     "usage: tamsel square IN OUT SIZE\n"
     "       tamsel square -o PATTERN SIZE FILE...\n",
     3, 1},
    {"aspect", Shape::aspect,
     "usage: tamsel aspect IN OUT SIZE RATIO   (RATIO: W:H, each 1..100, or 0..3)\n"
     "       tamsel aspect -o PATTERN SIZE RATIO FILE...\n",
     4, 2},
    {"smart", Shape::smart,
     "usage: tamsel smart IN OUT WIDTHxHEIGHT\n"
     "       tamsel smart -o PATTERN WIDTHxHEIGHT FILE...\n",
     3, 1},
    {"fit", Shape::fit,
     "usage: tamsel [--enlarge] fit IN OUT WIDTHxHEIGHT   (or WIDTHx, xHEIGHT)\n"
     "       tamsel [--enlarge] fit -o PATTERN WIDTHxHEIGHT FILE...\n",
     3, 1},
    {"crop", Shape::crop,
     "usage: tamsel crop IN OUT WIDTHxHEIGHT\n"
     "       tamsel crop -o PATTERN WIDTHxHEIGHT FILE...\n",
     3, 1},
};
constexpr const char *kBatchUsage =
    "usage: tamsel batch [-v] [--format png|jpg|bmp|tga|webp] INDIR OUTDIR SIZE\n";

// Reads the sizes of an operation from its operands, or explains the error.
int parse_sizes(const Command &command, const char *const *sizes, Operation &operation) {
  operation.shape = command.shape;
  switch (command.shape) {
  case Shape::square:
    return parse_square_size(sizes[0], operation.size)
               ? kExitOk
               : usage_error("invalid SIZE", sizes[0], command.usage);
  case Shape::aspect:
    if (!parse_int(sizes[0], operation.size)) {
      return usage_error("invalid SIZE", sizes[0], command.usage);
    }
    return parse_ratio(sizes[1], operation.ratio, operation.num, operation.den)
               ? kExitOk
               : usage_error("invalid RATIO", sizes[1], command.usage);
  case Shape::fit:
    return parse_box(sizes[0], operation.width, operation.height)
               ? kExitOk
               : usage_error("invalid WIDTHxHEIGHT", sizes[0], command.usage);
  case Shape::smart:
  case Shape::crop:
    return parse_dimensions(sizes[0], operation.width, operation.height)
               ? kExitOk
               : usage_error("invalid WIDTHxHEIGHT", sizes[0], command.usage);
  }
  return kExitUsage;
}

std::string unsupported_name_problem(const std::string &name) {
  std::string text = "no format is written for the name '";
  text += name;
  text += "' (supported: .png, .jpg, .jpeg, .bmp, .tga, .webp; or give --format "
          "png|jpg|bmp|tga|webp)";
  return text;
}

// Standard input for "-", and a named pipe (the shell's <(...) among them)
// opened for reading: these are copied into a file first.
// Returns -1 for anything else, which the library opens itself.
int open_if_pipe(const char *input) {
  if (std::strcmp(input, "-") == 0) {
    return STDIN_FILENO;
  }
  struct stat info {};
  if (stat(input, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    return -1;
  }
  return open(input, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// A destination that is the source itself (the same name, a hard link, or a
// link to it) would replace the picture by its own thumbnail. Says so and
// returns true then.
bool refuses_same_file(const char *input, const char *output) {
  struct stat source {};
  struct stat destination {};
  if (std::strcmp(output, "-") == 0 || stat(input, &source) != 0 ||
      stat(output, &destination) != 0 || source.st_dev != destination.st_dev ||
      source.st_ino != destination.st_ino) {
    return false;
  }
  print_message("'" + std::string(input) + "' and '" + output +
                "' are the same file: the picture would be replaced by its thumbnail");
  return true;
}

int run_single(const Command &command, const CommandLine &line) {
  const char *input = line.operands[1];
  const char *output = line.operands[2];
  Operation operation;
  if (const int status = parse_sizes(command, &line.operands[3], operation); status != kExitOk) {
    return status;
  }
  const bool to_stdout = std::strcmp(output, "-") == 0;
  if (!to_stdout && !line.settings.format_given && !names_supported_format(output)) {
    return usage_error(unsupported_name_problem(output), nullptr, command.usage);
  }
  if (to_stdout && isatty(STDOUT_FILENO) == 1) {
    return usage_error("will not write a picture to a terminal: redirect standard output", nullptr,
                       command.usage);
  }
  InputSpool spool;
  Source source{input, input};
  if (const int pipe_fd = open_if_pipe(input); pipe_fd >= 0) {
    std::string problem;
    const bool filled = spool.fill(pipe_fd, input, problem);
    if (pipe_fd != STDIN_FILENO) {
      close(pipe_fd);
    }
    if (!filled) {
      print_message(problem);
      return kExitFailed;
    }
    source.path = spool.path();
    source.fd = spool.fd();
  } else if (refuses_same_file(input, output)) {
    return kExitFailed;
  }
  std::string message;
  if (make_thumbnail(operation, source, Target{output}, line.settings, message) == Made::failed) {
    print_message(message);
    return kExitFailed;
  }
  return kExitOk;
}

int run_many(const Command &command, const CommandLine &line) {
  Operation operation;
  if (const int status = parse_sizes(command, &line.operands[1], operation); status != kExitOk) {
    return status;
  }
  if (line.pattern == "-") {
    return usage_error("standard output takes one thumbnail, not a list", nullptr, command.usage);
  }
  if (!line.settings.format_given &&
      !names_supported_format(destination_for(line.pattern, "stem"))) {
    return usage_error(unsupported_name_problem(line.pattern), nullptr, command.usage);
  }
  const std::vector<const char *> files(line.operands.begin() + 1 +
                                            static_cast<std::ptrdiff_t>(command.size_operands),
                                        line.operands.end());
  for (const char *file : files) {
    if (std::strcmp(file, "-") == 0) {
      return usage_error("standard input cannot be one of many files", nullptr, command.usage);
    }
  }
  return run_list(operation, files, line);
}

int run(const CommandLine &line) {
  if (line.operands.empty()) {
    return usage_error("no command given", nullptr);
  }
  const char *name = line.operands[0];
  const std::size_t operands = line.operands.size() - 1;
  if (std::strcmp(name, "batch") == 0) {
    if (operands != 3) {
      return usage_error("wrong number of arguments for", name, kBatchUsage);
    }
    if (line.pattern_given) {
      return usage_error("-o applies to square, aspect, smart, fit and crop, not", name,
                         kBatchUsage);
    }
    int size = 0;
    if (!parse_square_size(line.operands[3], size)) {
      return usage_error("invalid SIZE", line.operands[3], kBatchUsage);
    }
    return run_directory(line.operands[1], line.operands[2], size, line);
  }
  for (const Command &command : kCommands) {
    if (std::strcmp(name, command.name) != 0) {
      continue;
    }
    if (line.pattern_given) {
      if (operands < command.size_operands + 1) {
        return usage_error("no FILE given for", name, command.usage);
      }
      return run_many(command, line);
    }
    if (operands != command.single_operands) {
      return usage_error("wrong number of arguments for", name, command.usage);
    }
    if (line.verbose || line.jobs_given) {
      return usage_error("-v and -j apply to batch and to lists (-o), not", name, command.usage);
    }
    return run_single(command, line);
  }
  return usage_error("unknown command", name);
}

} // namespace
} // namespace tamsel::tool

int main(int argc, char **argv) {
  tamsel::tool::CommandLine line;
  switch (tamsel::tool::parse_command_line(argc, argv, line)) {
  case tamsel::tool::Parsed::exit_ok:
    return tamsel::tool::kExitOk;
  case tamsel::tool::Parsed::exit_usage:
    return tamsel::tool::kExitUsage;
  case tamsel::tool::Parsed::run:
    break;
  }
  return tamsel::tool::run(line);
}
