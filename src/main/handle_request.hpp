// The per-request step of the request loop.
#pragma once

#include "pictor_kiln/protocol/request_codec.hpp"
#include "renderer/renderer_handle.hpp"

namespace kiln {

// Logs the request and hands the renderer its per-request call, which does
// not look at the request. Never suspends. The reply does not depend on the
// request: it is the same for all (see the request loop).
void handle_request(RendererHandle& renderer, const Request& request);

}  // namespace kiln
