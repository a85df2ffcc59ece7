// What a child started by launch() found at its start, one "name value" line
// each on standard output: whether it leads its group, its parent-death
// signal, its blocked and ignored signals (hex masks, as /proc shows them),
// its file-size limit, its open descriptors, and whether 0-2 are open and
// non-blocking. When its standard output is closed, the lines go to its
// standard error.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":\t";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "?";
}

}  // namespace

int main() {
  // Written whole at the end, so that a closed stdout is found before.
  std::string out;
  const auto put = [&out](const std::string& name, const std::string& value) {
    out += name + " " + value + "\n";
  };
  put("group_leader", ::getpgrp() == ::getpid() ? "yes" : "no");
  int death_signal = 0;
#ifdef __linux__
  ::prctl(PR_GET_PDEATHSIG, &death_signal);
#endif
  put("death_signal", std::to_string(death_signal));
  put("blocked", status_field("SigBlk"));
  put("ignored", status_field("SigIgn"));
  rlimit file_size{};
  ::getrlimit(RLIMIT_FSIZE, &file_size);
  put("file_size_limit",
      file_size.rlim_cur == RLIM_INFINITY ? "none" : std::to_string(file_size.rlim_cur));
  std::string descriptors;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == ::dirfd(fds)) continue;
      descriptors += (descriptors.empty() ? "" : ",") + name;
    }
    ::closedir(fds);
  }
  put("descriptors", descriptors);
  for (int fd = 0; fd < 3; ++fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    put("fd" + std::to_string(fd), flags < 0                   ? "closed"
                                   : (flags & O_NONBLOCK) != 0 ? "non-blocking"
                                                               : "blocking");
  }
  const int to = ::fcntl(STDOUT_FILENO, F_GETFL) >= 0 ? STDOUT_FILENO : STDERR_FILENO;
  (void)!::write(to, out.data(), out.size());
  return 0;
}
