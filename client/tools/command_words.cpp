/*
 * Splits a command line into words in one pass: the first non-blank character begins a word,
 * quotes and escapes append to it, and a blank or the end of the line pushes it, so '' still gives
 * an empty word.
 */
#include "command_words.hpp"

#include <optional>

namespace kiln::send {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

pictor_kiln::Result<std::vector<std::string>, std::string> split_command(std::string_view line) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // set once a word has begun, even an empty one
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_blank(c)) {
      if (word) words.push_back(std::move(*word));
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '\\') {
      // Steps past the backslash to the character it keeps; none may end the line.
      if (++i == line.size()) return pictor_kiln::Err{std::string("a backslash at the end")};
      word->push_back(line[i]);
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return pictor_kiln::Err{std::string("a single quote that is not closed")};
      }
      word->append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == line.size()) {
          return pictor_kiln::Err{std::string("a double quote that is not closed")};
        }
        if (line[i] == '"') break;
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          ++i;
        }
        word->push_back(line[i]);
      }
    } else {
      word->push_back(c);
    }
  }
  if (word) words.push_back(std::move(*word));
  // An empty or all-blank line ends here.
  if (words.empty()) return pictor_kiln::Err{std::string("no program named")};
  return words;
}

}  // namespace kiln::send
