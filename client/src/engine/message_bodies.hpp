// The one place where requests become packet bodies and reply bodies become
// responses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pictor_kiln/worker_pool.hpp"

namespace pictor_kiln::detail {

std::string encode_request_body(const Request& request);
// Nothing when `body` does not decode as a Response.
std::optional<Response> decode_reply_body(std::string_view body);

}  // namespace pictor_kiln::detail
