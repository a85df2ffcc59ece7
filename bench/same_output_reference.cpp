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
#include <cstdint>
#include <utility>
#include <vector>

#include "main/service.hpp"
#include "main/start.hpp"
#include "pipes/packet.hpp"
#include "pipes/packet_format.hpp"
#include "pipes/standard_streams.hpp"
#include "renderer/renderer_handle.hpp"
#include "runtime/log.hpp"

namespace kiln {
namespace {

// The worker's request loop, each step on this thread.
IoError serve_requests(RendererHandle& renderer) {
  const std::vector<std::uint8_t> reply = encode_reply();
  for (;;) {
    log_line("Waiting for a request....");
    Result<ByteBuffer, IoError> body =
        packet_read_result(read_packet_from(StandardInput::instance()));
    if (!body) return std::move(body).error();
    handle_request(renderer, body.value());
    if (auto written = write_packet_to(StandardOutput::instance(), reply); !written) {
      return std::move(written).error();
    }
  }
}

ServiceOutcome serve() {
  Result<RendererHandle, ServiceError> renderer = start_renderer();
  if (!renderer) return Err(std::move(renderer).error());
  // The renderer is destroyed on the way out, before the exit report.
  return Err(ServiceError::io(serve_requests(renderer.value())));
}

}  // namespace
}  // namespace kiln

int main() {
  return kiln::start(&kiln::serve);
}
