// How the worker ends, one table for Linux and Windows: its input, what the
// parent does to its streams, and the exit status, standard output and last
// log line expected on each system. Built into the Linux process tests and
// into the Windows selection, over the harness of each (support/worker.hpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/worker.hpp"

namespace kiln::testing {
namespace {

// What the parent does before it writes the case's input.
enum class Start {
  piped,              // all three streams are pipes
  without_stdin,      // started without it (and nothing is written)
  without_stdout,     // started without it
  without_stderr,     // started without it
  reply_reader_gone,  // closes its end of stdout once the first line is there
  log_reader_gone,    // closes its end of stderr once the worker waits for a request
};

// A last log line: the whole line, or its start where the rest is the
// system's own wording.
struct Line {
  std::string text;
  bool whole = true;
  bool matches(const std::string& line) const {
    return whole ? line == text : line.rfind(text, 0) == 0;
  }
};
Line exactly(std::string text) {
  return {std::move(text), true};
}
Line starting(std::string text) {
  return {std::move(text), false};
}

template <class T>
struct PerSystem {
  T linux_like;
  T windows;
  const T& here() const { return kSystem == System::windows ? windows : linux_like; }
};

template <class T>
PerSystem<T> both(T value) {
  return {value, value};
}

struct WorkerCase {
  const char* name;
  Start start;
  std::string input;  // written, then standard input is closed
  PerSystem<long long> status;
  std::size_t replies;                     // reply packets on standard output
  bool wrapper_lines;                      // the renderer's two lines around them
  std::size_t handled;                     // "Handling request" lines on standard error
  PerSystem<std::vector<Line>> last_line;  // any of these; none: no line expected
  std::vector<std::string> err_contains;
  bool on_windows;  // false: a case the Windows selection leaves out (see its comment)
};

void PrintTo(const WorkerCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kEarlyEof = "Error: IO(Custom { kind: UnexpectedEof, error: \"early eof\" })";

const std::vector<Line> kNoLastLine;
const std::vector<Line> kEndsAtEndOfInput{exactly(kEndOfInput)};
const std::vector<Line> kEndsEarly{exactly(kEarlyEof)};

// clang-format off: one case to a few lines, fields in declaration order:
// name, start, input, status, replies, wrapper lines, handled, last line,
// stderr contains, on Windows.
const WorkerCase kCases[] = {
    // Input ends.
    {"EmptyInput", Start::piped, "", both(1LL), 0, true, 0, both(kEndsAtEndOfInput), {}, true},
    {"EndAtAPacketBoundary",
     Start::piped,
     packet(""),
     both(1LL),
     1,
     true,
     1,
     both(kEndsAtEndOfInput),
     {},
     true},
    {"EndInsideTheHeader",
     Start::piped,
     std::string("\x05\0\0", 3),
     both(1LL),
     0,
     true,
     0,
     both(kEndsAtEndOfInput),
     {},
     true},
    {"EndInsideTheBody",
     Start::piped,
     header(10) + "abcd",
     both(1LL),
     0,
     true,
     0,
     both(kEndsEarly),
     {},
     true},
    // 16 GiB announced: not in the Windows selection, whose Wine may refuse
    // to commit that much.
    {"EndAfterAHugeAnnouncedLength",
     Start::piped,
     header(std::uint64_t{16} << 30) + "abc",
     both(1LL),
     0,
     true,
     0,
     both(kEndsEarly),
     {},
     false},
    // A malformed request: two replies, none for the third, and the renderer
    // is released on the way out. No "Handling request" line for it.
    {"MalformedBodyAfterTwoGoodRequests",
     Start::piped,
     packet("") + packet("") + packet(std::string("\x00", 1)),
     both(101LL),
     2,
     true,
     2,
     both(kNoLastLine),
     {"DecodeError { description: \"invalid tag value: 0\", stack: [] }", "thread 'main'"},
     true},
    // Impossible lengths.
    {"LengthTwoToThe63",
     Start::piped,
     header(std::uint64_t{1} << 63),
     both(101LL),
     0,
     true,
     0,
     both(kNoLastLine),
     {"\ncapacity overflow\n"},
     true},
    {"LengthAllOnes",
     Start::piped,
     header(~std::uint64_t{0}),
     both(101LL),
     0,
     true,
     0,
     both(kNoLastLine),
     {"\ncapacity overflow\n"},
     true},
    // Within the framing's bound, beyond any address space: not yet run
    // under Wine.
    {"LengthTwoToThe62",
     Start::piped,
     header(std::uint64_t{1} << 62),
     both(101LL),
     0,
     true,
     0,
     both(kNoLastLine),
     {"memory allocation of"},
     false},
    {"LengthTwoToThe63MinusOne",
     Start::piped,
     header((std::uint64_t{1} << 63) - 1),
     both(101LL),
     0,
     true,
     0,
     both(kNoLastLine),
     {"memory allocation of"},
     false},
    // Streams the parent takes away. Without stdout the replies are dropped
    // and the worker serves on; without stderr it serves silently.
    {"ReplyReaderGoneEndsWithBrokenPipe",
     Start::reply_reader_gone,
     packet(""),
     both(1LL),
     0,
     false,
     1,
     {{exactly("Error: IO(Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })")},
      // ERROR_NO_DATA (the pipe is being closed) or ERROR_BROKEN_PIPE,
      // depending on the system; the message is the system's own wording.
      {starting("Error: IO(Os { code: 232, kind: BrokenPipe, message: \""),
       starting("Error: IO(Os { code: 109, kind: BrokenPipe, message: \"")}},
     {},
     true},
    {"LogReaderGoneStops",
     Start::log_reader_gone,
     packet(""),
     both(101LL),
     0,
     true,
     0,
     both(kNoLastLine),
     {},
     true},
    {"WithoutStdinIsEndOfInput",
     Start::without_stdin,
     "",
     both(1LL),
     0,
     true,
     0,
     both(kEndsAtEndOfInput),
     {},
     true},
    {"WithoutStdoutServesOn",
     Start::without_stdout,
     packet("") + packet(""),
     both(1LL),
     0,
     false,
     2,
     both(kEndsAtEndOfInput),
     {},
     true},
    {"WithoutStderrServesSilently",
     Start::without_stderr,
     packet("") + packet(""),
     both(1LL),
     2,
     true,
     0,
     both(kNoLastLine),
     {},
     true},
};
// clang-format on

WorkerOptions options_for(Start start) {
  switch (start) {
    case Start::without_stdin:
      return without(StandardStream::input);
    case Start::without_stdout:
      return without(StandardStream::output);
    case Start::without_stderr:
      return without(StandardStream::error);
    default:
      return {};
  }
}

class WorkerCases : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerCases, EndAsExpected) {
  const WorkerCase& c = GetParam();
  if (kSystem == System::windows && !c.on_windows) GTEST_SKIP() << "not in the Windows selection";
  Worker worker(options_for(c.start));
  if (c.start == Start::reply_reader_gone) {
    ASSERT_EQ(worker.wait_stdout(kConstructorLine.size()), kConstructorLine);
    worker.close_stdout_reader();
  }
  if (c.start == Start::log_reader_gone) {
    worker.wait_stderr_contains("Waiting for a request");
    worker.close_stderr_reader();
  }
  if (!c.input.empty()) {
    ASSERT_TRUE(worker.write(c.input));
  }
  const WorkerExit exit = worker.finish();

