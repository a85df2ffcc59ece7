// The one word a Poller's wait hands back for a watched stream (epoll's
// event data on Linux, a completion port's key on Windows): the low two bits
// say which stream, the rest is the caller's key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pictor_kiln::detail::poller_tag {

constexpr unsigned kInput = 0;
constexpr unsigned kOutput = 1;
constexpr unsigned kError = 2;
constexpr unsigned kWake = 3;

constexpr std::uint64_t make(std::size_t key, unsigned stream) {
  return (std::uint64_t{key} << 2) | stream;
}
constexpr unsigned stream_of(std::uint64_t tag) {
  return static_cast<unsigned>(tag & 3);
}
constexpr std::size_t key_of(std::uint64_t tag) {
  return static_cast<std::size_t>(tag >> 2);
}

}  // namespace pictor_kiln::detail::poller_tag
