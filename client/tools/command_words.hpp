// The words of a --command line: kiln-send starts the program itself, with
// no shell in between, so it splits the line the way a shell would in the
// simple cases and nothing more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pictor_kiln/result.hpp"

namespace kiln::send {

// Splits `line` into words:
//   - blanks (space, tab, line end) outside quotes separate words;
//   - '...' keeps everything inside as it is;
//   - "..." keeps everything inside as it is, except that \" and \\ stand
//     for " and \ (any other backslash stays);
//   - outside quotes, a backslash keeps the next character as it is;
//   - quoted and unquoted parts next to each other make one word ('' and ""
//     make an empty one).
// Nothing else is special: no variables, globs, ~, redirections or pipes.
// The error (unclosed quote, a backslash at the end, no words) is one line.
pictor_kiln::Result<std::vector<std::string>, std::string> split_command(std::string_view line);

}  // namespace kiln::send
