// The two forms that convert many files: a list of files with an output
// pattern, and a directory. Both report progress and counts the same way and
// return the tool's exit status.
#pragma once

#include <vector>

#include "command_line.hpp"
#include "thumbnail.hpp"

namespace tamsel::tool {

int run_list(const Operation &operation, const std::vector<const char *> &files,
             const CommandLine &line);

int run_directory(const char *input_dir, const char *output_dir, int size, const CommandLine &line);

} // namespace tamsel::tool
