// launch() on Windows: CreateProcessW with exactly the child's standard
// handles to inherit, named pipes (a name of this process's own, local
// clients only) whose ends on this side may be overlapped, and a job object
// the child is put in before it runs.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "launch/command_line.hpp"
#include "launch/launch.hpp"
#include "launch/skipped_layers.hpp"
#include "pictor_kiln/worker_error.hpp"

namespace pictor_kiln::detail {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

// While a child is started, its ends of its pipes are inheritable. The handle
// list below keeps each child to its own; the lock keeps two starts of this
// process apart where a system ignores the list.
std::mutex start_mutex;

Err<LaunchFailure> failed(const char* step, DWORD code) {
  return Err{LaunchFailure{step, static_cast<int>(code), {}}};
}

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

// One pipe: this side's end (not inheritable) and the child's end (plain,
// inheritable).
struct PipePair {
  UniqueHandle ours;
  UniqueHandle theirs;
};

Result<PipePair, DWORD> make_pipe(bool child_reads, bool overlapped) {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\pictor-kiln-client-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  // The first instance only: a pipe of that name made by anyone else fails
  // this call instead of being used. Local clients only.
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  PipePair pair;
  pair.ours = UniqueHandle(::CreateNamedPipeW(
      name.c_str(),
      direction | FILE_FLAG_FIRST_PIPE_INSTANCE | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (!pair.ours.is_open()) return Err{::GetLastError()};
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The rights an anonymous pipe's ends have, so that the child sees what it
  // would see there.
  const DWORD rights =
      child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  pair.theirs = UniqueHandle(::CreateFileW(name.c_str(), rights, 0, &inherit, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pair.theirs.is_open()) return Err{::GetLastError()};
  return pair;
}

// The list that limits what a child inherits to its standard handles.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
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
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

// What Windows cannot give a confined child: its layers are Linux's, and no
// job limit stands for descriptors or file sizes. Refused unless in best
// effort, which starts the child with the job's limits alone.
std::string unavailable_on_windows(const Confinement& confinement) {
  if (confinement.mode == Confinement::Mode::BestEffort) return {};
  if (confinement.mode == Confinement::Mode::Strict) {
    return "network and filesystem confinement are not available on Windows";
  }
  if (confinement.max_open_files != 0) return "max_open_files is not available on Windows";
  if (confinement.max_file_size != 0) return "max_file_size is not available on Windows";
  return {};
}

// Best effort: what the child goes without. Its first log line names them,
// as on Linux.
std::vector<SkippedLayer> skipped_on_windows(const Confinement& confinement) {
  if (confinement.mode != Confinement::Mode::BestEffort) return {};
  constexpr const char* kWhy = "not available on Windows";
  std::vector<SkippedLayer> skipped;
  for (const char* layer : {kNetworkNamespaceLayer, kLandlockLayer, kLandlockScopingLayer,
                            kCapabilitiesLayer, kSystemCallFilterLayer}) {
    skipped.push_back({layer, kWhy});
  }
  if (confinement.max_open_files != 0) skipped.push_back({"max_open_files", kWhy});
  if (confinement.max_file_size != 0) skipped.push_back({"max_file_size", kWhy});
  return skipped;
}

// A job for the child: with `ends_with_handle`, its processes all end when
// its last handle is closed; with the confinement's memory and process
// limits, which Windows applies to the job's processes.
Result<UniqueHandle, DWORD> make_job(bool ends_with_handle, const Confinement& confinement) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.is_open()) return Err{::GetLastError()};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (ends_with_handle)
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (confinement.memory_limit != 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(confinement.memory_limit);
  }
  if (confinement.max_processes != 0) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit =
        static_cast<DWORD>(std::min<std::uint64_t>(confinement.max_processes, MAXDWORD));
  }
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return Err{::GetLastError()};
  }
  return job;
}

}  // namespace

