// Splitting the worker's standard error into lines, however its bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log_lines.hpp"

namespace {

using pictor_kiln::detail::LogLines;

TEST(LogLines, LinesSplitAcrossReadsAreWholeAndInOrder) {
  const std::string stream =
      "[pictor-kiln] Started....\n[pictor-kiln] Waiting\r\n\nError: IO(Kind(UnexpectedEof))";
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    std::vector<std::string> seen;
    LogLines lines([&](std::string_view line) { seen.emplace_back(line); }, 2);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      lines.feed(std::string_view(stream).substr(at, piece));
    }
    EXPECT_EQ(seen.size(), 3u);  // the unterminated last line waits for the end
    lines.finish();
    EXPECT_EQ(seen, (std::vector<std::string>{"[pictor-kiln] Started....", "[pictor-kiln] Waiting",
                                              "", "Error: IO(Kind(UnexpectedEof))"}));
    EXPECT_EQ(lines.last_lines(), (std::vector<std::string>{"", "Error: IO(Kind(UnexpectedEof))"}));
    EXPECT_EQ(lines.last_line(), "Error: IO(Kind(UnexpectedEof))");
  }
}

}  // namespace
