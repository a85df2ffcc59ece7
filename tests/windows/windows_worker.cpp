#include "windows_worker.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "launch/launch.hpp"
#include "support/collected_output.hpp"

namespace kiln::wintest {

using testing::CollectedOutput;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + " failed with error " +
                           std::to_string(::GetLastError()));
}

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

// Reads one pipe into a string on a thread of its own until the worker's
// end is closed or until told to stop. It polls rather than blocks, so that
// stopping never has to cancel a read in progress.
class WindowsWorker::Drain {
 public:
  explicit Drain(HANDLE pipe) : pipe_(pipe), thread_([this] { run(); }) {}
  ~Drain() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(pipe_);
  }

  CollectedOutput& output() { return output_; }

 private:
  void run() {
    char chunk[65536];
    while (!stopping_) {
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr)) break;  // closed
      if (available == 0) {
        ::Sleep(1);
        continue;
      }
      DWORD got = 0;
      const DWORD want = std::min<DWORD>(available, sizeof chunk);
      if (!::ReadFile(pipe_, chunk, want, &got, nullptr)) break;
      output_.append(chunk, got);
    }
    output_.end();
  }

  HANDLE pipe_;
  std::atomic<bool> stopping_ = false;
  CollectedOutput output_;
  std::thread thread_;  // last: it starts once everything above exists
};

WindowsWorker::WindowsWorker(WorkerOptions options) {
  using pictor_kiln::detail::StreamSetup;
  const auto stream = [](bool none) { return none ? StreamSetup::none() : StreamSetup::pipe(); };
  pictor_kiln::detail::LaunchRequest request;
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
    fail(failure.reason.empty() ? failure.step : failure.reason.c_str());
  }
  auto& ends = launched.value().ends;
  process_ = launched.value().process.release();
  stdin_ = ends[0].release();
  out_ = std::make_unique<Drain>(ends[1].release());
  err_ = std::make_unique<Drain>(ends[2].release());
}

WindowsWorker::~WindowsWorker() {
  if (process_ != nullptr) {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    close(process_);
  }
  close_stdin();
}

bool WindowsWorker::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (stdin_ == nullptr || !::WriteFile(stdin_, bytes.data(), size, &written, nullptr)) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

void WindowsWorker::close_stdin() {
  close(stdin_);
}

std::string WindowsWorker::wait_stdout(std::size_t n, std::chrono::milliseconds timeout) {
  return out_->output().wait_for_size(n, timeout);
}

std::string WindowsWorker::wait_stderr_contains(std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  return err_->output().wait_for_text(needle, timeout);
}

void WindowsWorker::close_stdout_reader() {
  out_->stop();
}
void WindowsWorker::close_stderr_reader() {
  err_->stop();
}

WorkerExit WindowsWorker::finish(std::chrono::milliseconds timeout) {
  close_stdin();
  WorkerExit exit;
  if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_, 0xDEAD);
    ::WaitForSingleObject(process_, INFINITE);
  }
  ::GetExitCodeProcess(process_, &exit.exit_code);
  close(process_);
  // The pipes reach their end once the worker is gone.
  exit.out = out_->output().wait_for_end(std::chrono::seconds(10));
  exit.err = err_->output().wait_for_end(std::chrono::seconds(10));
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
  static std::atomic<unsigned> counter = 0;
  const std::wstring name =
      L"kiln-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  path_ = fs::path(std::wstring(temp, length)) / name;
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path install_worker(const fs::path& directory) {
  fs::create_directories(directory);
  const fs::path worker = directory / default_worker_path().filename();
  fs::copy_file(default_worker_path(), worker);
  fs::copy_file(bin_directory() / L"qvAPI.dll", directory / L"qvAPI.dll");
  return worker;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
  return result;
}

}  // namespace kiln::wintest
