// The packet framing over in-memory streams that deliver and accept bytes in
// awkward pieces.
#include "pipes/packet_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "support/process_probe.hpp"

namespace kiln {
namespace {

// Turns the 8-byte encoded header into a string so tests can build streams by concatenation; the
// length is little-endian, e.g. 300 gives 2C 01 and six zero bytes, as
// WritesHeaderThenBodyAndFlushes expects.
std::string header(std::uint64_t length) {
  const PacketHeader bytes = encode_packet_header(length);
  return std::string(bytes.begin(), bytes.end());
}

// Delivers `data` in reads of at most the next size from `pieces` (cycling),
// then reports end of input, or `error` if one is set.
struct ScriptedSource {
  explicit ScriptedSource(std::string input, std::vector<std::size_t> read_sizes = {SIZE_MAX},
                          std::optional<IoError> error = std::nullopt)
      : data(std::move(input)), pieces(std::move(read_sizes)), error_at_end(std::move(error)) {}

  std::string data;
  std::vector<std::size_t> pieces;
  std::optional<IoError> error_at_end;
  std::size_t position = 0;
  std::size_t reads = 0;

  Result<std::size_t, IoError> read_some(std::span<std::uint8_t> into) {
    // Read sizes cycle per call, and reads counts every call, including the last one that returns
    // 0 or the error.
    const std::size_t piece = pieces[reads++ % pieces.size()];
    // Once data is used up n is 0, which stands for end of input unless an error is set; a piece
    // of SIZE_MAX leaves the caller's span as the only limit.
    const std::size_t n = std::min({piece, into.size(), data.size() - position});
    if (n == 0 && error_at_end) return Err(*error_at_end);
    std::copy_n(data.data() + position, n, into.data());
    position += n;
    return n;
  }
};

// A missing body yields placeholder text instead of failing, so EXPECT_EQ prints it beside the
// expected body.
std::string body_of(PacketReadOutcome& outcome) {
  auto* body = std::get_if<ByteBuffer>(&outcome);
  if (body == nullptr) return "<no body>";
  return std::string(reinterpret_cast<const char*>(body->data()), body->size());
}

std::string error_of(const PacketReadOutcome& outcome) {
  auto* error = std::get_if<IoError>(&outcome);
  return error ? to_text(*error) : "<no error>";
}

TEST(ReadPacket, AssemblesHeaderAndBodyFromAnySplit) {
  const std::string body = "\x0A\x0D\x00\xFF body with every kind of byte \r\n";
  // The splits cut the 8-byte header at different points: {8} ends the first read exactly at the
  // body, {9} one byte into it, and {1} delivers byte by byte.
  for (std::vector<std::size_t> pieces :
       {std::vector<std::size_t>{SIZE_MAX}, {1}, {3, 5}, {7, 1, 2}, {8}, {9}, {2, 13}}) {
    ScriptedSource source(header(body.size()) + body, pieces);
    PacketReadOutcome outcome = read_packet_from(source);
    EXPECT_EQ(body_of(outcome), body) << "first piece " << pieces[0];
    // The whole stream is consumed, so nothing of the packet is left behind.
    EXPECT_EQ(source.position, source.data.size());
  }
}

TEST(ReadPacket, EmptyBodyNeedsNoFurtherRead) {
  ScriptedSource source(header(0) + "next packet", {8});
  PacketReadOutcome outcome = read_packet_from(source);
  EXPECT_EQ(body_of(outcome), "");
  // One 8-byte read gives the header; with length 0 the body needs no read, so "next packet" stays
  // unread at position 8.
  EXPECT_EQ(source.reads, 1u);
  EXPECT_EQ(source.position, 8u);
}

TEST(ReadPacket, ReadsNoFurtherThanItsOwnPacket) {
  // This source would hand over everything at once, so the reader itself must ask for no more than
  // the rest of the current packet and leave the second header in place.
  ScriptedSource source(header(3) + "abc" + header(1) + "z");
  PacketReadOutcome first = read_packet_from(source);
  EXPECT_EQ(body_of(first), "abc");
  PacketReadOutcome second = read_packet_from(source);
  EXPECT_EQ(body_of(second), "z");
}

TEST(ReadPacket, EndOfInputErrors) {
  struct Case {
    std::string input;
    const char* error;
  };
  for (const Case& c : {
           // An end before or inside the header is a plain UnexpectedEof; an end inside the body
           // carries the "early eof" text, even when no body byte arrived.
           Case{"", "Kind(UnexpectedEof)"},
           Case{"\x05\x00\x00", "Kind(UnexpectedEof)"},
           Case{header(5).substr(0, 7), "Kind(UnexpectedEof)"},
           Case{header(10) + "abcd", "Custom { kind: UnexpectedEof, error: \"early eof\" }"},
           Case{header(1), "Custom { kind: UnexpectedEof, error: \"early eof\" }"},
       }) {
    // One byte per read, so the end is found after partial progress, not on the first call.
    ScriptedSource source(c.input, {1});
    EXPECT_EQ(error_of(read_packet_from(source)), c.error) << c.input.size() << " input bytes";
  }
}

TEST(ReadPacket, StreamErrorsPassThroughUnchanged) {
  for (const std::string& input : {std::string(), std::string("\x01\x02"), header(4) + "ab"}) {
    // The error comes after all the input, which ends before the header, inside it or inside the
    // body; each time it must arrive unchanged and not turned into an UnexpectedEof.
    ScriptedSource source(input, {SIZE_MAX}, io_error_from_os(5));
    const PacketReadOutcome outcome = read_packet_from(source);
    ASSERT_TRUE(std::holds_alternative<IoError>(outcome));
    EXPECT_EQ(std::get<IoError>(outcome), io_error_from_os(5));
  }
}

TEST(ReadPacket, RefusesLengthsOfTwoToThe63AndMoreOnSight) {
  for (std::uint64_t length :
       {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1, ~std::uint64_t{0}}) {
    ScriptedSource source(header(length) + "whatever follows");
    const PacketReadOutcome outcome = read_packet_from(source);
    ASSERT_TRUE(std::holds_alternative<HeaderTooLarge>(outcome));
    EXPECT_EQ(std::get<HeaderTooLarge>(outcome).length, length);
    // The length is judged from the header alone, before any body read.
    EXPECT_EQ(source.position, 8u) << "nothing of the body is read";
  }
}

TEST(ReadPacket, LengthTheSystemCannotSupplyIsReportedNotTruncated) {
  // 2^63 - 1 passes the length bound, but no allocation can hold it; the outcome must be the
  // allocation failure, not a shorter body.
  ScriptedSource source(header((std::uint64_t{1} << 63) - 1));
  const PacketReadOutcome outcome = read_packet_from(source);
  ASSERT_TRUE(std::holds_alternative<BodyAllocationFailed>(outcome));
}

TEST(ReadPacket, HugeAnnouncedLengthCostsNoMemoryUntilBytesArrive) {
  // 1 GiB announced, 3 bytes sent. The resident memory is taken while the
  // body buffer exists, at the read that finds the input's end: a buffer
  // whose pages were filled up front would show the whole GiB there.
  constexpr std::uint64_t kAnnounced = std::uint64_t{1} << 30;
  // Records resident memory at the read that returns 0, when the body buffer exists and only three
  // bytes have been written into it.
  struct MeasuringSource : ScriptedSource {
    using ScriptedSource::ScriptedSource;
    Result<std::size_t, IoError> read_some(std::span<std::uint8_t> into) {
      auto got = ScriptedSource::read_some(into);
      if (got && *got == 0) resident_at_end = testing::resident_bytes();
      return got;
    }
    std::size_t resident_at_end = 0;
  };
  const std::size_t before = testing::resident_bytes();
  MeasuringSource source(header(kAnnounced) + "abc");
  EXPECT_EQ(error_of(read_packet_from(source)),
            "Custom { kind: UnexpectedEof, error: \"early eof\" }");
  // Zero would mean the end-of-input read never happened.
  ASSERT_GT(source.resident_at_end, 0u);
  // A 16 MiB margin is far below the 1 GiB that a buffer with touched pages would add.
  EXPECT_LT(source.resident_at_end, before + 16 * 1024 * 1024)
      << "resident before " << before << ", with the buffer " << source.resident_at_end;
}

// Accepts at most the next size from `limits` per write (cycling); a limit
// of 0 is a write that accepts nothing.
struct ScriptedSink {
  explicit ScriptedSink(std::vector<std::size_t> write_limits = {SIZE_MAX},
                        std::optional<IoError> error = std::nullopt,
                        std::size_t fail_after = SIZE_MAX,
                        std::optional<IoError> on_flush = std::nullopt)
      : limits(std::move(write_limits)),
        error_after(std::move(error)),
        fail_at(fail_after),
        flush_error(std::move(on_flush)) {}

