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
#include <span>

#include "common/result.hpp"
#include "errors/io_error.hpp"
#include "pipes/byte_buffer.hpp"

namespace kiln {

// The body of the next packet on standard input, or the I/O error that ended
// the read. A header announcing 2^63 bytes or more stops the worker
// ("capacity overflow"), and so does a body the system cannot supply memory
// for.
asio::awaitable<Result<ByteBuffer, IoError>> read_packet();

// Writes `body` as one packet on standard output and flushes it. The bytes
// are the caller's and must stay until the operation ends.
asio::awaitable<Result<void, IoError>> write_packet(std::span<const std::uint8_t> body);

}  // namespace kiln
