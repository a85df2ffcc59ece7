// Fuzz entry for the packet reader: packets are read from an in-memory stream
// that hands out bytes in read sizes and with a failure point chosen by the
// input, and every outcome is checked against the framing worked out
// directly from the bytes: the body, the end-of-input error with or without
// "early eof", the refused length, the stream's failure. After each packet
// the stream must stand exactly at the next one; the reader may neither take
// a byte too many nor ask for an empty read (which a stream answers with 0,
// as at end of input).
//
// Input: a flags byte; a failure position (two bytes) if flag 1 is set; a
// count of read sizes and the sizes; then the stream itself.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_bytes.hpp"
#include "pipes/packet_format.hpp"
#include "platform/os_error.hpp"

namespace {

using kiln::IoError;

[[noreturn]] void fault() {
  __builtin_trap();
}
void check(bool holds) {
  if (!holds) fault();
}

const IoError kInjected = kiln::io_error_from_os(EIO);

struct MemorySource {
  std::span<const std::uint8_t> stream;
  std::optional<std::size_t> fail_at;  // the read that starts here fails
  std::vector<std::size_t> read_sizes;
  std::size_t position = 0;
  std::size_t reads = 0;

  kiln::Result<std::size_t, IoError> read_some(std::span<std::uint8_t> into) {
    check(!into.empty());
    if (fail_at && position == *fail_at) return kiln::Err(kInjected);
    const std::size_t size = read_sizes[reads++ % read_sizes.size()];
    std::size_t n = std::min({into.size(), size, stream.size() - position});
    if (fail_at && *fail_at > position) n = std::min(n, *fail_at - position);
    std::memcpy(into.data(), stream.data() + position, n);
    position += n;
    return n;
  }
};

// Bodies of lengths no test machine could be expected to map.
constexpr std::uint64_t kMayFailToAllocate = std::uint64_t{1} << 30;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kiln::fuzz::FuzzBytes in(data, size);
  const std::uint8_t flags = in.byte();
  MemorySource source;
  if (flags & 1) source.fail_at = in.integer<std::uint16_t>();
  const std::size_t size_count = in.byte() % 8 + 1;
  for (std::size_t i = 0; i < size_count; ++i) {
    const std::uint8_t b = in.byte();
    // Mostly small reads; 0 stands for "as much as asked for".
    source.read_sizes.push_back(b == 0 ? SIZE_MAX : b);
  }
  source.stream = in.rest();
  const std::size_t end = source.stream.size();
  const bool fails_first = source.fail_at && *source.fail_at <= end;
  const std::size_t limit = fails_first ? *source.fail_at : end;

  // Packets one after another until a read does not give a body.
  for (std::size_t at = 0;;) {
    kiln::PacketReadOutcome outcome = kiln::read_packet_from(source);
    if (at + kiln::kPacketHeaderSize > limit) {
      // The header cannot be completed.
      const auto* error = std::get_if<IoError>(&outcome);
      check(error != nullptr);
      check(*error == (fails_first ? kInjected : IoError::of_kind(kiln::ErrorKind::UnexpectedEof)));
      return 0;
    }
    std::uint8_t header[kiln::kPacketHeaderSize];
    std::memcpy(header, source.stream.data() + at, sizeof header);
    const std::uint64_t length = kiln::decode_packet_header(header);
    const std::size_t body_at = at + kiln::kPacketHeaderSize;

    if (length > kiln::kMaxBodyLength) {
      const auto* refused = std::get_if<kiln::HeaderTooLarge>(&outcome);
      check(refused != nullptr && refused->length == length && source.position == body_at);
      return 0;
    }
    if (const auto* failed = std::get_if<kiln::BodyAllocationFailed>(&outcome)) {
      check(failed->length == length && length >= kMayFailToAllocate);
      check(source.position == body_at);
      return 0;
    }
    if (length > limit - body_at) {
      // The body cannot be completed.
      const auto* error = std::get_if<IoError>(&outcome);
      check(error != nullptr);
      check(*error == (fails_first ? kInjected
                                   : IoError::custom(kiln::ErrorKind::UnexpectedEof, "early eof")));
      return 0;
    }
    const auto* body = std::get_if<kiln::ByteBuffer>(&outcome);
    check(body != nullptr && body->size() == length);
    check(length == 0 || std::memcmp(body->data(), source.stream.data() + body_at, length) == 0);
    at = body_at + static_cast<std::size_t>(length);
    check(source.position == at);
  }
}
