// What the pool benches send and what they count, shared by kiln-pool-bench
// and kiln-pool-driver so that their figures are of the same work.
#pragma once

#include <sys/resource.h>

#include <string>

#include "pictor_kiln/messages.hpp"

namespace kiln::bench {

// A typical request: a 70-byte url and a transformation with three effects.
// kiln-pool-bench's JSON form of it, and the Python bench's dict, say the same.
inline pictor_kiln::Request typical_pool_request() {
  pictor_kiln::Request request;
  request.url = "file:///srv/photos/2024/holiday/" + std::string(48, 'p') + ".jpg";
  auto& t = request.transformation.emplace();
  t.effects.resize(3);
  t.rotation = 90;
  t.insets_top = 0.25f;
  t.flip_mode = 1;
  return request;
}

// CPU seconds, user and system, of RUSAGE_SELF or RUSAGE_CHILDREN so far.
inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace kiln::bench
