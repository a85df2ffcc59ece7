// The service: the program's main operation (the run time from its
// construction to its teardown), the main task it runs, and the steps of the
// main task: its start, the per-request step of its request loop and the reply.
// (The benchmarks' single-thread reference is made of the same steps.)
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "main/start.hpp"
#include "pipes/byte_buffer.hpp"
#include "renderer/renderer_handle.hpp"

namespace kiln {

// Builds the run time, runs the main task to completion on this thread and
// takes the run time down again (joining all its threads) before returning
// the task's outcome.
ServiceOutcome run_service();

// Announces the worker, finds its resources, creates the renderer and serves
// requests one at a time until reading or writing a packet fails (end of
// input included). Ends with that error, after the renderer is destroyed; it
// has no successful end.
asio::awaitable<ServiceOutcome> main_task();

// The main task's start: announces the worker, finds its resources (logging
// where they are) and creates the renderer there.
Result<RendererHandle, ServiceError> start_renderer();

// Decodes the request in `body` (a malformed one stops the worker), logs it
// and hands the renderer its per-request call, which does not look at the
// request. Never suspends. The reply does not depend on the request: it is
// the same for all, encode_reply()'s.
void handle_request(RendererHandle& renderer, const ByteBuffer& body);

// The body of the reply to every request.
std::vector<std::uint8_t> encode_reply();

}  // namespace kiln
