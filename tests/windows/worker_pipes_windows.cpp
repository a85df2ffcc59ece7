// WorkerPipes on Windows: blocking pipe handles, read by threads that poll
// with PeekNamedPipe.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/worker_pipes.hpp"

namespace kiln::testing {

namespace {

void close(HANDLE& handle) {
  if (handle != nullptr) ::CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

// Reads one pipe into `output` on a thread of its own until the worker's end
// is closed or until told to stop. It polls rather than blocks, so that
// stopping never has to cancel a read in progress.
class WorkerPipes::Reader {
 public:
  // No handle: a stream the worker was not given a pipe for, at its end from
  // the start.
  Reader(HANDLE pipe, CollectedOutput& output) : pipe_(pipe), output_(output) {
    if (pipe_ == nullptr) {
      output_.end();
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    close(pipe_);
  }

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
  CollectedOutput& output_;
  std::thread thread_;
};

void WorkerPipes::ReaderDeleter::operator()(Reader* reader) const {
  delete reader;
}

// Nothing holds a pipe unread on Windows.
WorkerPipes::ReaderPtr WorkerPipes::start_reader(PipeEnd end, bool, CollectedOutput& output) {
  return ReaderPtr(new Reader(end, output));
}

bool WorkerPipes::write(std::string_view bytes) {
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

void WorkerPipes::close_stdin() {
  close(stdin_);
}

}  // namespace kiln::testing
