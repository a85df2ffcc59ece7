// Whole sessions with the real worker: packets in, exact bytes out, the log
// lines on stderr and the exit status.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "support/worker_process.hpp"

namespace kiln::testing {
namespace {

using Lines = std::vector<std::string>;

// Builds the log line expected for the resource directory: the GLSL directory beside the worker
// binary, made absolute with links resolved by realpath. If realpath fails, a placeholder comes
// back, so a whole-log comparison fails on that line rather than here.
std::string resource_path_line() {
  char resolved[PATH_MAX];
  const std::string glsl = std::string(KILN_BIN_DIR) + "/GLSL";
  if (::realpath(glsl.c_str(), resolved) == nullptr) return "<no GLSL beside the worker>";
  return std::string("[pictor-kiln] Resource Path: \"") + resolved + "\"";
}

// Stdout for a whole session: the constructor line, count replies, then the destructor line. A
// count of 0 gives the two lines alone.
std::string stdout_with_replies(std::size_t count) {
  return std::string(kConstructorLine) + replies(count) + std::string(kDestructorLine);
}

// With no request, the log is the start line, the resource path, one waiting line and the
// end-of-file error that closes every session in this file with status 1.
TEST(WorkerSession, EmptyInputStartsAndEndsWithUnexpectedEof) {
  WorkerProcess worker;
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, stdout_with_replies(0));
  EXPECT_EQ(exit.err_lines(),
            (Lines{kStarted, resource_path_line(), kWaiting, "Error: IO(Kind(UnexpectedEof))"}));
}

// Each request adds a request line and a new waiting line, so three requests give 3 + 2·3 + 1 = 10
// lines.
TEST(WorkerSession, ThreeRequestsGetThreeRepliesInOrder) {
  WorkerProcess worker;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker.write_packet(kRequestBody));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, stdout_with_replies(3));
  EXPECT_EQ(exit.err_lines(),
            (Lines{kStarted, resource_path_line(), kWaiting, kRequestLine, kWaiting, kRequestLine,
                   kWaiting, kRequestLine, kWaiting, "Error: IO(Kind(UnexpectedEof))"}));
}

// Index 3 follows the start, resource-path and first waiting lines, so it is the handling line for
// the only packet.
TEST(WorkerSession, EmptyBodyIsADefaultRequest) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.write_packet(""));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_EQ(exit.out, stdout_with_replies(1));
  EXPECT_EQ(exit.err_lines().at(3), kHandlingEmpty);
}

// Each wait asks for the bytes up to the newest reply while stdin is still open. If the worker
// held a reply until more input or end of input arrived, those bytes would not come.
TEST(WorkerSession, RepliesAreWrittenBeforeTheNextRequestIsRead) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.write_packet(""));
  // The reply arrives while stdin is still open: nothing waits for more input.
  EXPECT_EQ(worker.wait_stdout(kConstructorLine.size() + kReplyPacket.size()),
            std::string(kConstructorLine) + kReplyPacket);
  ASSERT_TRUE(worker.write_packet(kRequestBody));
  EXPECT_EQ(worker.wait_stdout(kConstructorLine.size() + 2 * kReplyPacket.size()),
            std::string(kConstructorLine) + kReplyPacket + kReplyPacket);
  EXPECT_EQ(worker.finish().out, stdout_with_replies(2));
}

// Sending one byte at a time with a pause makes headers and bodies arrive in many small pieces.
// Indices 3 and 5 are the two handling lines, each following a waiting line.
TEST(WorkerSession, PacketsSplitIntoSingleBytesAreAssembled) {
  WorkerProcess worker;
  const std::string stream = packet(kRequestBody) + packet("");
  for (char byte : stream) {
    ASSERT_TRUE(worker.write(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.out, stdout_with_replies(2));
  EXPECT_EQ(exit.err_lines().at(3), kRequestLine);
  EXPECT_EQ(exit.err_lines().at(5), kHandlingEmpty);
}

// Both packets come in a single write, yet the log alternates waiting and handling exactly as it
// does for separate writes.
TEST(WorkerSession, TwoPacketsInOneWriteAreServedOneAfterTheOther) {
  WorkerProcess worker;
  ASSERT_TRUE(worker.write(packet(kRequestBody) + packet("")));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.out, stdout_with_replies(2));
  EXPECT_EQ(exit.err_lines(),
            (Lines{kStarted, resource_path_line(), kWaiting, kRequestLine, kWaiting, kHandlingEmpty,
                   kWaiting, "Error: IO(Kind(UnexpectedEof))"}));
}

TEST(WorkerSession, BodyBytesOfEveryValuePassUnchanged) {
  // A url holding CR, LF and a byte above 0x7F (é): no newline translation.
  WorkerProcess worker;
  ASSERT_TRUE(worker.write_packet(std::string("\x0A\x04\r\n\xC3\xA9", 6)));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.out, stdout_with_replies(1));
  // The log escapes CR and LF but keeps the two bytes of é as they are.
  EXPECT_EQ(
      exit.err_lines().at(3),
      "[pictor-kiln] Handling request: Request { url: \"\\r\\n\xC3\xA9\", transformation: None }");
}

// The stream is written from its own thread because the requests and their replies far exceed what
// the pipes hold. Writing all of it before reading stdout could leave both processes blocked.
TEST(WorkerSession, ManyPipelinedRequestsAreAllAnsweredInOrder) {
  constexpr std::size_t kRequests = 100000;
  WorkerProcess worker;
  std::string stream;
  for (std::size_t i = 0; i < kRequests; ++i) stream += packet(kRequestBody);
  std::thread writer([&] { worker.write(stream); });
  const std::string expected = stdout_with_replies(kRequests);
  // Waits for everything except the destructor line, which comes only after finish closes stdin.
  // The 120 s bound allows for the volume.
  worker.wait_stdout(expected.size() - kDestructorLine.size(), std::chrono::seconds(120));
  writer.join();
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_status, 1);
  EXPECT_TRUE(exit.out == expected)
      << "stdout differs: " << exit.out.size() << " bytes, expected " << expected.size();
  // Three opening lines, a handling line and a waiting line per request, and the final error:
  // 200,004 lines for 100,000 requests.
  EXPECT_EQ(exit.err_lines().size(), 3 + 2 * kRequests + 1);
}

}  // namespace
}  // namespace kiln::testing
