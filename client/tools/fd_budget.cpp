/*
 * Works out how many workers fit the soft limit of open files, raising it toward the hard limit
 * first when the requested workers need more.
 */
#include "fd_budget.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <limits>

namespace kiln::send {

#ifndef _WIN32
namespace {

std::size_t fitting(std::size_t limit) {
  // E.g. a limit of 1024 leaves (1024 - 16) / 10 = 100 workers; a limit at or below 16 fits none.
  return limit > kOwnFds ? (limit - kOwnFds) / kFdsPerWorker : 0;
}

}  // namespace
#endif

FdBudget fit_workers(std::size_t workers) {
#ifdef _WIN32
  (void)workers;
  return {0, std::numeric_limits<std::size_t>::max()};
#else
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    // Without the limits, everything is reported as fitting, with a limit of 0.
    return {0, std::numeric_limits<std::size_t>::max()};
  }
  const auto as_size = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                  : static_cast<std::size_t>(value);
  };
  std::size_t limit = as_size(limits.rlim_cur);
  const std::size_t needed = workers * kFdsPerWorker + kOwnFds;
  // Only a soft limit below the hard one can be raised.
  if (needed > limit && limits.rlim_max != limits.rlim_cur) {
    // Raised only as far as needed: the workers inherit the limit, and some
    // programs still cannot use descriptors above 1023.
    rlimit raised = limits;
    raised.rlim_cur = static_cast<rlim_t>(std::min(needed, as_size(limits.rlim_max)));
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = as_size(raised.rlim_cur);
  }
  return {limit, fitting(limit)};
#endif
}

}  // namespace kiln::send
