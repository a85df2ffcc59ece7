// How many workers kiln-send can run within its limit of open files: each
// costs the parent a few descriptors, and running out half-way through is
// worse than saying so at the start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kiln::send {

// Descriptors one worker costs kiln-send: 3 once it runs (its standard
// streams), 8 while it starts (three pipes for them and one that reports a
// failed exec). 10 leaves room for the pool's own few (an epoll set and a
// wake-up pipe per loop) and for a worker reaped while its successor starts.
inline constexpr std::size_t kFdsPerWorker = 10;

// Room for what kiln-send itself keeps open: its standard streams, the
// C library's files, the worker's path being checked.
inline constexpr std::size_t kOwnFds = 16;

struct FdBudget {
  std::size_t limit = 0;  // the soft limit of open files, after raising
  std::size_t workers_that_fit = 0;
};

// Raises the soft limit of open files towards the hard one when `workers`
// need more than it allows, and says how many fit. Nothing on Windows,
// which has no such limit for pipes: everything fits.
FdBudget fit_workers(std::size_t workers);

}  // namespace kiln::send
