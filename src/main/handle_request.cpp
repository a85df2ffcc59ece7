#include "main/handle_request.hpp"

#include "messages/text_form.hpp"
#include "runtime/log.hpp"

namespace kiln {

Response handle_request(RendererHandle& renderer, Request request) {
  log_line_with([&request](TextBuffer& line) {
    line << "Handling request: ";
    append_text(line, request);
  });
  renderer.on_request();
  request = {};  // logged and passed on: nothing else looks at it
  return fixed_reply();
}

}  // namespace kiln
