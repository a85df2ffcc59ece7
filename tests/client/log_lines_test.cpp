// Splitting the worker's standard error into lines, however its bytes arrive.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/log_lines.hpp"

namespace {

using pictor_kiln::detail::LogLines;

constexpr std::size_t kCap = LogLines::kMaxLineBytes;

// What a line cut to `kept` becomes, `dropped` bytes having been cut.
std::string cut(std::string kept, std::uint64_t dropped) {
  return kept + " [... " + std::to_string(dropped) + " bytes cut]";
}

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

TEST(LogLines, LongLinesAreCutAndKeptLinesAreBoundedInBytes) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t kept;  // how many lines to keep
    std::vector<std::string> delivered;
    std::vector<std::string> last;
  };
  const std::string full(kCap, 'a');
  // A 3-byte and a 4-byte UTF-8 sequence that would straddle the cap.
  const std::string euro = "\xE2\x82\xAC";
  const std::string cat = "\xF0\x9F\x90\x88";
  const std::string before_euro(kCap - 1, 'b');
  const std::string before_cat(kCap - 2, 'c');
  // Bytes that are no UTF-8 are cut at the cap, however they look.
  const std::string stray(kCap + 10, '\x80');
  const std::size_t flood = std::size_t{10} << 20;

  std::vector<Case> cases = {
      {"short lines", "one\ntwo\r\nthree\n", 10, {"one", "two", "three"}, {"one", "two", "three"}},
      {"a line of the cap, with CR LF", full + "\r\n", 2, {full}, {full}},
      // The kept lines' room is reused line after line.
      {"a short line where a line of the cap was kept",
       full + "\nx\n" + full + "\n",
       1,
       {full, "x", full},
       {full}},
      {"one byte over the cap", full + "z\n", 2, {cut(full, 1)}, {cut(full, 1)}},
      {"CR LF after a line over the cap",
       full + "zz\r\nnext\n",
       2,
       {cut(full, 2), "next"},
       {cut(full, 2), "next"}},
      {"a 3-byte character across the cap",
       before_euro + euro + "tail\n",
       1,
       {cut(before_euro, 7)},
       {cut(before_euro, 7)}},
      {"a 4-byte character across the cap",
       before_cat + cat + "\n",
       1,
       {cut(before_cat, 4)},
       {cut(before_cat, 4)}},
      {"bytes that are no UTF-8",
       stray + "\n",
       1,
       {cut(stray.substr(0, kCap), 10)},
       {cut(stray.substr(0, kCap), 10)}},
      {"10 MiB without a line feed, then the end of the stream",
       std::string(flood, 'f'),
       1,
       {cut(std::string(kCap, 'f'), flood - kCap)},
       {cut(std::string(kCap, 'f'), flood - kCap)}},
      {"nothing kept", "one\n" + full + "z\n", 0, {"one", cut(full, 1)}, {}},
  };
  {
    // Ten lines of 100 KiB: each is cut, and only the newest three fit in
    // the bytes kept, though ten lines may be.
    Case many{"many long lines", "", 10, {}, {}};
    for (char c = 'a'; c < 'a' + 10; ++c) {
      many.stream += std::string(100 * 1024, c) + "\n";
      many.delivered.push_back(cut(std::string(kCap, c), 100 * 1024 - kCap));
    }
    many.last.assign(many.delivered.end() - 3, many.delivered.end());
    cases.push_back(std::move(many));
  }
  {
    // Short lines after long ones push the long ones out by count.
    Case mixed{"short lines after long ones", "", 3, {}, {}};
    for (int i = 0; i < 4; ++i) mixed.stream += std::string(kCap * 2, 'l') + "\n";
    mixed.stream += "x\ny\n";
    mixed.delivered.assign(4, cut(std::string(kCap, 'l'), kCap));
    mixed.delivered.insert(mixed.delivered.end(), {"x", "y"});
    mixed.last = {cut(std::string(kCap, 'l'), kCap), "x", "y"};
    cases.push_back(std::move(mixed));
  }

  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{5}, std::size_t{4096}, kCap + 1, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      std::vector<std::string> seen;
      LogLines lines([&](std::string_view line) { seen.emplace_back(line); }, c.kept);
      for (std::size_t at = 0; at < c.stream.size(); at += piece) {
        lines.feed(std::string_view(c.stream).substr(at, piece));
      }
      lines.finish();
      EXPECT_EQ(seen, c.delivered);
      const std::vector<std::string> last = lines.last_lines();
      EXPECT_EQ(last, c.last);
      std::size_t kept_bytes = 0;
      for (const std::string& line : last) kept_bytes += line.size();
      EXPECT_LE(kept_bytes, LogLines::kMaxKeptBytes);
    }
  }
}

}  // namespace