  std::vector<std::size_t> limits;
  std::optional<IoError> error_after;  // returned once `fail_at` bytes were taken
  std::size_t fail_at;
  std::optional<IoError> flush_error;
  std::string written;
  std::size_t writes = 0;
  bool flushed = false;

  Result<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes) {
    // From the point where fail_at bytes are held, every call returns error_after; the default of
    // SIZE_MAX never fails.
    if (written.size() >= fail_at) return Err(*error_after);
    // A limit of 0 accepts nothing and returns 0, which write_packet_to reports as WriteZero (see
    // Failures).
    const std::size_t n = std::min(limits[writes++ % limits.size()], bytes.size());
    written.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
  Result<void, IoError> flush() {
    if (flush_error) return Err(*flush_error);
    flushed = true;
    return Ok{};
  }
};

// The span views text without copying, so text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WritePacket, WritesHeaderThenBodyAndFlushes) {
  const std::string body(300, '\x0A');
  // Limits of 1 and {3, 100} make write_packet_to loop over partial writes in both the header and
  // the body.
  for (std::vector<std::size_t> limits : {std::vector<std::size_t>{SIZE_MAX}, {1}, {3, 100}}) {
    ScriptedSink sink(limits);
    ASSERT_TRUE(write_packet_to(sink, bytes_of(body)).ok());
    EXPECT_EQ(sink.written, std::string("\x2C\x01\0\0\0\0\0\0", 8) + body);
    EXPECT_TRUE(sink.flushed);
  }
}

TEST(WritePacket, HeaderAndBodyAreSeparateWrites) {
  ScriptedSink sink;
  ASSERT_TRUE(write_packet_to(sink, bytes_of("\x0A\x02\x0A\x00")).ok());
  // With no limit, one write takes the whole header and one the whole body.
  EXPECT_EQ(sink.writes, 2u);
  ScriptedSink empty;
  ASSERT_TRUE(write_packet_to(empty, {}).ok());
  EXPECT_EQ(empty.writes, 1u) << "an empty body writes nothing";
  EXPECT_EQ(empty.written, std::string(8, '\0'));
}

TEST(WritePacket, Failures) {
  // With {3, 0} the first write takes three header bytes and the next accepts none.
  ScriptedSink zero_in_header({3, 0});
  EXPECT_EQ(to_text(write_packet_to(zero_in_header, bytes_of("abc")).error()), "Kind(WriteZero)");

  // With {8, 0} the header goes through whole, then the body write accepts nothing.
  ScriptedSink zero_in_body({8, 0});
  EXPECT_EQ(to_text(write_packet_to(zero_in_body, bytes_of("abc")).error()), "Kind(WriteZero)");

  // Failing from byte 8 lets the header through and makes the body write return EPIPE, after which
  // no flush is tried.
  ScriptedSink broken({SIZE_MAX}, io_error_from_os(EPIPE), 8);
  auto result = write_packet_to(broken, bytes_of("abc"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), io_error_from_os(EPIPE));
  EXPECT_FALSE(broken.flushed);

  // All bytes are taken but flush fails, and that EIO is the result.
  ScriptedSink flush_fails({SIZE_MAX}, std::nullopt, SIZE_MAX, io_error_from_os(EIO));
  EXPECT_EQ(write_packet_to(flush_fails, bytes_of("abc")).error(), io_error_from_os(EIO));
}

}  // namespace
}  // namespace kiln
