// A stand-in worker for the client's tests: it speaks the worker's protocol
// on its standard streams, or misbehaves in one chosen way. The mode comes
// from argv[1], or from KILN_FAKE_MODE when a tool starts it without
// arguments.
//
//   serve            like the worker: constructor line, one fixed reply per
//                    request, destructor line and the end-of-input report
//   flood            as serve, with 1 MiB of log lines before each reply
//   flood-no-newline as serve, but all it logs, from a thread of its own, is
//                    kFloodRuns runs of 64 MiB of "x" with no line feed, then
//                    a line feed and kFloodDoneLine; at end of input it waits
//                    for the flood to end. Its own memory stays small.
//   silent           constructor line, then never reads nor answers
//   die-mid-request  constructor line, then kills itself once a request begins
//   no-greeting      logs an error and exits with status 1 before any output
//   bad-greeting     writes a wrong first line, then waits
//   huge-header      answers with a header announcing 2^40 bytes
//   exit-zero        as serve, but exits with status 0 at end of input
//   echo             as serve, but each reply is a Notice carrying the request
//                    body, and a request whose body contains one of these
//                    words makes the worker misbehave:
//                      die     it kills itself
//                      hang    it never answers (nor reads on)
//                      garble  it answers with bytes that are no reply
//                      slow    it waits 100 ms before answering
//                      long    it logs one line of about 1 MiB before
//                              answering (see fake_worker_logs.hpp)
//                      last-word  it writes the end-of-input report, then
//                              kills itself
//                      pid     its reply carries " pid <its pid>" after the body
//                      grow    it touches 64 MiB more (kGrowBytes), kept for
//                              its life, before answering
//   die-every-N      as echo, but it kills itself on reading its Nth request
//                    (N from 1 to 1000), before answering it
//   spawn-child      as echo, after starting a child that holds the worker's
//                    pipes and sleeps; its pid is logged as "child <pid>"
//   exit-at-start    exits with status 3 before any output
//   sleep            sleeps for 30 s without a word, then exits with status 0
//   probe            (Linux) tries each way out of a confined worker named by
//                    its further arguments, logs the outcomes, then serves as
//                    echo (see fake_worker_probe.hpp)
//
// "Kills itself" is SIGKILL on POSIX; on Windows, where no signal ends a
// process, it is TerminateProcess with kSuddenDeathExitCode.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vector>

#include "exit_statuses.hpp"
#include "fake_worker_logs.hpp"
#ifdef __linux__
#include "fake_worker_probe.hpp"
#endif
#include "pictor_kiln/protocol/packet.hpp"

namespace {

#ifdef _WIN32
// The C runtime's names, which take an unsigned count.
int write_some(int fd, const char* bytes, std::size_t size) {
  return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 20)));
}
int read_some(int fd, char* bytes, std::size_t size) {
  return ::_read(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 20)));
}
#else
ssize_t write_some(int fd, const char* bytes, std::size_t size) {
  return ::write(fd, bytes, size);
}
ssize_t read_some(int fd, char* bytes, std::size_t size) {
  return ::read(fd, bytes, size);
}
#endif

[[noreturn]] void die() {
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), client_test::kSuddenDeathExitCode);
#else
  ::raise(SIGKILL);
