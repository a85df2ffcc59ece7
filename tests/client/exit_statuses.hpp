// How the client's test programs end, on each platform: a fake worker that
// kills itself, and a worker that the library kills.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include "pictor_kiln/worker_error.hpp"

namespace client_test {

// The exit code a fake worker ends with on Windows when it kills itself: one
// that neither the worker nor the library gives.
inline constexpr int kSuddenDeathExitCode = 137;

// A fake worker that killed itself.
inline pictor_kiln::ExitStatus sudden_death_status() {
#ifdef _WIN32
  return pictor_kiln::ExitStatus::exited(kSuddenDeathExitCode);
#else
  return pictor_kiln::ExitStatus::killed_by(SIGKILL);
#endif
}

// A worker that the library killed, with everything it started.
inline pictor_kiln::ExitStatus killed_status() {
#ifdef _WIN32
  return pictor_kiln::ExitStatus::terminated();
#else
  return pictor_kiln::ExitStatus::killed_by(SIGKILL);
#endif
}

}  // namespace client_test