Result<LaunchedProcess, LaunchFailure> launch(const LaunchRequest& request) {
  auto line = windows_command_line(request.program, request.arguments);
  if (!line) return Err{LaunchFailure{"", 0, line.error()}};
  auto wide_line = to_wide(line.value());
  if (!wide_line) return Err{LaunchFailure{"", 0, wide_line.error()}};
  auto wide_program = to_wide(request.program);
  if (!wide_program) return Err{LaunchFailure{"", 0, wide_program.error()}};

  if (std::string refusal = unavailable_on_windows(request.confinement); !refusal.empty()) {
    return Err{LaunchFailure{"confinement", 0, std::move(refusal)}};
  }
  LaunchedProcess launched;
  const bool limited =
      request.confinement.memory_limit != 0 || request.confinement.max_processes != 0;
  if (request.own_group || limited) {
    // Everything the child starts stays in its job, and the job ends with its
    // last handle: should this process die, the child dies with it.
    auto job = make_job(request.own_group, request.confinement);
    if (!job) return failed("CreateJobObjectW", job.error());
    launched.job = std::move(job.value());
  }

  std::lock_guard lock(start_mutex);
  // The child's handles, closed here once it has its own copies.
  std::array<UniqueHandle, 3> theirs;
  std::vector<HANDLE> inherited;
  for (std::size_t target = 0; target < 3; ++target) {
    const StreamSetup& setup = request.streams[target];
    if (setup.kind == StreamSetup::Kind::Pipe) {
      auto made = make_pipe(target == 0, request.overlapped_ends);
      if (!made) return failed("CreateNamedPipeW", made.error());
      launched.ends[target] = std::move(made.value().ours);
      theirs[target] = std::move(made.value().theirs);
    } else if (setup.kind == StreamSetup::Kind::Given) {
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), setup.given, ::GetCurrentProcess(), &copy, 0,
                             TRUE, DUPLICATE_SAME_ACCESS)) {
        return failed("DuplicateHandle", ::GetLastError());
      }
      theirs[target] = UniqueHandle(copy);
    }
    if (theirs[target].is_open()) inherited.push_back(theirs[target].get());
  }
  const std::vector<SkippedLayer> skipped = skipped_on_windows(request.confinement);
  launched.confinement_skipped = skipped_names(skipped);
  // Written into the child's end before it runs, so that it comes first.
  if (const std::string said = skipped_line(skipped); !said.empty() && theirs[2].is_open()) {
    DWORD written = 0;
    ::WriteFile(theirs[2].get(), said.data(), static_cast<DWORD>(said.size()), &written, nullptr);
  }
  InheritedHandles inherited_list(inherited);
  if (!inherited.empty() && !inherited_list.prepare()) {
    return failed("UpdateProcThreadAttribute", ::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = theirs[0].get();
  startup.StartupInfo.hStdOutput = theirs[1].get();
  startup.StartupInfo.hStdError = theirs[2].get();
  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (request.detached ? DETACHED_PROCESS : CREATE_NO_WINDOW);
  if (!inherited.empty()) {
    startup.lpAttributeList = inherited_list.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // Suspended until it is in its job, so that nothing it starts escapes.
  if (launched.job.is_open()) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(request.program_is_file ? wide_program.value().c_str() : nullptr,
                        wide_line.value().data(), nullptr, nullptr, !inherited.empty(), flags,
                        nullptr, nullptr, &startup.StartupInfo, &started)) {
    return failed("CreateProcessW", ::GetLastError());
  }
  launched.process = UniqueHandle(started.hProcess);
  launched.id = started.dwProcessId;
  const UniqueHandle thread(started.hThread);
  if (launched.job.is_open()) {
    const auto abort = [&](const char* step) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(launched.process.get(),
                         static_cast<UINT>(ExitStatus::kTerminatedExitCode));
      ::WaitForSingleObject(launched.process.get(), INFINITE);
      return failed(step, error);
    };
    if (!::AssignProcessToJobObject(launched.job.get(), launched.process.get())) {
      return abort("AssignProcessToJobObject");
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return abort("ResumeThread");
  }
  return launched;
}

}  // namespace pictor_kiln::detail
