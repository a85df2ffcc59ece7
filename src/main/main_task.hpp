// The main task: the service's whole working life.
#pragma once

#include <asio/awaitable.hpp>

#include "main/start.hpp"

namespace kiln {

// Announces the worker, finds its resources, creates the renderer and serves
// requests one at a time until reading or writing a packet fails (end of
// input included). Ends with that error, after the renderer is destroyed; it
// has no successful end.
asio::awaitable<ServiceOutcome> main_task();

}  // namespace kiln
