/*
 * Supports the Windows tests: it finds the test binary's folder, starts the worker through
 * launch() with plain blocking pipes, collects its exit code and output, creates scratch folders,
 * installs a copy of the worker, and converts UTF-16 to UTF-8. WindowsWorker passes the three pipe
 * ends to WorkerPipes through attach and keeps only the process handle. finish closes stdin, waits
 * for the worker (terminating it after the timeout), then drains stdout and stderr; after finish
 * the destructor has no process left to end. Failed system calls are thrown as std::runtime_error
 * carrying the thread's last error code.
 */
#include "windows_worker.hpp"

#include <atomic>
#include <stdexcept>

#include "launch/launch.hpp"

namespace kiln::wintest {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + " failed with error " +
                           std::to_string(::GetLastError()));
}

// Nulls the handle so that a second close, such as the destructor's after finish, does nothing.
void close(HANDLE& handle) {
  if (handle != nullptr) ::CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

fs::path bin_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The path is truncated when the result equals the buffer size; the buffer then doubles (260
    // to 520 wide characters) and the call is retried.
    if (length == 0) fail("GetModuleFileNameW");
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

fs::path default_worker_path() {
  return bin_directory() / L"pictor-kiln.exe";
}

WindowsWorker::WindowsWorker(WorkerOptions options) {
  using pictor_kiln::detail::StreamSetup;
  const auto stream = [](bool none) { return none ? StreamSetup::none() : StreamSetup::pipe(); };
  pictor_kiln::detail::LaunchRequest request;
  // The command line's program name is started_as when given, otherwise the executable path,
  // converted to UTF-8.
  request.program =
      utf8(options.started_as.empty() ? options.executable.wstring() : options.started_as);
  request.program_is_file = true;
  request.streams = {stream(options.no_stdin), stream(options.no_stdout),
                     stream(options.no_stderr)};
  // As a plain parent starts it: no job, no console, and blocking pipe ends
  // for this side's plain reads and writes.
  request.own_group = false;
  request.detached = true;
  request.overlapped_ends = false;
  auto launched = pictor_kiln::detail::launch(request);
  if (!launched) {
    const auto& failure = launched.error();
    ::SetLastError(static_cast<DWORD>(failure.code));
    // Uses the failure's reason when it has one, otherwise the name of the step that failed.
    fail(failure.reason.empty() ? failure.step : failure.reason.c_str());
  }
  auto& ends = launched.value().ends;
  // Takes the process handle out of the launch result; finish or the destructor closes it.
  process_ = launched.value().process.release();
  // The ends come in the same order as the streams: stdin, stdout, stderr.
  attach(ends[0].release(), ends[1].release(), ends[2].release());
}

WindowsWorker::~WindowsWorker() {
  // Only reached without finish: the worker is ended with status 1 and waited for before its
  // handle is closed.
  if (process_ != nullptr) {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    close(process_);
  }
  close_stdin();
}

WorkerExit WindowsWorker::finish(std::chrono::milliseconds timeout) {
  // Closing stdin gives the worker the end of its input, which is how it is expected to stop on
  // its own.
  close_stdin();
  WorkerExit exit;
  // On timeout the worker is ended with status 0xDEAD, which a test sees in exit_code.
  if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_, 0xDEAD);
    ::WaitForSingleObject(process_, INFINITE);
  }
  ::GetExitCodeProcess(process_, &exit.exit_code);
  close(process_);
  // The pipes reach their end once the worker is gone.
  exit.out = all_stdout();
  exit.err = all_stderr();
  return exit;
}

WorkerExit run_without_input(WorkerOptions options) {
  WindowsWorker worker(std::move(options));
  return worker.finish();
}

ScratchDirectory::ScratchDirectory() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0) fail("GetTempPathW");
  // The process ID and a counter shared by all threads make each name unique, e.g. kiln-4120-0,
  // then kiln-4120-1.
  static std::atomic<unsigned> counter = 0;
  const std::wstring name =
      L"kiln-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  path_ = fs::path(std::wstring(temp, length)) / name;
  // Clears anything left by an earlier process that had the same ID before the folder is created
  // anew.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

fs::path install_worker(const fs::path& directory) {
  fs::create_directories(directory);
  const fs::path worker = directory / default_worker_path().filename();
  // copy_file with default options throws if the target already exists, so `directory` should be
  // fresh.
  fs::copy_file(default_worker_path(), worker);
  fs::copy_file(bin_directory() / L"qvAPI.dll", directory / L"qvAPI.dll");
  return worker;
}

std::string utf8(std::wstring_view text) {
  // A zero length is an error for WideCharToMultiByte, so empty text returns early.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures the output; the second fills a string of exactly that size.
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
  return result;
}

}  // namespace kiln::wintest
