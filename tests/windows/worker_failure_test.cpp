// How the worker ends on Windows when a request is malformed, a stream fails
// or a standard handle is missing.
#include <gtest/gtest.h>

#include <string>

#include "windows_worker.hpp"

namespace kiln::wintest {
namespace {

TEST(WindowsFailure, MalformedBodyStopsWith101AfterReleasingTheRenderer) {
  WindowsWorker worker;
  // Two empty bodies are served and replied to; the third body, a single NUL byte, fails to
  // decode.
  ASSERT_TRUE(worker.write(packet("") + packet("") + packet(std::string("\x00", 1))));
  const WorkerExit exit = worker.finish();
  // 101 is the status for a stop caused by bad input or a failed log write; running out of input
  // gives 1.
  EXPECT_EQ(exit.exit_code, 101u);
  // The destructor line comes after both replies, so the renderer was released before the process
  // ended.
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + replies(2) + std::string(kDestructorLine));
  EXPECT_TRUE(
      contains(exit.err, "DecodeError { description: \"invalid tag value: 0\", stack: [] }"))
      << exit.err;
  EXPECT_TRUE(contains(exit.err, "thread 'main'")) << exit.err;
  // A decode error must not be reported as an I/O failure.
  EXPECT_FALSE(contains(exit.err, "Error: IO")) << exit.err;
}

TEST(WindowsFailure, ImpossibleLengthStopsWith101) {
  WindowsWorker worker;
  // Only the header is sent; the length is too large for the worker to make room for, so it stops
  // before reading any body.
  ASSERT_TRUE(worker.write(header(std::uint64_t{1} << 63)));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_code, 101u);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  EXPECT_TRUE(contains(exit.err, "\ncapacity overflow\n")) << exit.err;
}

TEST(WindowsFailure, ReplyReaderGoneEndsWithBrokenPipe) {
  WindowsWorker worker;
  // Waiting for the constructor line makes sure the worker started before its reply reader goes
  // away.
  ASSERT_EQ(worker.wait_stdout(kConstructorLine.size()), kConstructorLine);
  worker.close_stdout_reader();
  ASSERT_TRUE(worker.write_packet(""));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_code, 1u);
  ASSERT_FALSE(exit.err_lines().empty());
  // ERROR_NO_DATA (232, "the pipe is being closed") or ERROR_BROKEN_PIPE
  // (109), depending on the system; the kind is the same. The message is the
  // system's own wording.
  const std::string last = exit.err_lines().back();
  // rfind with position 0 tests whether the line starts with the given prefix.
  const bool code_232 =
      last.rfind("Error: IO(Os { code: 232, kind: BrokenPipe, message: \"", 0) == 0;
  const bool code_109 =
      last.rfind("Error: IO(Os { code: 109, kind: BrokenPipe, message: \"", 0) == 0;
  EXPECT_TRUE(code_232 || code_109) << last;
  // The 54-character prefix and the 4-character ending add up to 58, so a line longer than 60
  // holds a message of at least three characters.
  EXPECT_TRUE(last.size() > 60 && last.compare(last.size() - 4, 4, "\" })") == 0) << last;
}

TEST(WindowsFailure, LogReaderGoneStopsWith101) {
  WindowsWorker worker;
  // Closing the stderr reader only after this line makes the next log write fail instead of a
  // startup one.
  worker.wait_stderr_contains("Waiting for a request");
  worker.close_stderr_reader();
  ASSERT_TRUE(worker.write_packet(""));  // its "Handling request" line cannot be written
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_code, 101u);
  // No reply is sent because handling stops at the failed log line, before any reply is written.
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
}

TEST(WindowsFailure, NoStdinHandleIsEndOfInput) {
  WorkerOptions options;
  options.no_stdin = true;
  // With no stdin handle the worker serves nothing and ends as though its input were empty.
  const WorkerExit exit = run_without_input(options);
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + std::string(kDestructorLine));
  ASSERT_FALSE(exit.err_lines().empty());
  EXPECT_EQ(exit.err_lines().back(), kEndOfInput);
}

TEST(WindowsFailure, NoStdoutHandleDropsRepliesAndServesOn) {
  WorkerOptions options;
  options.no_stdout = true;
  WindowsWorker worker(options);
  ASSERT_TRUE(worker.write(packet("") + packet("")));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_code, 1u);
  // The replies are dropped, yet the worker keeps serving and logging until its input ends.
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err_lines().size(), 8u) << exit.err;
  EXPECT_EQ(exit.err_lines().back(), kEndOfInput);
}

TEST(WindowsFailure, NoStderrHandleServesSilently) {
  WorkerOptions options;
  options.no_stderr = true;
  WindowsWorker worker(options);
  ASSERT_TRUE(worker.write(packet("") + packet("")));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, std::string(kConstructorLine) + replies(2) + std::string(kDestructorLine));
  // Without a stderr handle the log lines are dropped, while replies and exit status stay the
  // same.
  EXPECT_EQ(exit.err, "");
}

}  // namespace
}  // namespace kiln::wintest
