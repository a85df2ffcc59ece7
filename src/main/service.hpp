// The service: the program's main operation (the run time from its
// construction to its teardown), the main task it runs, and the per-request
// step of the main task's request loop.
#pragma once

#include <asio/awaitable.hpp>

#include "main/start.hpp"
#include "pictor_kiln/protocol/request_codec.hpp"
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

// Logs the request and hands the renderer its per-request call, which does
// not look at the request. Never suspends. The reply does not depend on the
// request: it is the same for all (see the request loop).
void handle_request(RendererHandle& renderer, const Request& request);

}  // namespace kiln
