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

namespace kiln_send {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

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

Housekeeping::Housekeeping(std::function<void()> tick, std::function<void(int)> on_signal)
    : tick_(std::move(tick)), on_signal_(std::move(on_signal)) {
  ticker_ = std::thread([this] { keep_ticking(); });
  try {
    signal_watch_ = std::thread([this] { watch_signals(); });
  } catch (...) {
    // A thread refused: the first one must be joined before the error goes on.
    stopping_ = true;
    ticker_.join();
    throw;
  }
}

Housekeeping::~Housekeeping() {
  stopping_ = true;
  ticker_.join();
  signal_watch_.join();
}

void Housekeeping::keep_ticking() {
  while (!stopping_) {
    std::this_thread::sleep_for(kTick);
    tick_();
  }
}

void Housekeeping::watch_signals() {
#ifndef _WIN32
  const sigset_t set = termination_signals();
  const timespec wait{0, std::chrono::nanoseconds(kTick).count()};
  while (!stopping_) {
    siginfo_t info{};
    const int got = ::sigtimedwait(&set, &info, &wait);
    if (got > 0) on_signal_(got);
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

}  // namespace kiln_send
