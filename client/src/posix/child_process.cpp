// ChildProcess on POSIX: posix_spawn into a process group of its own,
// non-blocking close-on-exec pipes, poll() to wait, waitpid() to reap.
#include "child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "os_error.hpp"
#include "posix/pipe_io.hpp"
#include "posix/unique_fd.hpp"
#include "posix/wake_signal_native.hpp"

extern char** environ;

namespace pictor_kiln::detail {

class ChildProcess::Native {
 public:
  Native(pid_t child, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid(child),
        stdin_end(std::move(in)),
        stdout_end(std::move(out)),
        stderr_end(std::move(err)) {}
  ~Native() {
    if (pid > 0 && !status) kill_and_reap();
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  bool has_ended() const;
  const std::optional<ExitStatus>& reap(bool wait);
  ExitStatus kill_and_reap();

  const pid_t pid;
  UniqueFd stdin_end;
  UniqueFd stdout_end;
  UniqueFd stderr_end;
  std::optional<ExitStatus> status;
};

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{errno};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

}  // namespace

Result<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                      const std::vector<std::string>& arguments) {
  const auto failed = [&](const char* step, int code) {
    return Err{"cannot start " + program + ": " + step + ": " + os_error_text(code)};
  };
  std::array<Pipe, 3> pipes;
  for (Pipe& p : pipes) {
    auto made = make_pipe();
    if (!made) return failed("pipe", made.error());
    p = std::move(made.value());
  }
  Pipe& in = pipes[0];
  Pipe& out = pipes[1];
  Pipe& err = pipes[2];

  SpawnSetup setup;
  // The child starts with no blocked signals and with SIGPIPE at its default,
  // whatever this process has done with them.
  sigset_t none;
  sigset_t pipe_signal;
  ::sigemptyset(&none);
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attributes_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attributes_, &pipe_signal);
  // Group 0: a new group, led by the child and named by its pid.
  ::posix_spawnattr_setpgroup(&setup.attributes_, 0);
  ::posix_spawnattr_setflags(
      &setup.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // dup2 clears close-on-exec on the copies; every original is closed at exec.
  ::posix_spawn_file_actions_adddup2(&setup.actions_, in.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, err.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search_path = program.find('/') == std::string::npos;
  const int spawned = (search_path ? ::posix_spawnp : ::posix_spawn)(
      &pid, program.c_str(), &setup.actions_, &setup.attributes_, argv.data(), environ);
  if (spawned != 0) return failed("exec", spawned);

  auto native =
      std::make_unique<Native>(pid, std::move(in.write), std::move(out.read), std::move(err.read));
  for (int fd : {native->stdin_end.get(), native->stdout_end.get(), native->stderr_end.get()}) {
    if (const int code = set_non_blocking(fd); code != 0) return failed("fcntl", code);
  }
  return ChildProcess(std::move(native));
}

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
  return native_->pid;
}

IoOutcome ChildProcess::read(ChildStream stream, std::string& out) {
  const UniqueFd& fd = stream == ChildStream::Output ? native_->stdout_end : native_->stderr_end;
  return read_some(fd.get(), out);
}

IoOutcome ChildProcess::write(std::string_view bytes) {
  return write_some(native_->stdin_end.get(), bytes);
}

void ChildProcess::close_stdin() {
  native_->stdin_end.reset();
}

bool ChildProcess::stdin_open() const {
  return native_->stdin_end.is_open();
}

WaitOutcome ChildProcess::wait(StreamSet watched, WakeSignal* wake, Clock::time_point until) {
  pollfd fds[4];
  nfds_t count = 0;
  const auto watch = [&](bool wanted, int fd, short events) {
    if (!wanted || fd < 0) return -1;
    fds[count] = pollfd{fd, events, 0};
    return static_cast<int>(count++);
  };
  const int wake_at = watch(wake != nullptr, wake ? wake->native().read_end.get() : -1, POLLIN);
  const int err_at = watch(watched.error, native_->stderr_end.get(), POLLIN);
  const int out_at = watch(watched.output, native_->stdout_end.get(), POLLIN);
  const int in_at = watch(watched.input, native_->stdin_end.get(), POLLOUT);

  WaitOutcome outcome;
  const int ready = ::poll(fds, count, static_cast<int>(wait_milliseconds(until)));
  if (ready < 0) {
    if (errno != EINTR) outcome.error = errno;
    return outcome;
  }
  const auto has_news = [&](int at) {
    return ready > 0 && at >= 0 && (fds[at].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
  };
  if (has_news(wake_at)) {
    wake->native().consume();
    outcome.woken = true;
  }
  outcome.ready = {has_news(out_at), has_news(err_at), has_news(in_at)};
  return outcome;
}

const std::optional<ExitStatus>& ChildProcess::exit_status() const {
  return native_->status;
}

bool ChildProcess::has_ended() const {
  return native_->has_ended();
}

bool ChildProcess::Native::has_ended() const {
  if (status || pid <= 0) return true;
  siginfo_t info{};
  int got = 0;
  do {
    // WNOWAIT leaves the child to be reaped: until then its group id stays ours.
    got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  return got == 0 && info.si_pid == pid;
}

const std::optional<ExitStatus>& ChildProcess::Native::reap(bool wait) {
  if (status || pid <= 0) return status;
  if (!wait && !has_ended()) return status;
  // Whatever the child started and left behind goes with it.
  ::kill(-pid, SIGKILL);
  int wait_status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid, &wait_status, wait ? 0 : WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid) status = decode_wait_status(wait_status);
  return status;
}

const std::optional<ExitStatus>& ChildProcess::try_reap() {
  return native_->reap(false);
}

const std::optional<ExitStatus>& ChildProcess::reap_by(const Deadline& deadline) {
  // waitpid() has no time-out; poll it, briefly at first since a child that
  // has closed its pipes is usually gone a moment later.
  auto pause = std::chrono::milliseconds(1);
  while (!has_ended() && !deadline.passed()) {
    std::this_thread::sleep_for(
        std::min(pause, std::chrono::milliseconds(wait_milliseconds(deadline.when()))));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return try_reap();
}

ExitStatus ChildProcess::kill_and_reap() {
  return native_->kill_and_reap();
}

ExitStatus ChildProcess::Native::kill_and_reap() {
  if (!status && pid > 0) {
    // Only a child not yet reaped is signalled: its pid, and so its group's
    // id, cannot have been reused.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(true);
  }
  return status.value_or(ExitStatus::killed_by(SIGKILL));
}

}  // namespace pictor_kiln::detail
