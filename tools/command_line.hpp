// The command line: options anywhere before "--", then the command and its
// operands.
#pragma once

#include <string>
#include <vector>

#include "thumbnail.hpp"

namespace tamsel::tool {

struct CommandLine {
  bool verbose = false;
  bool quiet = false;
  bool jobs_given = false;
  int jobs = 1;
  bool pattern_given = false;
  std::string pattern;
  Settings settings;
  std::vector<const char *> operands; // the command name first
};

enum class Parsed { run, exit_ok, exit_usage };

// Fills line from argv; prints --help or --version (exit_ok) or a usage
// error (exit_usage) itself.
Parsed parse_command_line(int argc, char **argv, CommandLine &line);

// "tamsel: PROBLEM 'SUBJECT'" and the usage given (the whole usage when
// null) on standard error; returns the usage exit status.
int usage_error(const std::string &problem, const char *subject, const char *usage = nullptr);

// A whole decimal number that fits an int, nothing before or after it.
bool parse_int(const char *text, int &value);
// W:H with each side in 1..100 (num and den; 1:1, 4:3, 16:9 and 3:2 also as
// their indices 0..3 in ratio), or any whole number as an index (the
// library's check reports one out of range; num stays 0).
bool parse_ratio(const char *text, int &ratio, int &num, int &den);
bool parse_dimensions(const char *text, int &width, int &height);
// SIZE or SIZExSIZE (both sides equal).
bool parse_square_size(const char *text, int &size);
// WIDTHxHEIGHT, WIDTHx or xHEIGHT (an open side is 0; not both).
bool parse_box(const char *text, int &width, int &height);

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

} // namespace tamsel::tool
