// launch(): starts a program with each standard stream a new pipe, a
// descriptor (handle) of the caller's, or nothing. The one way this project
// starts processes: the client's ChildProcess, the tests' harnesses and the
// benchmarks all start theirs here.
//
// What the child always gets:
// - POSIX: every signal at its default except those this process ignores
//   (SIGPIPE and SIGXFSZ at their default whatever this process does), no
//   blocked signal, and no descriptor beyond 0-2 (everything made here is
//   close-on-exec, and so must the caller's be). A failed exec is reported as
//   that exec's errno, not as a child that exits with 127.
// - Windows: its three standard handles and no other handle to inherit.
// What it gets by default, and the caller may turn off: a group of its own
// that ends with it (POSIX: a process group; Windows: a job object that also
// ends when this process does), and on Linux SIGKILL when the thread that
// started it ends.
// What it gets when asked: resource limits, and on Linux confinement (see
// pictor_kiln/confinement.hpp), set up in the child before its exec.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pictor_kiln/confinement.hpp"
#include "pictor_kiln/result.hpp"

#ifdef _WIN32
#include "launch/unique_handle.hpp"
#else
#include <sys/types.h>

#include "launch/private_folder.hpp"
#include "launch/unique_fd.hpp"
#endif

namespace pictor_kiln::detail {

#ifdef _WIN32
using StreamHandle = void*;  // a HANDLE
using StreamEnd = UniqueHandle;
#else
using StreamHandle = int;
using StreamEnd = UniqueFd;
#endif

// How one of the child's standard streams is connected.
struct StreamSetup {
  enum class Kind {
    Pipe,   // a new pipe; this side's end comes back in LaunchedProcess
    Given,  // a copy of the caller's `given` (which the caller keeps and closes)
    None,   // POSIX: closed in the child; Windows: a null handle
  };
  Kind kind = Kind::Pipe;
  StreamHandle given{};
  // Pipe, POSIX: the child's end in non-blocking mode, as a parent may hand
  // it over (the tests try the worker with it).
  bool child_end_non_blocking = false;

  static StreamSetup pipe() { return {}; }
  static StreamSetup to(StreamHandle stream) { return {Kind::Given, stream, false}; }
  static StreamSetup none() { return {Kind::None, {}, false}; }
};

struct LaunchRequest {
  // Looked up in PATH when it names no directory, as execvp would (Windows:
  // as CreateProcessW looks up the command line's program name).
  std::string program;
  std::vector<std::string> arguments;  // argv[1]...
  std::array<StreamSetup, 3> streams;  // standard input, output, error
  // The child leads a process group of its own (Windows: runs in a job object
  // that ends with its last handle, so with this process too), so that what it
  // starts can be ended with it.
  bool own_group = true;
  // Linux: the child is killed when the thread that started it ends, and never
  // starts when this process is gone already. Elsewhere nothing.
  bool dies_with_parent = true;
  // POSIX: the largest file the child may write (RLIMIT_FSIZE); 0 leaves this
  // process's limit. confinement.max_file_size, when set, wins.
  std::uint64_t file_size_limit = 0;
  // What the child may reach and use (see pictor_kiln/confinement.hpp). On
  // Linux a confined child is a copy of this process (clone without
  // CLONE_VM) rather than a vfork child, since it makes namespaces of its
  // own; everything it needs that allocates is made here before. A layer
  // that cannot be applied in strict mode fails the start with step
  // "confinement" and the reason; in best effort it is left out, and named
  // in LaunchedProcess::confinement_skipped.
  Confinement confinement;
#ifdef _WIN32
  // `program` is the file to run exactly as given (lpApplicationName), not a
  // name to look up; the tests start the worker by odd paths so.
  bool program_is_file = false;
  // No console at all (DETACHED_PROCESS) rather than a hidden one.
  bool detached = false;
  // This side's pipe ends opened for overlapped I/O, as ChildProcess waits on
  // them; blocking ones otherwise.
  bool overlapped_ends = true;
#endif
};

struct LaunchedProcess {
#ifdef _WIN32
  UniqueHandle process;
  UniqueHandle job;  // with own_group (closing it ends the child) or job limits
  unsigned long id = 0;
#else
  pid_t pid = -1;
  // A confined child's TMPDIR, removed when this object goes: keep it until
  // the child has been reaped.
  PrivateFolder private_tmp;
#endif
  // This side's ends of the pipes, by stream: never inherited, blocking on
  // POSIX; empty for a stream that is no pipe.
  std::array<StreamEnd, 3> ends;
  // Best effort: the layers and limits the child went without, named as its
  // first log line names them (launch/skipped_layers.hpp); empty otherwise.
  // On Linux this includes a network namespace the child itself found it
  // could not make.
  std::vector<std::string> confinement_skipped;
};

// Why a start failed: the call ("pipe", "vfork", "CreateProcessW"..., "exec"
// on POSIX when the program could not be run) and the system's error code
// (errno or GetLastError()), or a reason when no call failed.
struct LaunchFailure {
  const char* step = "";
  int code = 0;
  // A command line that cannot be written (Windows), a confinement layer
  // that cannot be applied; empty when the step and code say it all.
  std::string reason;
};

Result<LaunchedProcess, LaunchFailure> launch(const LaunchRequest& request);

}  // namespace pictor_kiln::detail
