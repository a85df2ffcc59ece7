// How the worker ends when a request is malformed or a stream fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/worker_process.hpp"

namespace kiln::testing {
namespace {

// Maps a standard descriptor number to the option that starts the worker with that descriptor
// closed. The values 0, 1 and 2 each set exactly one flag; any other number sets none, and the
// worker starts with all three streams open.
WorkerOptions with_closed_descriptor(int fd) {
  WorkerOptions options;
  options.close_stdin = fd == 0;
  options.close_stdout = fd == 1;
  options.close_stderr = fd == 2;
  return options;
}

// The third packet's one-byte body is rejected by the decoder. The run therefore stops with status
// 101, not with the status 1 that end of input gives elsewhere in this file.
TEST(WorkerFailure, MalformedBodyAfterTwoGoodRequestsStopsWith101) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.write(packet("") + packet("") + packet(std::string("\x00", 1))));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 101);
  // Two replies, no third, and the renderer is still released on the way out.
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + replies(2) + std::string(kDestructorLine));
  // The decoder's own message must reach stderr. The missing "Error: IO" line shows that the stop
  // comes from decoding, not from a stream.
  EXPECT_TRUE(contains(exit.err, "DecodeError { description: \"invalid tag value: 0\", stack: [] }"))
      << exit.err;
  EXPECT_TRUE(contains(exit.err, "thread 'main'")) << exit.err;
  EXPECT_FALSE(contains(exit.err, "Error: IO")) << exit.err;
  // No "Handling request" line for the bad packet.
  std::size_t handled = 0;
  // rfind with position 0 matches only at the start of a line, so a line that holds the prefix
  // further in is not counted.
  for (const auto& line : exit.err_lines()) handled += line.rfind("[pictor-kiln] Handling", 0) == 0;
  EXPECT_EQ(handled, 2u);
}

// An announced body length with no body after it, and the text that stderr must then contain.
struct HeaderCase {
  const char* name;
  std::uint64_t length;
  const char* message;
};

void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.name; }

class ImpossibleLength : public ::testing::TestWithParam<HeaderCase> {};

// Only the header is sent, so the stop comes from the length alone. Stdout still shows the
// renderer made and released, with no reply in between.
TEST_P(ImpossibleLength, StopsWith101AndReleasesTheRenderer) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.write(header(GetParam().length)));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 101);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  EXPECT_TRUE(contains(exit.err, GetParam().message)) << exit.err;
}

// Lengths of 2^63 and above end in a capacity overflow. 2^62 and 2^63 - 1 pass that check and fail
// as an allocation instead. The two adjacent values 2^63 - 1 and 2^63 mark the border between the
// two messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpossibleLength,
    ::testing::Values(HeaderCase{"TwoToThe63", std::uint64_t{1} << 63, "\ncapacity overflow\n"},
                      HeaderCase{"AllOnes", ~std::uint64_t{0}, "\ncapacity overflow\n"},
                      // Within the framing's bound, beyond any address space.
                      HeaderCase{"TwoToThe62", std::uint64_t{1} << 62, "memory allocation of"},
                      HeaderCase{"TwoToThe63MinusOne", (std::uint64_t{1} << 63) - 1,
                                 "memory allocation of"}),
    [](const auto& test) { return std::string(test.param.name); });

// Waiting for the constructor line ensures the worker is serving before its reply pipe loses its
// reader. The reply to the next packet then cannot be written, and the worker ends with status 1
// and a broken-pipe error as its last log line.
TEST(WorkerFailure, ReplyReaderGoneEndsWithBrokenPipe) {
  WorkerProcess worker;
  ASSERT_EQ(worker.wait_stdout(kConstructorLine.size()), kConstructorLine);
  worker.close_stdout_reader();
  ASSERT_TRUE(worker.write_packet(""));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  ASSERT_FALSE(exit.err_lines().empty());
  EXPECT_EQ(exit.err_lines().back(),
            "Error: IO(Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })");
}

// Once "Waiting for a request" is seen, the log reader is closed. The log line for the next
// request then fails, which stops the worker with 101, yet the destructor line still reaches
// stdout.
TEST(WorkerFailure, LogReaderGoneStopsWith101) {
  WorkerProcess worker;
  worker.wait_stderr_contains("Waiting for a request");
  worker.close_stderr_reader();
  ASSERT_TRUE(worker.write_packet(""));  // its "Handling request" line cannot be written
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 101);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
}

// A closed stdin behaves like empty input: the worker starts, releases its renderer and reports
// the same unexpected end of file.
TEST(WorkerFailure, ClosedStdinIsEndOfInput) {
  WorkerProcess worker(with_closed_descriptor(0));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  EXPECT_EQ(exit.err_lines().back(), "Error: IO(Kind(UnexpectedEof))");
}

// Replies to a closed stdout are lost, but the worker keeps reading and ends only at end of input,
// with status 1.
TEST(WorkerFailure, ClosedStdoutDropsRepliesAndServesOn) {
  WorkerProcess worker(with_closed_descriptor(1));
  ASSERT_TRUE(worker.write(packet("") + packet("")));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err_lines().back(), "Error: IO(Kind(UnexpectedEof))");
}

// Without stderr nothing is logged, yet both requests are served. By contrast, a log reader that
// disappears mid-run stops the worker with 101.
TEST(WorkerFailure, ClosedStderrServesSilently) {
  WorkerProcess worker(with_closed_descriptor(2));
  ASSERT_TRUE(worker.write(packet("") + packet("")));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + replies(2) + std::string(kDestructorLine));
  EXPECT_EQ(exit.err, "");
}

}  // namespace
}  // namespace kiln::testing
