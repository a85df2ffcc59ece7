// Whole sessions with the real worker, started by a Windows parent: packets
// in, exact bytes out (the renderer's lines in CR LF), the log lines on
// stderr and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_worker.hpp"

namespace kiln::wintest {
namespace {

using Lines = std::vector<std::string>;

std::string stdout_with_replies(std::size_t count) {
  return std::string(kConstructorLine) + replies(count) + std::string(kDestructorLine);
}

// The worker built with the tests finds the GLSL folder the build puts
// beside it; its path here depends on where the build is, so only its form
// is checked: extended-length, every backslash doubled.
bool is_bin_resource_path_line(const std::string& line) {
  const std::string start = R"([pictor-kiln] Resource Path: "\\\\?\\)";
  const std::string end = R"(\\GLSL")";
  return line.rfind(start, 0) == 0 && line.size() > start.size() + end.size() &&
         line.compare(line.size() - end.size(), end.size(), end) == 0;
}

TEST(WindowsSession, EmptyInputStartsAndEndsWithUnexpectedEof) {
  const WorkerExit exit = run_without_input({});
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, stdout_with_replies(0));
  const Lines lines = exit.err_lines();
  ASSERT_EQ(lines.size(), 4u) << exit.err;
  EXPECT_EQ(lines[0], kStarted);
  EXPECT_TRUE(is_bin_resource_path_line(lines[1])) << lines[1];
  EXPECT_EQ(lines[2], kWaiting);
  EXPECT_EQ(lines[3], kEndOfInput);
}

TEST(WindowsSession, ThreeRequestsGetThreeRepliesInOrder) {
  WindowsWorker worker;
  // The second request goes out only once the first reply is back: replies
  // are flushed as they are made, not when input ends.
  ASSERT_TRUE(worker.write_packet(kRequestBody));
  EXPECT_EQ(worker.wait_stdout(kConstructorLine.size() + kReplyPacket.size()),
            std::string(kConstructorLine) + kReplyPacket);
  ASSERT_TRUE(worker.write(packet(kRequestBody) + packet(kRequestBody)));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, stdout_with_replies(3));
  Lines lines = exit.err_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(is_bin_resource_path_line(lines[1])) << lines[1];
  lines.erase(lines.begin() + 1);
  EXPECT_EQ(lines, (Lines{kStarted, kWaiting, kRequestLine, kWaiting, kRequestLine, kWaiting,
                          kRequestLine, kWaiting, kEndOfInput}));
}

TEST(WindowsSession, BodyBytesOfEveryValuePassUnchanged) {
  // CR, LF, 0x1A (the C runtime's text-mode end of file) and a byte above
  // 0x7F in a url: neither direction translates anything.
  WindowsWorker worker;
  ASSERT_TRUE(worker.write_packet(std::string("\x0A\x05\r\n\x1A\xC3\xA9", 7)));
  const WorkerExit exit = worker.finish();
  EXPECT_EQ(exit.exit_code, 1u);
  EXPECT_EQ(exit.out, stdout_with_replies(1));
  ASSERT_GE(exit.err_lines().size(), 4u) << exit.err;
  EXPECT_EQ(exit.err_lines()[3],
            "[pictor-kiln] Handling request: Request { url: \"\\r\\n\\u{1a}\xC3\xA9\", "
            "transformation: None }");
}

}  // namespace
}  // namespace kiln::wintest
