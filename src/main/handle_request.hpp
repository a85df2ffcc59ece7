// The per-request step of the request loop.
#pragma once

#include "messages/request.hpp"
#include "messages/response.hpp"
#include "renderer/renderer_handle.hpp"

namespace kiln {

// Logs the request, hands the renderer its per-request call and builds the
// reply. The reply does not depend on the request. Never suspends.
Response handle_request(RendererHandle& renderer, Request request);

}  // namespace kiln
