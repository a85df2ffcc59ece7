// The scanners that find packets and wrapper lines in the worker's standard
// output, fed every prefix of a real stream.
#include <gtest/gtest.h>

#include <string>

#include "engine/reply_reading.hpp"
#include "engine/worker_stdout.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"

namespace {

using namespace pictor_kiln::detail;
using kiln::kConstructorLine;
using kiln::kDestructorLine;
using kiln::packet_header_bytes;

// The four-byte reply body shared by the tests below. Its length, 4, is what their headers
// announce, and read_reply at the end expects it to decode to kiln::fixed_reply().
const std::string kReplyBody("\x0A\x02\x0A\x00", 4);

// The header is a 64-bit length, least significant byte first. For example, 300 is 0x012C, so the
// bytes are 0x2C, 0x01 and then six zeros.
TEST(WorkerStdout, HeaderIsEightLittleEndianBytes) {
  EXPECT_EQ(packet_header_bytes(0), std::string(8, '\0'));
  EXPECT_EQ(packet_header_bytes(300), std::string("\x2C\x01\0\0\0\0\0\0", 8));
  // This literal has no zero byte, so it can be compared as a plain C string without giving a
  // length.
  EXPECT_EQ(packet_header_bytes(0x0102030405060708), "\x08\x07\x06\x05\x04\x03\x02\x01");
}

TEST(WorkerStdout, ReplyIsFoundOnlyOnceWhole) {
  const std::string packet = packet_header_bytes(4) + kReplyBody;
  const std::string stream = packet + "ThumbnailRenderer destructor called\n";
  // Every strict prefix of the packet gives NeedMore, from zero bytes up to the header plus three
  // body bytes, so a split read never yields half a reply; 64 is the largest body allowed.
  for (std::size_t n = 0; n < packet.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(scan_reply(std::string_view(stream).substr(0, n), 64).state,
              ReplyScan::State::NeedMore);
  }
  // Scanning the whole stream stops at the packet's end. consumed is 8 header bytes plus 4 body
  // bytes, and the destructor line after them is left for the next scan.
  const ReplyScan whole = scan_reply(stream, 64);
  ASSERT_EQ(whole.state, ReplyScan::State::Packet);
  EXPECT_EQ(whole.body, kReplyBody);
  EXPECT_EQ(whole.consumed, packet.size());

  // What follows the last reply is the destructor line, not a header.
  EXPECT_EQ(scan_reply(std::string_view(stream).substr(packet.size()), 64).state,
            ReplyScan::State::Ending);
}

TEST(WorkerStdout, EmptyBodyAndOversizedHeader) {
  const ReplyScan empty = scan_reply(packet_header_bytes(0), 64);
  ASSERT_EQ(empty.state, ReplyScan::State::Packet);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.consumed, 8u);

  // A header announcing 65 bytes against a limit of 64 gives TooLarge from the header alone,
  // before any body byte arrives, and reports the announced size.
  const ReplyScan huge = scan_reply(packet_header_bytes(65), 64);
  EXPECT_EQ(huge.state, ReplyScan::State::TooLarge);
  EXPECT_EQ(huge.announced, 65u);
}

// consumed counts the line ending as well: 1 byte for "\n" and 2 for "\r\n". line holds the text
// without either ending.
TEST(WorkerStdout, WrapperLines) {
  const LineScan unix_line = scan_line("ThumbnailRenderer constructor called\nrest");
  ASSERT_EQ(unix_line.state, LineScan::State::Line);
  EXPECT_EQ(unix_line.line, kConstructorLine);
  EXPECT_EQ(unix_line.consumed, kConstructorLine.size() + 1);

  const LineScan windows_line = scan_line("ThumbnailRenderer constructor called\r\n");
  ASSERT_EQ(windows_line.state, LineScan::State::Line);
  EXPECT_EQ(windows_line.line, kConstructorLine);
  EXPECT_EQ(windows_line.consumed, kConstructorLine.size() + 2);

  EXPECT_EQ(scan_line("ThumbnailRenderer constr").state, LineScan::State::NeedMore);
  // 300 bytes is past the longest line scan_line accepts. It answers TooLong instead of waiting
  // for more, and does so even when the newline has already arrived.
  EXPECT_EQ(scan_line(std::string(300, 'x')).state, LineScan::State::TooLong);
  EXPECT_EQ(scan_line(std::string(300, 'x') + "\n").state, LineScan::State::TooLong);
}

// Worker and the pool's slots both read through read_greeting and
// read_reply, so these are the words either gives for a broken worker.
TEST(ReplyReading, WhatABrokenWorkerIsToldWith) {
  // The problem text quotes the bytes that were read, with unprintable ones escaped, so the
  // newline shows as \x0a.
  const GreetingReading greeting = read_greeting("Hello\n");
  EXPECT_EQ(greeting.state, GreetingReading::State::Wrong);
  EXPECT_EQ(greeting.problem,
            "the worker's standard output does not begin with \"ThumbnailRenderer constructor "
            "called\": \"Hello\\x0a\"");
  EXPECT_EQ(read_greeting("ThumbnailRenderer constructor called\r\n").state,
            GreetingReading::State::Greeted);

  const ReplyReading too_large = read_reply(packet_header_bytes(65), 64);
  EXPECT_EQ(too_large.state, ReplyReading::State::TooLarge);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // quoted header bytes after it unchecked.
  EXPECT_EQ(too_large.problem.rfind(
                "the reply header announces 65 bytes, more than the 64 a reply may have: \"", 0),
            0u)
      << too_large.problem;

  // Field 1 of a Response announces 5 bytes where 1 is left.
  const ReplyReading undecodable =
      read_reply(packet_header_bytes(3) + std::string("\x0A\x05\x00", 3), 64);
  EXPECT_EQ(undecodable.state, ReplyReading::State::Undecodable);
  EXPECT_EQ(undecodable.problem,
            "the reply body does not decode as a Response (Response.report runs past the end of "
            "its message): \"\\x0a\\x05\\x00\"");

  const ReplyReading reply = read_reply(packet_header_bytes(4) + kReplyBody, 64);
  ASSERT_EQ(reply.state, ReplyReading::State::Reply);
  // 8 header bytes plus the 4-byte body.
  EXPECT_EQ(reply.consumed, 12u);
  EXPECT_EQ(reply.response, kiln::fixed_reply());
}

}  // namespace
