// How many workers kiln-send can run within its limit of open files: each
// costs the parent a few descriptors, and running out half-way through is
// worse than saying so at the start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kiln::send {

// Descriptors one worker costs kiln-send at most: its slot's wake-up pipe
// (2), and while it starts, three pipes for its standard streams and one
// that reports a failed exec (8); 5 once it runs.
inline constexpr std::size_t kFdsPerWorker = 10;

struct FdBudget {
  std::size_t limit = 0;  // the soft limit of open files, after raising
  std::size_t workers_that_fit = 0;
};

// Raises the soft limit of open files towards the hard one when `workers`
// need more than it allows, and says how many fit. Nothing on Windows,
// which has no such limit for pipes: everything fits.
FdBudget fit_workers(std::size_t workers);

}  // namespace kiln::send
