// The packet: how request and reply bodies travel on the standard streams.
//
//   offset 0, 8 bytes: body length N, unsigned, little-endian
//   offset 8, N bytes: body (one encoded message), passed on unchanged
//
// Nothing else: no magic, type, version, flags or checksum. N = 0 is a valid
// packet of 8 zero bytes. N of 2^63 or more is refused; nothing smaller is.
//
// This header holds the framing itself, as blocking loops over any byte source
// or sink (the header codec is the protocol library's packet.hpp); packet.hpp
// runs them on the standard streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "errors/io_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"
#include "pictor_kiln/protocol/packet.hpp"
#include "pipes/byte_buffer.hpp"

namespace kiln {

// The largest body length a header may announce.
inline constexpr std::uint64_t kMaxBodyLength = (std::uint64_t{1} << 63) - 1;

// Ways a packet read can end short of a body that the reader itself cannot
// act on: both stop the worker, which only the main thread may do.
struct HeaderTooLarge {
  std::uint64_t length;
};
struct BodyAllocationFailed {
  std::uint64_t length;
};
using PacketReadOutcome = std::variant<ByteBuffer, IoError, HeaderTooLarge, BodyAllocationFailed>;

// Reads one packet from `source`, whose read_some(span) returns the number of
// bytes stored (0 at end of input) or an IoError.
template <class Source>
PacketReadOutcome read_packet_from(Source& source) {
  std::uint8_t header[kPacketHeaderSize] = {};
  std::size_t have = 0;
  while (have < kPacketHeaderSize) {
    auto got = source.read_some(std::span<std::uint8_t>(header + have, kPacketHeaderSize - have));
    if (!got) return std::move(got).error();
    // End of input inside the header is the same as at a packet boundary.
    if (*got == 0) return IoError::of_kind(ErrorKind::UnexpectedEof);
    have += *got;
  }
  const std::uint64_t length = decode_packet_header(header);
  if (length > kMaxBodyLength) return HeaderTooLarge{length};
  if (length > SIZE_MAX) return BodyAllocationFailed{length};

  std::optional<ByteBuffer> body = ByteBuffer::zeroed(static_cast<std::size_t>(length));
  if (!body) return BodyAllocationFailed{length};
  std::size_t received = 0;
  while (received < body->size()) {
    auto got = source.read_some(body->span().subspan(received));
    if (!got) return std::move(got).error();
    if (*got == 0) return IoError::custom(ErrorKind::UnexpectedEof, "early eof");
    received += *got;
  }
  return std::move(*body);
}

// Writes one packet to `sink` (write_some(span) returns the number of bytes
// accepted or an IoError; flush() hands everything to the system) and
// flushes it: header and body are two separate writes, then the flush.
template <class Sink>
Result<void, IoError> write_packet_to(Sink& sink, std::span<const std::uint8_t> body) {
  const PacketHeader header = encode_packet_header(body.size());
  for (std::span<const std::uint8_t> rest : {std::span<const std::uint8_t>(header), body}) {
    while (!rest.empty()) {
      auto accepted = sink.write_some(rest);
      if (!accepted) return Err(std::move(accepted).error());
      if (*accepted == 0) return Err(IoError::of_kind(ErrorKind::WriteZero));
      rest = rest.subspan(*accepted);
    }
  }
  return sink.flush();
}

}  // namespace kiln
