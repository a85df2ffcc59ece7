// The process-wide standard input and output as byte streams for packets.
//
// Standard input is buffered process-wide: bytes read ahead for one packet
// stay in the buffer for the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "errors/io_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"

namespace kiln {

class StandardInput {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;

  // The one standard input of the process.
  static StandardInput& instance();

  // One read: buffered bytes if there are any, otherwise one system read
  // (straight into `into` when it is at least as large as the buffer).
  // Returns 0 at end of input.
  Result<std::size_t, IoError> read_some(std::span<std::uint8_t> into);

  // True when what is already buffered is enough to read the next packet
  // without a system call: a complete packet, or a header that the framing
  // refuses on sight.
  bool next_packet_buffered() const;

 private:
  StandardInput();
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Standard output, unbuffered: every write goes to the system at once, so a
// flush has nothing left to do.
class StandardOutput {
 public:
  static StandardOutput& instance();
  Result<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes);
  Result<void, IoError> flush();
};

}  // namespace kiln
