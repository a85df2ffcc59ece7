// ChildProcess on POSIX: started by launch() into a process group of its own
// (on Linux with the parent-death signal), non-blocking close-on-exec pipes,
// poll() to wait, waitpid() to reap.
#include "child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "launch/launch.hpp"
#include "launch/unique_fd.hpp"
#include "os_error.hpp"
#include "posix/child_process_native.hpp"
#include "posix/pipe_io.hpp"
#include "posix/wake_signal_native.hpp"

namespace pictor_kiln::detail {

namespace {

// Returns 0 on success or the errno of whichever fcntl call failed; the descriptor's existing
// flags are read first and kept.
int set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

// waitpid is only called here without WUNTRACED, so a status that is not a signal death is read as
// a normal exit code.
ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

}  // namespace

Result<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const Confinement& confinement) {
  const auto failed = [&](const char* step, int code) {
    return Err{"cannot start " + program + ": " + step + ": " + os_error_text(code)};
  };
  LaunchRequest request;
  request.program = program;
  request.arguments = arguments;
  request.confinement = confinement;
  auto launched = launch(request);
  // A launch failure that carries its own reason is reported as that text; otherwise the failed
  // step and its errno are formatted by `failed`.
  if (!launched && !launched.error().reason.empty()) {
    return Err{"cannot start " + program + ": " + launched.error().reason};
  }
  if (!launched) return failed(launched.error().step, launched.error().code);
  auto& ends = launched.value().ends;
  // The ends go to the constructor in the order stdin, stdout, stderr, so ends[0] must be the
  // child's input and ends[1] its output.
  auto native = std::make_unique<Native>(launched.value().pid, std::move(ends[0]),
                                         std::move(ends[1]), std::move(ends[2]));
  native->private_tmp = std::move(launched.value().private_tmp);
  for (int fd : {native->stdin_end.get(), native->stdout_end.get(), native->stderr_end.get()}) {
    // Returning here destroys `native`, whose destructor kills and reaps the child just started,
    // so a failed fcntl leaves no running process behind.
    if (const int code = set_non_blocking(fd); code != 0) return failed("fcntl", code);
  }
  return ChildProcess(std::move(native), std::move(launched.value().confinement_skipped));
}

// The resident page count times the page size: 2500 resident pages of 4096 bytes give 10,240,000.
// Null when the file cannot be opened, read or parsed, and always null off Linux.
std::optional<std::uint64_t> ChildProcess::resident_bytes() const {
#ifdef __linux__
  // statm: the sizes in pages, the total first and the resident one second.
  const std::string path = "/proc/" + std::to_string(native_->pid) + "/statm";
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  char text[128];
  // One byte is kept back for the terminator that sscanf needs.
  const ssize_t got = ::read(file.get(), text, sizeof(text) - 1);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  unsigned long long total_pages = 0;
  unsigned long long resident_pages = 0;
  if (std::sscanf(text, "%llu %llu", &total_pages, &resident_pages) != 2) return std::nullopt;
  return static_cast<std::uint64_t>(resident_pages) *
         static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#else
  return std::nullopt;
#endif
}

// Appends at most kReadChunk bytes per call to `out`, through the scratch buffer that every read
// of this child shares.
IoOutcome ChildProcess::read(ChildStream stream, std::string& out) {
  const UniqueFd& fd = stream == ChildStream::Output ? native_->stdout_end : native_->stderr_end;
  return read_some(fd.get(), native_->read_scratch.get(), Native::kReadChunk, out);
}

IoOutcome ChildProcess::write(std::string_view bytes) {
  return write_some(native_->stdin_end.get(), bytes);
}

ChildProcess::PipeEnds ChildProcess::pipe_ends() const {
  return {native_->stdin_end.get(), native_->stdout_end.get(), native_->stderr_end.get()};
}

void ChildProcess::close_stdin() {
  native_->stdin_end.reset();
}

// Only wanted, open descriptors get a pollfd, at most four; an unwatched one keeps index -1, which
// has_news treats as no news.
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
  // An interrupted poll returns an outcome with no error, nothing ready and no wake, for the
  // caller to treat as a spurious return.
  if (ready < 0) {
    if (errno != EINTR) outcome.error = errno;
    return outcome;
  }
  // Hang-up and error count as news, so the caller's next read or write sees the end of the pipe
  // or its error.
  const auto has_news = [&](int at) {
    return ready > 0 && at >= 0 && (fds[at].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) != 0;
  };
  if (has_news(wake_at)) {
    // The wake is drained so the next poll does not return at once for the same wake.
    wake->native().consume();
    outcome.woken = true;
  }
  outcome.ready = {has_news(out_at), has_news(err_at), has_news(in_at)};
  return outcome;
}

void keep_pipe_signal_off_this_thread() {
  block_sigpipe_on_this_thread();
}

// True once a status is stored or there is no pid; otherwise asks, without waiting, whether the
// child has exited.
bool ChildProcess::Native::has_ended() const {
  if (status || pid <= 0) return true;
  siginfo_t info{};
  int got = 0;
  do {
    // WNOWAIT leaves the child to be reaped: until then its group id stays ours.
    got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG and no exited child, waitid leaves si_pid at the zero it was set to, so only a
  // real exit matches.
  return got == 0 && info.si_pid == pid;
}

// Without `wait`, a running child leaves the status empty; once a status is stored, later calls
// return it unchanged.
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
  // A waitpid that fails for another reason leaves the status empty, and the caller sees the child
  // as not yet reaped.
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
  // The pause doubles from 1 ms to a cap of 20 ms (1, 2, 4, 8, 16, 20, 20…), each sleep also cut
  // to the time left, before a last non-blocking reap.
  while (!has_ended() && !deadline.passed()) {
    const long long left = wait_milliseconds(deadline.when());  // -1: no bound
    std::this_thread::sleep_for(left < 0 ? pause
                                         : std::min(pause, std::chrono::milliseconds(left)));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return try_reap();
}

ExitStatus ChildProcess::Native::kill_and_reap() {
  if (!status && pid > 0) {
    // Only a child not yet reaped is signalled: its pid, and so its group's
    // id, cannot have been reused.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(true);
  }
  // When waitpid gave no status, the child is reported as killed by SIGKILL, the signal just sent.
  return status.value_or(ExitStatus::killed_by(SIGKILL));
}

}  // namespace pictor_kiln::detail
