#include "housekeeping.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#endif

#include <chrono>

namespace kiln::send {
namespace {

// Log lines that come one after another are written together, at most one
// write per this long.
constexpr auto kWriteGap = std::chrono::milliseconds(100);

#ifndef _WIN32
// The termination signals kiln-send was not started ignoring: under nohup,
// or in the background of a shell without job control, a hangup or a Ctrl-C
// is not meant for it, and stays ignored (the workers inherit that too).
sigset_t termination_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    const bool ignored =
        ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    if (!ignored) ::sigaddset(&set, signal_number);
  }
  return set;
}
// /proc/<pid>/stat, or "" once the process is gone. Read without streams:
// a process that ends between the open and the read fails the read (ESRCH),
// which a file stream would throw from its buffer.
std::string read_process_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

#endif

}  // namespace

void block_termination_signals() {
#ifndef _WIN32
  const sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

Housekeeping::Housekeeping(std::function<void()> tick,
                           std::optional<std::chrono::milliseconds> redraw,
                           std::function<void(int)> on_signal)
    : tick_(std::move(tick)), redraw_(redraw), on_signal_(std::move(on_signal)) {
#ifndef _WIN32
  const sigset_t set = termination_signals();
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigismember(&set, signal_number) == 1) {
      wake_signal_ = signal_number;
      break;
    }
  }
#endif
  ticker_ = std::thread([this] { keep_ticking(); });
  try {
    signal_watch_ = std::thread([this] { watch_signals(); });
  } catch (...) {
    // A thread refused: the first one must be joined before the error goes on.
    stop_threads();
    throw;
  }
}

Housekeeping::~Housekeeping() {
  stop_threads();
}

void Housekeeping::stop_threads() {
  {
    kiln::MutexLock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  ticker_.join();
  if (!signal_watch_.joinable()) return;
  signal_watch_stopping_ = true;
#ifndef _WIN32
  // Sent to the watching thread alone: a signal meant for the process stays
  // pending, blocked, as the header says.
  if (wake_signal_ != 0) ::pthread_kill(signal_watch_.native_handle(), wake_signal_);
#endif
  signal_watch_.join();
}

void Housekeeping::wake() {
  kiln::MutexLock lock(mutex_);
  if (woken_) return;
  woken_ = true;
  wake_.notify_one();
}

void Housekeeping::keep_ticking() {
  // The first progress line comes soon, so that even a short run shows one.
  Clock::time_point earliest = Clock::now() + kWriteGap;
  std::optional<Clock::time_point> redraw;
  if (redraw_) redraw = earliest;
  while (wait_for_tick(earliest, redraw)) {
    tick_();
    earliest = Clock::now() + kWriteGap;
    if (redraw_) redraw = Clock::now() + *redraw_;
  }
}

bool Housekeeping::wait_for_tick(Clock::time_point earliest,
                                 std::optional<Clock::time_point> redraw) {
  kiln::MutexLock lock(mutex_);
  if (redraw) {
    while (!stopping_ && !woken_ && Clock::now() < *redraw) {
      wake_.wait_until(lock.native(), *redraw);
    }
  } else {
    while (!stopping_ && !woken_) wake_.wait(lock.native());
  }
  // A burst of lines gathers for one write.
  while (!stopping_ && Clock::now() < earliest) wake_.wait_until(lock.native(), earliest);
  woken_ = false;
  return !stopping_;
}

void Housekeeping::watch_signals() {
#ifndef _WIN32
  if (wake_signal_ == 0) return;  // every one of them ignored: nothing to watch
  const sigset_t set = termination_signals();
  for (;;) {
    siginfo_t info{};
    const int got = ::sigwaitinfo(&set, &info);
    if (got <= 0) continue;  // interrupted
    // The destructor's wake-up: from this process, to this thread.
    if (signal_watch_stopping_ && info.si_pid == ::getpid()) return;
    on_signal_(got);
  }
#endif
  // On Windows, Ctrl-C ends kiln-send at once; closing its job object ends
  // the workers.
}

#ifdef _WIN32

void kill_child_process_groups() {}

#else

void kill_child_process_groups() {
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string text = read_process_stat(pid);
    // The name is in parentheses and may hold any byte: the fields after it
    // are state, parent and group.
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(text.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    // A child not yet reaped: its pid, and so its group's id, is still its own.
    if (parent == self && group == pid) ::kill(-pid, SIGKILL);
  }
  ::closedir(dir);
}

#endif

}  // namespace kiln::send
