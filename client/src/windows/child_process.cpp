// ChildProcess on Windows: CreateProcessW into a job object of its own, named
// pipes whose ends on this side are overlapped, WaitForMultipleObjects to
// wait, the process handle to reap.
#include "child_process.hpp"

#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "command_line.hpp"
#include "os_error.hpp"
#include "windows/overlapped_pipe.hpp"
#include "windows/wake_signal_native.hpp"

namespace pictor_kiln::detail {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

// While this library starts a child, the child's ends of its pipes are
// inheritable. The handle list below keeps each child to its own three; the
// lock keeps two of this library's starts apart where a system ignores the
// list.
std::mutex spawn_mutex;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

Result<std::wstring, std::string> to_wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return Err{std::string("the command line is not valid UTF-8")};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), length);
  return wide;
}

// One pipe: this side's end (overlapped, not inheritable) and the child's end
// (plain, inheritable).
struct PipePair {
  Handle ours;
  Handle theirs;
};

Result<PipePair, DWORD> make_pipe(bool child_reads) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\pictor-kiln-client-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  // The first instance only: a pipe of that name made by anyone else fails
  // this call instead of being used. Local clients only.
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  PipePair pair;
  pair.ours = Handle(::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (!pair.ours) return Err{::GetLastError()};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The rights an anonymous pipe's ends have, so that the child sees what it
  // would see there.
  const DWORD rights =
      child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  pair.theirs = Handle(::CreateFileW(name.c_str(), rights, 0, &inherit, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pair.theirs) return Err{::GetLastError()};
  return pair;
}

// The list that limits what a child inherits to its three pipe ends.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::array<HANDLE, 3> handles) : handles_(handles) {}
  ~InheritedHandles() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // False with the system's error in GetLastError().
  bool prepare() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    ready_ = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles_.data(), sizeof(HANDLE) * handles_.size(), nullptr,
                                       nullptr) != FALSE;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::array<HANDLE, 3> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

}  // namespace

class ChildProcess::Native {
 public:
  Native(Handle process_handle, Handle job_handle, DWORD id, std::array<PipePair, 3>& pipes)
      : process(std::move(process_handle)),
        job(std::move(job_handle)),
        pid(id),
        stdin_end(pipes[0].ours.release()),
        stdout_end(pipes[1].ours.release()),
        stderr_end(pipes[2].ours.release()) {}
  ~Native() {
    if (!status) kill_and_reap();
    // The child is gone with its job: what was in flight ends at once.
    for (OverlappedPipe* pipe : {&stdin_end, &stdout_end, &stderr_end}) pipe->close();
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  bool has_ended() const {
    return status || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
  }
  const std::optional<ExitStatus>& reap(DWORD wait_ms);
  ExitStatus kill_and_reap();

  Handle process;
  Handle job;
  const DWORD pid;
  OverlappedPipe stdin_end;
  OverlappedPipe stdout_end;
  OverlappedPipe stderr_end;
  std::optional<ExitStatus> status;
  bool terminated = false;  // this side ended it
};

Result<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                      const std::vector<std::string>& arguments) {
  const auto failed = [&](const char* step, DWORD code) {
    return Err{"cannot start " + program + ": " + step + ": " +
               os_error_text(static_cast<int>(code))};
  };
  auto line = windows_command_line(program, arguments);
  if (!line) return Err{"cannot start " + program + ": " + line.error()};
  auto wide_line = to_wide(line.value());
  if (!wide_line) return Err{"cannot start " + program + ": " + wide_line.error()};

  // Everything the child starts stays in its job, and the job ends with its
  // last handle: should this process die, its workers die with it.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return failed("CreateJobObjectW", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return failed("SetInformationJobObject", ::GetLastError());
  }

  std::lock_guard lock(spawn_mutex);
  std::array<PipePair, 3> pipes;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    auto made = make_pipe(i == 0);
    if (!made) return failed("CreateNamedPipeW", made.error());
    pipes[i] = std::move(made.value());
  }
  InheritedHandles inherited({pipes[0].theirs.get(), pipes[1].theirs.get(), pipes[2].theirs.get()});
  if (!inherited.prepare()) return failed("UpdateProcThreadAttribute", ::GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = pipes[0].theirs.get();
  startup.StartupInfo.hStdOutput = pipes[1].theirs.get();
  startup.StartupInfo.hStdError = pipes[2].theirs.get();
  startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION started{};
  // Suspended until it is in its job, so that nothing it starts escapes.
  if (!::CreateProcessW(nullptr, wide_line.value().data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup.StartupInfo, &started)) {
    return failed("CreateProcessW", ::GetLastError());
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.get(), static_cast<UINT>(ExitStatus::kTerminatedExitCode));
    ::WaitForSingleObject(process.get(), INFINITE);
    return failed("AssignProcessToJobObject", error);
  }
  auto native =
      std::make_unique<Native>(std::move(process), std::move(job), started.dwProcessId, pipes);
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    return failed("ResumeThread", ::GetLastError());
  }
  native->stdout_end.start_reading();
  native->stderr_end.start_reading();
  return ChildProcess(std::move(native));
}

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
  return static_cast<pid_t>(native_->pid);
}

