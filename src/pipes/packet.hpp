// read_packet and write_packet: packets on the standard streams, as
// asynchronous operations of the main task.
//
// The blocking stream work runs as one job on the run time's blocking pool
// per packet (header and body; or header, body and flush); the task resumes on
// its own thread when the job is done. A packet already complete in the
// process-wide input buffer is read without leaving the task's thread.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "errors/io_error.hpp"
#include "pipes/byte_buffer.hpp"
#include "pipes/standard_streams.hpp"

namespace kiln {

// A reader on the process's standard input; cheap to take, one per packet.
class StdinReader {
 public:
  StandardInput& stream() { return StandardInput::instance(); }
};

// A writer on the process's standard output; cheap to take, one per packet.
class StdoutWriter {
 public:
  StandardOutput& stream() { return StandardOutput::instance(); }
};

// The body of the next packet, or the I/O error that ended the read. A header
// announcing 2^63 bytes or more stops the worker ("capacity overflow"), and
// so does a body the system cannot supply memory for. The reader is taken for
// this packet alone and released when the operation ends.
asio::awaitable<Result<ByteBuffer, IoError>> read_packet(StdinReader reader);

// Writes `body` as one packet and flushes it. The writer and the body are
// released when the operation ends, whatever its outcome.
asio::awaitable<Result<void, IoError>> write_packet(StdoutWriter writer,
                                                    std::vector<std::uint8_t> body);

}  // namespace kiln
