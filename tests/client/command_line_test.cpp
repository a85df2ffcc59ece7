/*
 * Tests windows_command_line, which joins a program name and its arguments into one Windows
 * command line. A table of cases checks the exact quoting, and another test checks that a program
 * holding a double quote, or an empty one, is refused with an error. On Windows, random argument
 * lists are built, joined, and split back with CommandLineToArgvW to check the round trip.
 */
#include "launch/command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

using pictor_kiln::detail::windows_command_line;

// One case: the arguments, and the exact text expected after the program name.
struct Quoting {
  std::vector<std::string> arguments;
  std::string line;  // after "prog "
};

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrUnescape) {
  // Quotes are added only for blanks or an empty argument, and backslashes are doubled only before
  // a quote, e.g. a\"b becomes "a\\\"b".
  const std::vector<Quoting> cases = {
      {{"plain", "C:\\dir\\file"}, R"(plain C:\dir\file)"},
      {{""}, R"("")"},
      {{"two words"}, R"("two words")"},
      {{"tab\there"}, "\"tab\there\""},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      // Backslashes are literal unless a quote follows them.
      {{R"(a\\b c)"}, R"("a\\b c")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(dir with space\)"}, R"("dir with space\\")"},
      {{R"(dir\\)", "x y"}, R"(dir\\ "x y")"},
  };
  for (const Quoting& c : cases) {
    const auto line = windows_command_line("prog", c.arguments);
    ASSERT_TRUE(line) << c.line;
    EXPECT_EQ(line.value(), "prog " + c.line);
  }
}

TEST(WindowsCommandLine, QuotesAProgramWithSpacesAndRefusesOneWithAQuote) {
  EXPECT_EQ(windows_command_line(R"(C:\Program Files\kiln\pictor-kiln.exe)", {}).value(),
            R"("C:\Program Files\kiln\pictor-kiln.exe")");
  const auto quoted = windows_command_line(R"(odd"name.exe)", {});
  ASSERT_FALSE(quoted);
  EXPECT_NE(quoted.error().find("double quote"), std::string::npos) << quoted.error();
  EXPECT_FALSE(windows_command_line("", {}));
}

#ifdef _WIN32
// The system's own splitter gives back every argument, whatever mix of
// quotes, backslashes and blanks it holds.
TEST(WindowsCommandLine, TheSystemSplitsItBackIntoTheSameArguments) {
  // A fixed seed, so a failing round repeats the same way.
  std::mt19937 random(20261217);
  const std::string alphabet = "a \\\"\t";
  for (int round = 0; round < 2000; ++round) {
    // One to four arguments, each zero to six characters long, so empty arguments are covered too.
    std::vector<std::string> arguments(1 + random() % 4);
    for (std::string& argument : arguments) {
      const std::size_t length = random() % 7;
      for (std::size_t i = 0; i < length; ++i) argument.push_back(alphabet[random() % 5]);
    }
    const std::string line = windows_command_line("prog", arguments).value();
    // Widening each byte works only because every character in the alphabet is ASCII.
    const std::wstring wide(line.begin(), line.end());
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    // Index 0 is the program name, so comparison starts at 1.
    for (int i = 1; i < count; ++i) {
      const std::wstring word(split[i]);
      back.emplace_back(word.begin(), word.end());
    }
    ::LocalFree(split);
    ASSERT_EQ(back, arguments) << line;
  }
}
#endif

}  // namespace
