/*
 * Passes the codec's encoded request through, and reduces a failed reply decode to nullopt,
 * dropping the codec's error text.
 */
#include "engine/message_bodies.hpp"

#include <utility>

#include "message_codec.hpp"

namespace pictor_kiln::detail {

std::string encode_request_body(const Request& request) {
  return encode_request(request);
}

std::optional<Response> decode_reply_body(std::string_view body) {
  auto response = decode_response(body);
  if (!response) return std::nullopt;
  return std::move(response).value();
}

}  // namespace pictor_kiln::detail
