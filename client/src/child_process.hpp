// ChildProcess: a started program whose three standard streams are pipes held
// by this process.
//
// The parent's ends are non-blocking and close-on-exec, so that they are
// waited on with poll() alone and no other child inherits them. The child
// leads a process group of its own, and everything it starts stays in that
// group unless it leaves on purpose: ending the child means killing the whole
// group, so a worker started through a script or a remote shell leaves no
// helper behind. The group is killed before the child is reaped, while its id
// still names this child's group and nothing else. A child that is still
// running when its owner lets go of it is killed and reaped: a parent never
// leaves a stray worker, nor a zombie, behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "pictor_kiln/result.hpp"
#include "pictor_kiln/worker_error.hpp"
#include "unique_fd.hpp"

namespace pictor_kiln::detail {

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[1]...) and the parent's environment.
  // A program named without a "/" is looked up in PATH. The error is a
  // one-line message naming the program.
  static Result<ChildProcess, std::string> spawn(const std::string& program,
                                                 const std::vector<std::string>& arguments);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }

  // Closes the child's standard input: it sees end of input.
  void close_stdin() { stdin_.reset(); }

  // The exit status once the child has been reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }
  // Whether the child has ended (reaped or not); never waits.
  bool has_ended() const;
  // Reaps the child if it has ended, after killing what is left of its group;
  // never waits.
  const std::optional<ExitStatus>& try_reap();
  // Waits until the child has ended or the deadline has passed.
  const std::optional<ExitStatus>& reap_by(const Deadline& deadline);
  // Kills the child's process group, unless the child has been reaped
  // already, and reaps the child.
  ExitStatus kill_and_reap();

 private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  const std::optional<ExitStatus>& reap(bool wait);
  void release();

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace pictor_kiln::detail
