// How the client's error messages show spans of time and bytes a worker sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pictor_kiln/worker_error.hpp"

namespace pictor_kiln::detail {

// "250 ms".
inline std::string ms_text(std::chrono::milliseconds span) {
  return std::to_string(span.count()) + " ms";
}

// The first bytes of `bytes` in double quotes, with quotes, backslashes and
// bytes outside printable ASCII escaped, and "..." when there is more.
std::string quoted_excerpt(std::string_view bytes);

// " with a memory limit of 256 MiB in force", for the message of a worker
// that a signal ended while it ran under `memory_limit` bytes (0: none),
// since an allocation refused by the limit often ends one so; else "".
std::string memory_limit_note(const std::optional<ExitStatus>& status, std::uint64_t memory_limit);

}  // namespace pictor_kiln::detail
