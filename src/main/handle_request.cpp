/*
 * Logs a request's text form, then makes the renderer's per-request call, in that order.
 */
#include "main/handle_request.hpp"

#include "messages/text_form.hpp"
#include "runtime/log.hpp"

namespace kiln {

void handle_request(RendererHandle& renderer, const Request& request) {
  log_line_with([&request](TextBuffer& line) {
    line << "Handling request: ";
    append_text(line, request);
  });
  renderer.on_request();
}

}  // namespace kiln