#endif
  std::_Exit(client_test::kSuddenDeathExitCode);  // not reached
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void put(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write_some(fd, bytes.data(), bytes.size());
    if (n <= 0) std::_Exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log(std::string_view text) {
  put(2, "[pictor-kiln] " + std::string(text) + "\n");
}

// Reads exactly `size` bytes; false at end of input.
bool get(std::string& out, std::size_t size) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const auto n = read_some(0, out.data() + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string header(std::uint64_t size) {
  const kiln::PacketHeader bytes = kiln::encode_packet_header(size);
  return std::string(bytes.begin(), bytes.end());
}

const std::string kConstructorLine = std::string(kiln::kConstructorLine) + "\n";

// Writes the flood of flood-no-newline, from a buffer much smaller than a run.
void flood_without_newlines() {
  const std::string block(std::size_t{1} << 20, 'x');
  for (int run = 0; run < client_test::kFloodRuns; ++run) {
    for (std::size_t written = 0; written < client_test::kFloodRunBytes; written += block.size()) {
      put(2, block);
    }
  }
  put(2, "\n" + std::string(client_test::kFloodDoneLine) + "\n");
}

long own_pid() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// Resident memory for "grow": each page written, so that it counts.
void grow() {
  static std::vector<std::unique_ptr<char[]>> kept;
  kept.push_back(std::make_unique<char[]>(client_test::kGrowBytes));
  std::memset(kept.back().get(), 1, client_test::kGrowBytes);
}

// N of "die-every-N", or 0 for any other mode.
int die_every(std::string_view mode) {
  constexpr std::string_view kPrefix = "die-every-";
  if (!mode.starts_with(kPrefix)) return 0;
  const int n = std::atoi(std::string(mode.substr(kPrefix.size())).c_str());
  return n >= 1 && n <= 1000 ? n : 0;
}

int serve(std::string_view mode) {
  put(1, kConstructorLine);
  // Nothing else may log meanwhile: a line feed would end the flood's line.
  const bool flooding = mode == "flood-no-newline";
  std::thread flood;
  if (flooding) flood = std::thread(flood_without_newlines);
  const int requests_to_die_on = die_every(mode);
  const bool echo = mode == "echo" || requests_to_die_on > 0;
  int requests = 0;
  for (;;) {
    if (!flooding) log("Waiting for a request....");
    std::string head;
    std::string body;
    if (!get(head, kiln::kPacketHeaderSize)) break;
    const std::uint64_t size = kiln::decode_packet_header(head.data());
    if (!get(body, size)) break;
    if (!flooding) log("Handling request of " + std::to_string(size) + " bytes");
    if (++requests == requests_to_die_on) die();
    if (mode == "flood") {
      const std::string line(1023, 'x');
      for (int i = 0; i < 1024; ++i) put(2, line + "\n");
    }
    if (echo) {
      if (body.find("die") != std::string::npos) die();
      if (body.find("last-word") != std::string::npos) {
        put(2, std::string(kiln::kEndOfInputLine) + "\n");
        die();
      }
      if (body.find("hang") != std::string::npos) sleep_forever();
      if (body.find("long") != std::string::npos) {
        std::string line(client_test::kLongLinePrefix);
        for (std::size_t i = 0; i < client_test::kLongLineRepeats; ++i) {
          line += client_test::kLongLineUnit;
        }
        put(2, line + "\n");
      }
      if (body.find("garble") != std::string::npos) {
        put(1, "garbage!garbage!garbage!");
        continue;
      }
      if (body.find("slow") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (body.find("grow") != std::string::npos) grow();
      if (body.find("pid") != std::string::npos) body += " pid " + std::to_string(own_pid());
      // Response { notice: Notice { payload: body } }, for bodies under 126 bytes.
      const std::string notice = "\x0A" + std::string(1, static_cast<char>(body.size())) + body;
      const std::string reply = "\x12" + std::string(1, static_cast<char>(notice.size())) + notice;
      put(1, header(reply.size()) + reply);
      continue;
    }
    if (mode == "huge-header") {
      put(1, header(std::uint64_t{1} << 40));
      continue;
    }
    put(1, std::string(kiln::kFixedReply));
  }
  if (flood.joinable()) flood.join();
  put(1, std::string(kiln::kDestructorLine) + "\n");
  put(2, std::string(kiln::kEndOfInputLine) + "\n");
  return mode == "exit-zero" ? 0 : 1;
}

// Starts a copy of this program in mode "sleep" that shares this process's
// standard streams; returns its pid.
long spawn_sleeping_child() {
#ifdef _WIN32
  std::wstring program(MAX_PATH, L'\0');
  program.resize(::GetModuleFileNameW(nullptr, program.data(), MAX_PATH));
  std::wstring command_line = L"\"" + program + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &started)) {
    log("CreateProcessW failed with error " + std::to_string(::GetLastError()));
    std::_Exit(4);
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return static_cast<long>(started.dwProcessId);
#else
  const pid_t child = ::fork();
  if (child == 0) {
    ::sleep(30);
    std::_Exit(0);
  }
  return static_cast<long>(child);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Packets are bytes, and the log lines end in a bare LF as the worker's do.
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
#endif
  const char* from_env = std::getenv("KILN_FAKE_MODE");
  const std::string_view mode = argc > 1 ? argv[1] : (from_env ? from_env : "serve");
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "silent") {
    put(1, kConstructorLine);
    log("Waiting for a request....");
    sleep_forever();
  }
  if (mode == "die-mid-request") {
    put(1, kConstructorLine);
    log("Waiting for a request....");
    std::string first;
    if (get(first, 1)) {
      log("about to die");
      die();
    }
    return 1;
  }
  if (mode == "no-greeting") {
    log("Started....");
    put(2, "Error: IO(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })\n");
    return 1;
  }
  if (mode == "exit-at-start") return 3;
  if (mode == "spawn-child") {
    log("child " + std::to_string(spawn_sleeping_child()));
    return serve("echo");
  }
#ifdef __linux__
  if (mode == "probe") {
    client_test::run_probe(std::vector<std::string_view>(argv + 2, argv + argc));
    return serve("echo");
  }
#endif
  if (mode == "bad-greeting") {
    put(1, "hello\n");
    sleep_forever();
  }
  return serve(mode);
}
