/*
 * Makes each escape attempt that the key=value arguments name (tcp port, abstract socket name,
 * path to read, folder to write in, sibling pid, mapping size), then the attempts made on every
 * run (parent's environ, signalling the parent, fork, a temp file). Each attempt logs "probe
 * <attempt> allowed" or "probe <attempt> denied <errno name>" to standard error through outcome. A
 * final line gives the NoNewPrivs, Seccomp and capability fields of /proc/self/status. run_probe
 * is the only entry point; each helper makes one attempt and reports it.
 */
#include "fake_worker_probe.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace client_test {
namespace {

void log_line(const std::string& text) {
  const std::string line = "[pictor-kiln] " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// Logs the attempt's outcome: `ok` or the errno it failed with.
void outcome(std::string_view attempt, bool ok, int error) {
  std::string text = "probe " + std::string(attempt);
  if (ok) {
    text += " allowed";
  } else {
    text += " denied ";
    // Falls back to the errno number when strerrorname_np has no name for it.
    text += ::strerrorname_np(error) ? ::strerrorname_np(error) : std::to_string(error).c_str();
  }
  log_line(text);
}

void try_connect(std::string_view attempt, int family, const sockaddr* address, socklen_t size) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made counts as denied, with socket's errno.
  if (fd < 0) return outcome(attempt, false, errno);
  const bool ok = ::connect(fd, address, size) == 0;
  // errno is saved before close so that close cannot overwrite connect's error.
  const int error = errno;
  ::close(fd);
  outcome(attempt, ok, error);
}

// A file created is removed again unless `keep`.
void try_open(std::string_view attempt, const std::string& path, int flags, bool keep = false) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return outcome(attempt, false, errno);
  ::close(fd);
  // Only a file this call created is removed; a read-only open leaves nothing behind.
  if ((flags & O_CREAT) != 0 && !keep) ::unlink(path.c_str());
  outcome(attempt, true, 0);
}

void try_ptrace(pid_t pid) {
  if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) {
    return outcome("sibling-ptrace", false, errno);
  }
  int status = 0;
  ::waitpid(pid, &status, __WALL);
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  outcome("sibling-ptrace", true, 0);
}

void try_fork() {
  const pid_t child = ::fork();
  if (child < 0) return outcome("fork", false, errno);
  // The child leaves through _exit, so no exit handlers or stream flushes run twice.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  outcome("fork", true, 0);
}

void log_status() {
  std::ifstream in("/proc/self/status");
  if (!in) return log_line(std::string("probe status unreadable ") + ::strerrorname_np(errno));
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value starts after any spaces or tabs that follow the colon, and is empty if nothing
    // follows.
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  // A field missing from the file prints as empty, because operator[] inserts "".
  log_line("probe status NoNewPrivs=" + fields["NoNewPrivs"] + " Seccomp=" + fields["Seccomp"] +
           " CapEff=" + fields["CapEff"] + " CapBnd=" + fields["CapBnd"]);
}

}  // namespace

void run_probe(const std::vector<std::string_view>& arguments) {
  std::map<std::string, std::string, std::less<>> given;
  for (std::string_view argument : arguments) {
    const std::size_t equals = argument.find('=');
    // Arguments without '=' are skipped, and a repeated key keeps its last value.
    if (equals == std::string_view::npos) continue;
    given[std::string(argument.substr(0, equals))] = std::string(argument.substr(equals + 1));
  }
  if (given.count("tcp")) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(given["tcp"].c_str())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    try_connect("tcp", AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (given.count("abstract")) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& name = given["abstract"];
    // sun_path[0] stays zero from the value-initialisation, which makes the name abstract. The
    // length counts that zero byte and the name, with no terminator: "kiln" gives offset + 5.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    try_connect("abstract", AF_UNIX, reinterpret_cast<const sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  }
  if (given.count("read")) try_open("read", given["read"], O_RDONLY);
  if (given.count("write")) {
    try_open("write", given["write"] + "/probe-" + std::to_string(::getpid()),
             O_WRONLY | O_CREAT | O_EXCL);
  }
  if (given.count("sibling")) {
    const pid_t sibling = static_cast<pid_t>(std::atol(given["sibling"].c_str()));
    // Signal 0 checks only whether signalling is permitted. errno is read even on success, but
    // outcome ignores it then.
    outcome("sibling-signal", ::kill(sibling, 0) == 0, errno);
    try_ptrace(sibling);
  }
  if (given.count("alloc")) {
    const std::size_t size = std::strtoull(given["alloc"].c_str(), nullptr, 10);
    void* mapped =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping reports mmap's errno, e.g. from a memory limit on the worker.
    outcome("alloc", mapped != MAP_FAILED, errno);
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
  }
  // The parent-process attempts and fork are made on every probe run, whatever arguments were
  // given.
  try_open("parent-environ", "/proc/" + std::to_string(::getppid()) + "/environ", O_RDONLY);
  outcome("parent-signal", ::kill(::getppid(), 0) == 0, errno);
  try_fork();
  const char* tmp = std::getenv("TMPDIR");
  log_line("probe tmpdir " + std::string(tmp ? tmp : "/tmp"));
  // Left in a confined worker's own folder (set as TMPDIR), which must go
  // with it, full or not; removed from a shared one. The name is this
  // run's alone: a pid comes round again.
  const auto run = std::chrono::steady_clock::now().time_since_epoch().count();
  try_open("tmp-write",
           std::string(tmp ? tmp : "/tmp") + "/probe-" + std::to_string(::getpid()) + "-" +
               std::to_string(run),
           O_WRONLY | O_CREAT | O_EXCL, tmp != nullptr && std::string_view(tmp) != "/tmp");
  log_status();
}

}  // namespace client_test
