/*
 * Exposes Request encoding publicly by delegating to the project's wire codec.
 */
#include "pictor_kiln/messages.hpp"

#include "pictor_kiln/protocol/request_codec.hpp"

namespace pictor_kiln {

std::string encode_request(const Request& request) {
  return kiln::encode_request(request);
}

}  // namespace pictor_kiln
