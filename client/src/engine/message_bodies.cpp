#include "engine/message_bodies.hpp"

namespace pictor_kiln::detail {

std::string encode_request_body(const Request& request) {
  return request.SerializeAsString();
}

std::optional<Response> decode_reply_body(std::string_view body) {
  Response response;
  if (!response.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
  return response;
}

}  // namespace pictor_kiln::detail
