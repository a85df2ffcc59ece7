// kiln-same-output-reference: the worker's whole output made the plainest
// way, as kiln-worker-bench's second yardstick.
//
// The worker's own start-up and exit report, log lines, packet framing,
// decoder, text form, renderer and reply, from the project's libraries, on one
// thread with blocking reads and writes: no run time, no blocking pool, no
// hand-over between threads. Its standard output, its standard error lines
// and its exit status are the worker's (kiln_same_output_test checks that), so
// against kiln-reference-worker it shows what the work costs, and the worker
// against it what the threading costs.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "main/start.hpp"
#include "messages/text_form.hpp"
#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"
#include "pipes/packet_format.hpp"
#include "pipes/standard_streams.hpp"
#include "renderer/renderer_handle.hpp"
#include "renderer/resource_path.hpp"
#include "runtime/abnormal_stop.hpp"
#include "runtime/log.hpp"

namespace kiln {
namespace {

// The fixed reply without its header.
const std::span<const std::uint8_t> kReplyBody(
    reinterpret_cast<const std::uint8_t*>(kFixedReply.data()) + kPacketHeaderSize,
    kFixedReply.size() - kPacketHeaderSize);

// The next packet's body, read on this thread; the stops are the worker's.
Result<ByteBuffer, IoError> read_body() {
  PacketReadOutcome outcome = read_packet_from(StandardInput::instance());
  if (auto* body = std::get_if<ByteBuffer>(&outcome)) return std::move(*body);
  if (auto* error = std::get_if<IoError>(&outcome)) return Err(std::move(*error));
  if (std::holds_alternative<HeaderTooLarge>(outcome)) stop_abnormally("capacity overflow");
  const auto length = std::get<BodyAllocationFailed>(outcome).length;
  stop_abnormally("memory allocation of " + std::to_string(length) +
                  " bytes for a request body failed");
}

IoError serve_requests(RendererHandle& renderer) {
  for (;;) {
    log_line("Waiting for a request....");
    Result<ByteBuffer, IoError> body = read_body();
    if (!body) return std::move(body).error();

    Result<Request, DecodeError> request = decode_request(body->span().data(), body->span().size());
    if (!request) stop_abnormally("malformed request: " + to_text(request.error()));
    log_line_with([&request](TextBuffer& line) {
      line << "Handling request: ";
      append_text(line, request.value());
    });
    renderer.on_request();

    if (auto written = write_packet_to(StandardOutput::instance(), kReplyBody); !written) {
      return std::move(written).error();
    }
  }
}

ServiceOutcome serve() {
  log_line("Started....");

  Result<ResourcePath, ServiceError> path = resource_path();
  if (!path) return Err(std::move(path).error());
  log_line_with([&path](TextBuffer& line) {
    line << "Resource Path: ";
    append_text(line, path.value());
  });

  std::optional<IoError> ended_by;
  {
    Result<RendererHandle, ThumbnailEngineError> renderer =
        RendererHandle::create(std::move(path).value());
    if (!renderer) return Err(ServiceError::thumbnail_engine(std::move(renderer).error()));
    ended_by = serve_requests(renderer.value());
  }  // the renderer is destroyed here, before the exit report
  return Err(ServiceError::io(std::move(*ended_by)));
}

}  // namespace
}  // namespace kiln

int main() {
  return kiln::start(&kiln::serve);
}
