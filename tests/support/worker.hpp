// The worker under test behind one interface on every system: WorkerProcess
// (fork and exec, POSIX pipes) on Linux, WindowsWorker (CreateProcessW,
// Windows pipes) on Windows. Both offer the same operations under the same
// names; this header adds what differs in name only, so that one table of
// cases runs on both.
#pragma once

#include <string>

#if defined(_WIN32)
#include "windows_worker.hpp"
#else
#include "support/worker_process.hpp"
#endif

namespace kiln::testing {

#if defined(_WIN32)
using Worker = wintest::WindowsWorker;
using WorkerExit = wintest::WorkerExit;
using WorkerOptions = wintest::WorkerOptions;
using wintest::kConstructorLine;
using wintest::kDestructorLine;
#else
using Worker = WorkerProcess;
#endif

// The system the worker runs on, for the expectations that differ.
enum class System { linux_like, windows };
#if defined(_WIN32)
inline constexpr System kSystem = System::windows;
#else
inline constexpr System kSystem = System::linux_like;
#endif

// How the worker ended, as a number: the exit status (-1 after a signal)
// or the Windows exit code.
inline long long status_of(const WorkerExit& exit) {
#if defined(_WIN32)
  return static_cast<long long>(exit.exit_code);
#else
  return exit.exit_status;
#endif
}

enum class StandardStream { input, output, error };

// Options that start the worker without one of its standard streams: the
// descriptor closed on Linux, no handle on Windows.
inline WorkerOptions without(StandardStream stream) {
  WorkerOptions options;
#if defined(_WIN32)
  options.no_stdin = stream == StandardStream::input;
  options.no_stdout = stream == StandardStream::output;
  options.no_stderr = stream == StandardStream::error;
#else
  options.close_stdin = stream == StandardStream::input;
  options.close_stdout = stream == StandardStream::output;
  options.close_stderr = stream == StandardStream::error;
#endif
  return options;
}

}  // namespace kiln::testing
