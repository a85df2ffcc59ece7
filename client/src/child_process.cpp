#include "child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

extern char** environ;

namespace pictor_kiln::detail {
namespace {

std::string os_message(int code) {
  return ::strerror(code);
}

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
    return Err{"cannot start " + program + ": " + step + ": " + os_message(code)};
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

  for (int fd : {in.write.get(), out.read.get(), err.read.get()}) {
    if (const int code = set_non_blocking(fd); code != 0) {
      ChildProcess doomed(pid, std::move(in.write), std::move(out.read), std::move(err.read));
      doomed.kill_and_reap();
      return failed("fcntl", code);
    }
  }
  return ChildProcess(pid, std::move(in.write), std::move(out.read), std::move(err.read));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (pid_ > 0 && !status_) kill_and_reap();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pid_ = -1;
}

bool ChildProcess::has_ended() const {
  if (status_ || pid_ <= 0) return true;
  siginfo_t info{};
  int got = 0;
  do {
    // WNOWAIT leaves the child to be reaped: until then its group id stays ours.
    got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  return got == 0 && info.si_pid == pid_;
}

const std::optional<ExitStatus>& ChildProcess::reap(bool wait) {
  if (status_ || pid_ <= 0) return status_;
  if (!wait && !has_ended()) return status_;
  // Whatever the child started and left behind goes with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) status_ = decode_wait_status(status);
  return status_;
}

const std::optional<ExitStatus>& ChildProcess::try_reap() {
  return reap(false);
}

const std::optional<ExitStatus>& ChildProcess::reap_by(const Deadline& deadline) {
  // waitpid() has no time-out; poll it, briefly at first since a child that
  // has closed its pipes is usually gone a moment later.
  auto pause = std::chrono::milliseconds(1);
  while (!has_ended() && !deadline.passed()) {
    std::this_thread::sleep_for(
        std::min(pause, std::chrono::milliseconds(deadline.poll_timeout())));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return try_reap();
}

ExitStatus ChildProcess::kill_and_reap() {
  if (!status_ && pid_ > 0) {
    // Only a child not yet reaped is signalled: its pid, and so its group's
    // id, cannot have been reused.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  return status_.value_or(ExitStatus::killed_by(SIGKILL));
}

}  // namespace pictor_kiln::detail