IoOutcome ChildProcess::read(ChildStream stream, std::string& out) {
  return (stream == ChildStream::Output ? native_->stdout_end : native_->stderr_end).take(out);
}

IoOutcome ChildProcess::write(std::string_view bytes) {
  return native_->stdin_end.put(bytes);
}

void ChildProcess::close_stdin() {
  native_->stdin_end.close();
}

bool ChildProcess::stdin_open() const {
  return native_->stdin_end.is_open();
}

WaitOutcome ChildProcess::wait(StreamSet watched, WakeSignal* wake, Clock::time_point until) {
  WaitOutcome outcome;
  struct Watched {
    OverlappedPipe* pipe;
    bool* ready;
  };
  const std::array<Watched, 3> streams{{
      {watched.output ? &native_->stdout_end : nullptr, &outcome.ready.output},
      {watched.error ? &native_->stderr_end : nullptr, &outcome.ready.error},
      {watched.input ? &native_->stdin_end : nullptr, &outcome.ready.input},
  }};
  std::array<HANDLE, 4> handles{};
  DWORD count = 0;
  bool any_ready = false;
  for (const Watched& stream : streams) {
    if (stream.pipe == nullptr || !stream.pipe->is_open()) continue;
    if (stream.pipe->ready_now()) {
      *stream.ready = any_ready = true;
    } else {
      handles[count++] = stream.pipe->event();
    }
  }
  if (any_ready) return outcome;
  if (wake != nullptr) handles[count++] = wake->native().event;

  const long long ms = wait_milliseconds(until);
  if (count == 0) {
    // Nothing to wait on but the time, as poll() with no descriptors does.
    ::Sleep(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return outcome;
  }
  const DWORD got = ::WaitForMultipleObjects(count, handles.data(), FALSE,
                                             ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  if (got == WAIT_FAILED) {
    outcome.error = static_cast<int>(::GetLastError());
    return outcome;
  }
  if (got == WAIT_TIMEOUT) return outcome;
  // The first signalled handle woke this wait; the others may be set too.
  for (const Watched& stream : streams) {
    if (stream.pipe == nullptr || !stream.pipe->is_open() || !stream.pipe->in_flight()) continue;
    *stream.ready = ::WaitForSingleObject(stream.pipe->event(), 0) == WAIT_OBJECT_0;
  }
  // The wake event resets as a wait takes it: the one that woke this wait, or
  // this look.
  if (wake != nullptr) {
    outcome.woken = got == WAIT_OBJECT_0 + count - 1 ||
                    ::WaitForSingleObject(wake->native().event, 0) == WAIT_OBJECT_0;
  }
  return outcome;
}

const std::optional<ExitStatus>& ChildProcess::exit_status() const {
  return native_->status;
}

bool ChildProcess::has_ended() const {
  return native_->has_ended();
}

const std::optional<ExitStatus>& ChildProcess::Native::reap(DWORD wait_ms) {
  if (status) return status;
  if (::WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) return status;
  // Whatever the child started and left behind goes with it.
  ::TerminateJobObject(job.get(), static_cast<UINT>(ExitStatus::kTerminatedExitCode));
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  const int value = static_cast<int>(code);
  status = terminated && value == ExitStatus::kTerminatedExitCode ? ExitStatus::terminated()
                                                                  : ExitStatus::exited(value);
  return status;
}

const std::optional<ExitStatus>& ChildProcess::try_reap() {
  return native_->reap(0);
}

const std::optional<ExitStatus>& ChildProcess::reap_by(const Deadline& deadline) {
  const long long ms = wait_milliseconds(deadline.when());
  return native_->reap(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
}

ExitStatus ChildProcess::kill_and_reap() {
  return native_->kill_and_reap();
}

ExitStatus ChildProcess::Native::kill_and_reap() {
  if (!status) {
    terminated = ::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
    if (!::TerminateJobObject(job.get(), static_cast<UINT>(ExitStatus::kTerminatedExitCode))) {
      ::TerminateProcess(process.get(), static_cast<UINT>(ExitStatus::kTerminatedExitCode));
    }
    reap(INFINITE);
  }
  return status.value_or(ExitStatus::terminated());
}

}  // namespace pictor_kiln::detail
