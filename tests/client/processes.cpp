/*
 * Answers questions about processes and threads by asking the operating system directly: on
 * Windows through process handles and Toolhelp snapshots, on POSIX through /proc and signals.
 * running, no_such_process, children and count_threads each read the present state once.
 * gone_within, no_trace_within and remaining_children repeat one of those checks every 10 ms
 * through within() until it holds or the span runs out. kill_from_outside ends a child and waits
 * for its end without reaping it, so the code under test still finds it to reap. thread_count
 * creates one throwaway thread before its first count, so a sanitizer's helper thread is already
 * counted.
 */
#include "processes.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "exit_statuses.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#endif

#include <thread>

namespace client_test {

#ifdef _WIN32

namespace {

// A handle that closes itself.
struct Handle {
  // Takes the handle as given. Both null (a failed OpenProcess) and INVALID_HANDLE_VALUE (a failed
  // CreateToolhelp32Snapshot) count as no handle, for the destructor and for operator bool alike.
  explicit Handle(HANDLE h) : handle(h) {}
  // Copying is deleted, so each handle is closed exactly once.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  explicit operator bool() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  HANDLE handle;
};

Handle open_process(pid_t pid, DWORD access) {
  return Handle(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

}  // namespace

bool running(pid_t pid) {
  // A process that cannot be opened is gone (or never was).
  const Handle process = open_process(pid, SYNCHRONIZE);
  // A zero timeout only polls: WAIT_TIMEOUT means the process object is not yet signalled. An
  // ended process that a handle still keeps can be opened but is signalled, so it counts as not
  // running.
  return process && ::WaitForSingleObject(process.handle, 0) == WAIT_TIMEOUT;
}

namespace {

bool no_such_process(pid_t pid) {
  // Any failure to open, even with the least access there is, counts as no process object at all,
  // ended or not.
  return !open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
}

}  // namespace

bool kill_from_outside(pid_t pid) {
  const Handle process = open_process(pid, PROCESS_TERMINATE | SYNCHRONIZE);
  // Short-circuiting skips the wait when opening or termination failed. The infinite wait returns
  // only once the process has ended.
  return process && ::TerminateProcess(process.handle, kSuddenDeathExitCode) &&
         ::WaitForSingleObject(process.handle, INFINITE) == WAIT_OBJECT_0;
}

std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // dwSize must be set before Process32FirstW. A failed snapshot or first entry yields an empty
  // list.
  entry.dwSize = sizeof entry;
  if (!snapshot || !::Process32FirstW(snapshot.handle, &entry)) return found;
  do {
    // The snapshot lists every process on the system. Only those whose recorded parent id is this
    // process are kept.
    if (entry.th32ParentProcessID == ::GetCurrentProcessId()) {
      found.push_back(static_cast<pid_t>(entry.th32ProcessID));
    }
  } while (::Process32NextW(snapshot.handle, &entry));
  return found;
}

std::size_t count_threads() {
  std::size_t count = 0;
  const Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  if (!snapshot || !::Thread32First(snapshot.handle, &entry)) return count;
  do {
    // The comparison adds 0 or 1, so only threads owned by this process are counted out of the
    // system-wide snapshot.
    count += entry.th32OwnerProcessID == ::GetCurrentProcessId();
  } while (::Thread32Next(snapshot.handle, &entry));
  return count;
}

#else

namespace {

// The fields of /proc/<pid>/stat after the name, or "" once the process is
// gone. The name is in parentheses and may hold any byte. Read without
// streams: a process reaped between the open and the read fails the read
// (ESRCH), which a file stream would throw from its buffer.
std::string stat_after_name(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[512];
  ssize_t got = 0;
  // Reads to end of file and retries on EINTR. After the loop, got is 0 on success or negative on
  // a real error, such as ESRCH for a process reaped meanwhile.
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The last ')' is used because the name may itself hold ')'. For example, "12 (a) b) S 1 ..."
  // gives "S 1 ..."; substr skips the ')' and the space after it.
  const auto after_name = text.rfind(')');
  return got < 0 || after_name == std::string::npos ? "" : text.substr(after_name + 2);
}

}  // namespace

bool running(pid_t pid) {
  const std::string fields = stat_after_name(pid);
  // The first field after the name is the state letter. 'Z' is a zombie, ended but not reaped, so
  // it counts as not running.
  return !fields.empty() && fields[0] != 'Z';
}

namespace {

bool no_such_process(pid_t pid) {
  // Signal 0 only checks that the process exists. A zombie still exists and EPERM is not ESRCH, so
  // only a fully vanished id returns true.
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

}  // namespace

bool kill_from_outside(pid_t pid) {
  siginfo_t info{};
  // waitid blocks until the child has exited. WNOWAIT leaves it waitable, so its exit status stays
  // for its real parent code to reap.
  return ::kill(pid, SIGKILL) == 0 &&
         ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    // Non-numeric entries such as "self" give 0 from atoi and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::istringstream fields(stat_after_name(pid));
    std::string state;
    pid_t its_parent = 0;
    // State comes first, then the parent id. For a process gone before the read the text is empty,
    // extraction fails, and its_parent stays 0.
    fields >> state >> its_parent;
    if (its_parent == parent) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

std::vector<pid_t> children() {
  return children_of(::getpid());
}

std::size_t count_threads() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

#endif

std::size_t thread_count() {
  // A sanitizer's helper thread starts with the first thread the process
  // creates, so one is created and ended first.
  static const bool helpers_started = [] {
    // The static's one-time initialization makes this happen on the first call only.
    std::thread([] {}).join();
    return true;
  }();
  (void)helpers_started;
  return count_threads();
}

namespace {

// The check runs first, so even a zero span gets one try. It then retries every 10 ms and gives up
// only after the clock has passed `until` with `holds` still false.
bool within(std::chrono::milliseconds span, auto holds) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool gone_within(pid_t pid, std::chrono::milliseconds span) {
  return within(span, [pid] { return !running(pid); });
}

bool no_trace_within(pid_t pid, std::chrono::milliseconds span) {
  return within(span, [pid] { return no_such_process(pid); });
}

std::vector<pid_t> remaining_children(std::chrono::milliseconds patience) {
  std::vector<pid_t> left;
  // within()'s result is not needed: `left` keeps the last list seen, which is empty if every
  // child went in time.
  within(patience, [&left] {
    left = children();
    return left.empty();
  });
  return left;
}

}  // namespace client_test
