/*
 * Runs the packet framing on the process's standard streams from the main task. A read outcome
 * becomes either a body or an I/O error, and the worker stops abnormally when a header is refused
 * by size or a body allocation fails.
 */
#include "pipes/packet.hpp"

#include <string>

#include "pipes/packet_format.hpp"
#include "runtime/abnormal_stop.hpp"
#include "runtime/runtime.hpp"

namespace kiln {

Result<ByteBuffer, IoError> packet_read_result(PacketReadOutcome outcome) {
  if (auto* body = std::get_if<ByteBuffer>(&outcome)) return std::move(*body);
  if (auto* error = std::get_if<IoError>(&outcome)) return Err(std::move(*error));
  // Both stop cases are handled here, on the main task's thread, because the blocking reader that
  // found them may not stop the worker itself.
  if (std::holds_alternative<HeaderTooLarge>(outcome)) stop_abnormally("capacity overflow");
  const auto length = std::get<BodyAllocationFailed>(outcome).length;
  stop_abnormally("memory allocation of " + std::to_string(length) +
                  " bytes for a request body failed");
}

asio::awaitable<Result<ByteBuffer, IoError>> read_packet(StandardInput& input) {
  // A packet that is already whole in the input buffer, or refused on sight, is read inline
  // without a pool job.
  if (input.next_packet_buffered()) co_return packet_read_result(read_packet_from(input));
  // Jobs and operations are named locals, not temporaries of the co_await
  // expression: g++ 12 may destroy such temporaries twice.
  auto job = [&input] { return read_packet_from(input); };
  auto reading = run_blocking(std::move(job), JobEnd::on_input);
  co_return packet_read_result(co_await std::move(reading));
}

asio::awaitable<Result<void, IoError>> write_packet(StandardOutput& output,
                                                    std::vector<std::uint8_t> body) {
  // The job owns the body, so the bytes live until the blocking write and flush finish.
  auto job = [&output, body = std::move(body)]() -> Result<void, IoError> {
    return write_packet_to(output, body);
  };
  auto writing = run_blocking(std::move(job));
  co_return co_await std::move(writing);
}

}  // namespace kiln
