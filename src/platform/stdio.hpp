// The process's standard streams as raw byte streams (no newline translation,
// no buffering of our own): blocking calls, made by blocking jobs (stdin,
// stdout) or by the main thread (stderr). A stream that the parent handed
// over in non-blocking mode is waited on until it is ready, and left in that
// mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "errors/io_error.hpp"
#include "pictor_kiln/protocol/aborting_result.hpp"

namespace kiln {

// Makes the standard streams safe to use before anything else runs: a closed
// standard descriptor is reopened on the null device (so its writes are
// dropped and its reads see end of input, and no later file lands on it), and
// a write to a pipe whose reader has gone, or past the file-size limit, fails
// with an error instead of killing the process.
void prepare_standard_streams();

// One read of standard input: the number of bytes stored (0 at end of input).
// Retries when interrupted by a signal.
Result<std::size_t, IoError> read_stdin(std::span<std::uint8_t> into);

// One write to standard output: the number of bytes accepted.
Result<std::size_t, IoError> write_stdout(std::span<const std::uint8_t> bytes);

// Writes all of `text` to standard error.
Result<void, IoError> write_all_stderr(std::string_view text);

// Waits until standard output can take a short line at once. For writers
// that cannot wait themselves: the C runtime's stream drops what it could
// not write when the descriptor is non-blocking and full.
void wait_for_room_on_stdout();

}  // namespace kiln
