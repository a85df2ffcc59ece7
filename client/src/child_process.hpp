// ChildProcess: a started program whose three standard streams are pipes held
// by this process, with the means to wait on them.
//
// The parent's ends never block: read() and write() move what they can at
// once, and wait() sleeps until one of the watched streams has news, a
// WakeSignal is given, or a time is reached. No other child inherits them.
// The child and everything it starts are ended together: on POSIX it leads a
// process group of its own, which is killed before the child is reaped (while
// its id still names this child's group and nothing else); on Windows it runs
// in a job object, which is terminated. So a worker started through a script
// or a remote shell leaves no helper behind. A child that is still running
// when its owner lets go of it is killed and reaped: a parent never leaves a
// stray worker, nor a zombie, behind.
//
// A ChildProcess is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.hpp"
#include "pictor_kiln/confinement.hpp"
#include "pictor_kiln/result.hpp"
#include "pictor_kiln/worker_error.hpp"

namespace pictor_kiln::detail {

class WakeSignal;
#ifdef _WIN32
class OverlappedPipe;
#endif

// What one read or write on a pipe did.
struct IoOutcome {
  enum class State {
    Moved,       // `count` bytes were moved (for a read, count 0 means end of stream)
    WouldBlock,  // nothing to move right now
    Closed,      // a write found the reading end closed
    Failed,      // another error; `error` holds the system's code (os_error_text)
  };
  State state = State::Moved;
  std::size_t count = 0;
  int error = 0;

  // A read that found the end of the stream.
  bool at_end() const { return state == State::Moved && count == 0; }
};

// The child's streams, as seen from this side.
enum class ChildStream { Output, Error };

// Which streams a wait watches, or which have news after it: output and
// error have bytes or their end to read, input can take bytes.
struct StreamSet {
  bool output = false;
  bool error = false;
  bool input = false;
};

struct WaitOutcome {
  StreamSet ready;
  bool woken = false;  // the WakeSignal was given
  int error = 0;       // the wait itself failed: the system's code
};

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[1]...) and the parent's environment.
  // A program named without a "/" is looked up in PATH (on Windows, as
  // CreateProcessW looks up a name without a path), confined and limited as
  // `confinement` says. The error is a one-line message naming the program.
  static Result<ChildProcess, std::string> spawn(const std::string& program,
                                                 const std::vector<std::string>& arguments,
                                                 const Confinement& confinement = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;
  // Best effort: the confinement layers and limits the child went without,
  // by name ("Landlock", "max_processes", ...); empty otherwise.
  const std::vector<std::string>& confinement_skipped() const { return confinement_skipped_; }
  // The child's resident size in bytes, as the system reports it now (the
  // working set on Windows); nothing where the system says nothing (not
  // Linux or Windows, or the child has gone).
  std::optional<std::uint64_t> resident_bytes() const;

  // Appends what one read of `stream` delivers to `out`; never waits.
  IoOutcome read(ChildStream stream, std::string& out);
  // Hands the child as much of `bytes` as its input takes now; never waits.
  // A closed reading end is Closed and never raises SIGPIPE.
  IoOutcome write(std::string_view bytes);
  // Closes the child's standard input: it sees end of input once it has read
  // what was written before.
  void close_stdin();
  bool stdin_open() const;

  // Waits until a stream of `watched` has news, `wake` (if given) is
  // signalled, or `until` has come. Streams that have ended, and input once
  // closed, are not watched.
  WaitOutcome wait(StreamSet watched, WakeSignal* wake, Clock::time_point until);

  // The exit status once the child has been reaped.
  const std::optional<ExitStatus>& exit_status() const;
  // Whether the child has ended (reaped or not); never waits.
  bool has_ended() const;
  // Reaps the child if it has ended, after killing what is left of what it
  // started; never waits.
  const std::optional<ExitStatus>& try_reap();
  // Waits until the child has ended or the deadline has passed, and reaps it.
  const std::optional<ExitStatus>& reap_by(const Deadline& deadline);
  // Kills the child with everything it started, unless it has been reaped
  // already, and reaps it.
  ExitStatus kill_and_reap();

  // The parent's pipe ends, for a Poller that waits on many children at
  // once: -1 for one closed on POSIX; on Windows the overlapped ends, null
  // for one closed.
#ifndef _WIN32
  struct PipeEnds {
    int input = -1;
    int output = -1;
    int error = -1;
  };
#else
  struct PipeEnds {
    OverlappedPipe* input = nullptr;
    OverlappedPipe* output = nullptr;
    OverlappedPipe* error = nullptr;
  };
#endif
  PipeEnds pipe_ends() const;

  // Each platform's process, pipes and their state.
  class Native;

 private:
  ChildProcess(std::unique_ptr<Native> native, std::vector<std::string> confinement_skipped);
  std::unique_ptr<Native> native_;
  std::vector<std::string> confinement_skipped_;
};

// For a thread that talks to children for the whole of its life (the pool's
// own threads): a write to a child that has closed its input then needs no
// guard against SIGPIPE of its own. On POSIX, SIGPIPE is blocked on the
// calling thread (never process-wide: the embedding application keeps its
// own disposition); nothing on Windows, which has no such signal.
void keep_pipe_signal_off_this_thread();

}  // namespace pictor_kiln::detail
