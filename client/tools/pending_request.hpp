// A request on its way, or a line of input that was not one, in the order
// of the input.
#pragma once

#include <optional>
#include <string>

#include "error_json.hpp"
#include "pictor_kiln/worker_pool.hpp"

namespace kiln::send {

struct PendingRequest {
  std::optional<pictor_kiln::Ticket> ticket;  // none for a line that was not a request
  RequestPlace place;
  std::string invalid;  // why the line is not a request
};

}  // namespace kiln::send
