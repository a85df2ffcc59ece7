// launch() (POSIX): starts a program with each standard stream a new pipe, a
// descriptor of the caller's, or nothing; the one way this project starts
// processes on POSIX: the client's ChildProcess, the tests' harness and the
// benchmarks all start theirs here.
//
// What the child always gets: every signal at its default except those this
// process ignores (SIGPIPE and SIGXFSZ at their default whatever this process
// does), no blocked signal, and no descriptor beyond 0-2 (everything made
// here is close-on-exec, and so must the caller's be). A failed exec is
// reported as that exec's errno, not as a child that exits with 127.
// What it gets by default, and the caller may turn off: a process group of
// its own and, on Linux, SIGKILL when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "launch/unique_fd.hpp"
#include "pictor_kiln/result.hpp"

namespace pictor_kiln::detail {

// How one of the child's standard streams is connected.
struct StreamSetup {
  enum class Kind {
    Pipe,   // a new pipe; this side's end comes back in LaunchedProcess
    Given,  // a copy of the caller's `given` (which the caller keeps and closes)
    None,   // closed in the child
  };
  Kind kind = Kind::Pipe;
  int given = -1;
  // Pipe: the child's end in non-blocking mode, as a parent may hand it over
  // (the tests try the worker with it).
  bool child_end_non_blocking = false;

  static StreamSetup pipe() { return {}; }
  static StreamSetup to(int stream) { return {Kind::Given, stream, false}; }
  static StreamSetup none() { return {Kind::None, {}, false}; }
};

struct LaunchRequest {
  // Looked up in PATH when it names no directory, as execvp would.
  std::string program;
  std::vector<std::string> arguments;  // argv[1]...
  std::array<StreamSetup, 3> streams;  // standard input, output, error
  // The child leads a process group of its own, so that what it starts can be
  // ended with it.
  bool own_group = true;
  // Linux: the child is killed when the thread that started it ends, and never
  // starts when this process is gone already. Elsewhere nothing.
  bool dies_with_parent = true;
  // The largest file the child may write (RLIMIT_FSIZE); 0 leaves this
  // process's limit.
  std::uint64_t file_size_limit = 0;
};

struct LaunchedProcess {
  pid_t pid = -1;
  // This side's ends of the pipes, by stream (blocking, close-on-exec);
  // empty for a stream that is no pipe.
  std::array<UniqueFd, 3> ends;
};

// Why a start failed: the step ("pipe", "fcntl", "vfork", or "exec" when the
// program could not be run) and its errno.
struct LaunchFailure {
  const char* step = "";
  int code = 0;
};

Result<LaunchedProcess, LaunchFailure> launch(const LaunchRequest& request);

}  // namespace pictor_kiln::detail
