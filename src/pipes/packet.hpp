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

#include "errors/io_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"
#include "pipes/byte_buffer.hpp"
#include "pipes/packet_format.hpp"
#include "pipes/standard_streams.hpp"

namespace kiln {

// The body of the next packet on `input` (the process's standard input), or
// the I/O error that ended the read. A header announcing 2^63 bytes or more stops the worker
// ("capacity overflow"), and so does a body the system cannot supply memory
// for.
asio::awaitable<Result<ByteBuffer, IoError>> read_packet(StandardInput& input);

// What read_packet makes of a blocking read's outcome, on the thread that
// reads on: the body or the I/O error; the stops above for the rest.
Result<ByteBuffer, IoError> packet_read_result(PacketReadOutcome outcome);

// Writes `body` as one packet on `output` (the process's standard output)
// and flushes it. The body is the operation's: it is released when the
// operation ends, whatever its outcome.
asio::awaitable<Result<void, IoError>> write_packet(StandardOutput& output,
                                                    std::vector<std::uint8_t> body);

}  // namespace kiln
