/*
 * Builds a Windows command line from a program name and its arguments. A program name holding a
 * double quote is refused, and one holding a space or tab is wrapped in quotes. Each argument
 * follows after one space, and append_quoted_argument quotes it only when it is empty or holds
 * whitespace or a quote.
 */
#include "launch/command_line.hpp"

namespace pictor_kiln::detail {
namespace {

bool needs_quotes(const std::string& text) {
  // An empty argument must be quoted too, or it would vanish when the line is split again; it is
  // written as two quotes.
  return text.empty() || text.find_first_of(" \t\n\v\"") != std::string::npos;
}

void append_quoted_argument(std::string& line, const std::string& argument) {
  if (!needs_quotes(argument)) {
    line.append(argument);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line.push_back(c);
  }
  // Before the closing quote, too.
  line.append(2 * backslashes, '\\');
  line.push_back('"');
}

}  // namespace

Result<std::string, std::string> windows_command_line(const std::string& program,
                                                      const std::vector<std::string>& arguments) {
  if (program.empty()) return Err{std::string("the program name is empty")};
  if (program.find('"') != std::string::npos) {
    return Err{"a program name cannot hold a double quote on Windows: " + program};
  }
  std::string line;
  if (program.find_first_of(" \t") != std::string::npos) {
    line.append("\"").append(program).append("\"");
  } else {
    line.append(program);
  }
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    append_quoted_argument(line, argument);
  }
  return line;
}

}  // namespace pictor_kiln::detail