  EXPECT_EQ(status_of(exit), c.status.here());
  const std::string out = c.wrapper_lines ? kConstructorLine + replies(c.replies) + kDestructorLine
                                          : replies(c.replies);
  // Where the reply reader is gone, what reached it is the constructor line.
  if (c.start == Start::reply_reader_gone) {
    EXPECT_EQ(exit.out, kConstructorLine);
  } else {
    EXPECT_EQ(exit.out, out);
  }

  const std::vector<std::string> lines = exit.err_lines();
  if (c.start == Start::without_stderr) {
    EXPECT_EQ(exit.err, "");
  } else if (c.start != Start::log_reader_gone) {
    std::size_t handled = 0;
    for (const auto& line : lines) handled += line.rfind("[pictor-kiln] Handling request", 0) == 0;
    EXPECT_EQ(handled, c.handled) << exit.err;
  }
  const std::vector<Line>& last = c.last_line.here();
  if (!last.empty()) {
    ASSERT_FALSE(lines.empty());
    bool matched = false;
    for (const Line& line : last) matched = matched || line.matches(lines.back());
    EXPECT_TRUE(matched) << lines.back();
  }
  if (c.status.here() == 101) {
    EXPECT_FALSE(contains(exit.err, "Error: IO")) << exit.err;
  }
  for (const std::string& part : c.err_contains) {
    EXPECT_TRUE(contains(exit.err, part)) << "no " << part << " in\n" << exit.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerCases, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kiln::testing
