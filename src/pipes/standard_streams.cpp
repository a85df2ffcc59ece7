/*
 * Implements the process-wide standard streams. Input keeps a 64 KiB read-ahead buffer between
 * begin_ and end_, which read_some drains before it makes another system read; output passes every
 * write straight to the system.
 */
#include "pipes/standard_streams.hpp"

#include <cstring>

#include "pipes/packet_format.hpp"
#include "platform/stdio.hpp"

namespace kiln {

StandardInput::StandardInput() : buffer_(new std::uint8_t[kCapacity]) {}

StandardInput& StandardInput::instance() {
  static StandardInput input;
  return input;
}

Result<std::size_t, IoError> StandardInput::read_some(std::span<std::uint8_t> into) {
  if (begin_ == end_) {
    // Only when the buffer is empty does a read of at least kCapacity skip it, so large bodies
    // land directly in their own memory.
    if (into.size() >= kCapacity) return read_stdin(into);
    auto got = read_stdin(std::span<std::uint8_t>(buffer_.get(), kCapacity));
    if (!got) return got;
    begin_ = 0;
    end_ = *got;
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  if (n > 0) std::memcpy(into.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

bool StandardInput::next_packet_buffered() const {
  const std::size_t buffered = end_ - begin_;
  if (buffered < kPacketHeaderSize) return false;
  std::uint8_t header[kPacketHeaderSize];
  std::memcpy(header, buffer_.get() + begin_, kPacketHeaderSize);
  const std::uint64_t length = decode_packet_header(header);
  // A length above kMaxBodyLength counts as ready because the framing refuses it after the header
  // alone. Otherwise, with 20 bytes buffered, a length of 12 fits exactly.
  return length > kMaxBodyLength || length <= buffered - kPacketHeaderSize;
}

StandardOutput& StandardOutput::instance() {
  static StandardOutput output;
  return output;
}

Result<std::size_t, IoError> StandardOutput::write_some(std::span<const std::uint8_t> bytes) {
  return write_stdout(bytes);
}

Result<void, IoError> StandardOutput::flush() { return Ok{}; }

}  // namespace kiln
