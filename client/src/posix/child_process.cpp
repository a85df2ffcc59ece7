// ChildProcess on POSIX: fork and exec into a process group of its own (on
// Linux with the parent-death signal, which posix_spawn cannot set),
// non-blocking close-on-exec pipes, poll() to wait, waitpid() to reap.
#include "child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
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

// The file to execute for `program`: as given when it names a path, else the
// first executable regular file of that name in PATH (as execvp looks), or
// the error the search ends with. Done before forking, where allocating is
// no longer safe.
Result<std::string, int> resolve_program(const std::string& program) {
  if (program.empty()) return Err{ENOENT};
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', at);
    std::string dir(dirs.substr(at, colon == std::string_view::npos ? colon : colon - at));
    // An empty entry is the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return Err{error};
}

// The pipe ends handed to the child must not be 0, 1 or 2 when the parent
// has those closed: dup2 onto its own number would keep close-on-exec set,
// and one could overwrite another before it is copied.
int move_above_standard_fds(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd = UniqueFd(moved);
  return 0;
}

[[noreturn]] void report_and_exit(int report, int code) {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only. Never returns; an
// error is written to `report` as errno, and the parent reads it.
[[noreturn]] void become_child(const char* file, char* const* argv, char* const* envp,
                               const int (&streams)[3], int report, pid_t parent) {
  const auto fail = [report](int code) { report_and_exit(report, code); };
  // Group 0: a new group, led by the child and named by its pid.
  if (::setpgid(0, 0) != 0) fail(errno);
#ifdef __linux__
  // The worker dies with the thread that started it, even when this process
  // is killed outright; if that happened already, there is no one to serve.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  for (int target = 0; target < 3; ++target) {
    // dup2 clears close-on-exec on the copies; every original is closed at exec.
    if (::dup2(streams[target], target) < 0) fail(errno);
  }
  // The child starts with every signal at its default (caught ones would
  // run this process's handlers until exec), and SIGPIPE and SIGXFSZ too
  // (which a parent ignores to see its own failed writes as errors), then
  // with no blocked signals, whatever this process has done with them.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (signal_number == SIGPIPE || signal_number == SIGXFSZ || current.sa_handler != SIG_IGN) {
      ::sigaction(signal_number, &default_action, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(file, argv, envp);
  report_and_exit(report, errno);
}

// Blocks every signal in this thread while it forks, so that the child runs
// none of this process's handlers before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// What the child reported before its exec: nothing (0) when the exec
// happened, since the report pipe closes with it.
int read_exec_report(int fd) {
  int code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof code ? code : 0;
}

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

  for (UniqueFd* fd : {&in.read, &out.write, &err.write}) {
    if (const int code = move_above_standard_fds(*fd); code != 0) return failed("fcntl", code);
  }
  auto report = make_pipe();
  if (!report) return failed("pipe", report.error());

  auto file = resolve_program(program);
  if (!file) return failed("exec", file.error());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int streams[3] = {in.read.get(), out.write.get(), err.write.get()};
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  {
    const AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      become_child(file.value().c_str(), argv.data(), environ, streams, report.value().write.get(),
                   parent);
    }
  }
  if (pid < 0) return failed("fork", errno);
  report.value().write.reset();
  if (const int code = read_exec_report(report.value().read.get()); code != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed("exec", code);
  }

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
    const long long left = wait_milliseconds(deadline.when());  // -1: no bound
    std::this_thread::sleep_for(left < 0 ? pause
                                         : std::min(pause, std::chrono::milliseconds(left)));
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
