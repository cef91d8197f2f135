// Text from outside the tool (file names, and library messages that quote
// them) as it may be shown on a terminal or in a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::tool {

// Control characters (below 0x20, and 0x7f) become '?', so that a name can
// neither move the cursor, change the terminal's state nor start a line of
// its own; the result is cut to at most room bytes.
std::string printable(std::string_view text, std::size_t room = std::string::npos);

// Writes "tamsel: TEXT\n" on standard error in one write, with TEXT made
// printable; clears a progress line first when one is drawn.
void print_message(std::string_view text);

// Writes bytes on standard error in one write, so that the lines of several
// worker processes never interleave within a line.
void write_error_stream(std::string_view bytes);

} // namespace tamsel::tool
