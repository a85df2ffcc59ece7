// The fixed facts of the conversation between a parent and the worker, in one
// place for the worker, the client library, the benchmarks and the tests.
//
// A packet is an 8-byte little-endian body length followed by the body. The
// worker's standard output carries one reply packet per request, framed by
// two unframed lines of the renderer wrapper; its last standard error line
// after input ended normally is the end-of-input line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiln {

inline constexpr std::size_t kPacketHeaderSize = 8;
using PacketHeader = std::array<std::uint8_t, kPacketHeaderSize>;

constexpr PacketHeader encode_packet_header(std::uint64_t length) {
  PacketHeader header{};
  for (std::size_t i = 0; i < kPacketHeaderSize; ++i) {
    header[i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  return header;
}

// The body length announced by the kPacketHeaderSize bytes at `header`, which
// may be chars or bytes.
template <class Byte>
constexpr std::uint64_t decode_packet_header(const Byte* header) {
  static_assert(sizeof(Byte) == 1, "a packet header is read byte by byte");
  std::uint64_t length = 0;
  for (std::size_t i = kPacketHeaderSize; i-- > 0;) {
    length = (length << 8) | static_cast<std::uint8_t>(header[i]);
  }
  return length;
}

// The header announcing `length` bytes, as a byte string.
inline std::string packet_header_bytes(std::uint64_t length) {
  const PacketHeader header = encode_packet_header(length);
  return std::string(header.begin(), header.end());
}

// `body` framed as a packet, for callers that deal in byte strings.
inline std::string packet_bytes(std::string_view body) {
  std::string bytes = packet_header_bytes(body.size());
  bytes.append(body);
  return bytes;
}

// The reply to every request, header included: a body of 4 bytes, the
// Response whose report item is present and empty.
inline constexpr std::string_view kFixedReply("\x04\0\0\0\0\0\0\0\x0A\x02\x0A\x00", 12);

// The renderer wrapper's lines on standard output, without their line end
// ("\n", "\r\n" on Windows): one before the first reply, one after the last.
inline constexpr std::string_view kConstructorLine = "ThumbnailRenderer constructor called";
inline constexpr std::string_view kDestructorLine = "ThumbnailRenderer destructor called";

// The worker's last standard error line when its input ended at a packet
// boundary or inside a header.
inline constexpr std::string_view kEndOfInputLine = "Error: IO(Kind(UnexpectedEof))";

}  // namespace kiln
