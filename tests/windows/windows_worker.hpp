// WindowsWorker: the real worker started the way a Windows parent starts it,
// by launch() (CreateProcessW with pipes), so that its streams are Windows
// pipes and their failures carry Windows error codes. Its pipes are a
// WorkerPipes (see support/worker_pipes.hpp).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/packets.hpp"
#include "support/worker_pipes.hpp"

namespace kiln::wintest {

using testing::contains;
using testing::header;
using testing::kEndOfInput;
using testing::kHandlingEmpty;
using testing::kReplyPacket;
using testing::kRequestBody;
using testing::kRequestLine;
using testing::kStarted;
using testing::kWaiting;
using testing::packet;
using testing::replies;
using testing::split_lines;

// The renderer's lines go through the C runtime's text-mode stdout: CR LF.
inline const std::string kConstructorLine = std::string(kiln::kConstructorLine) + "\r\n";
inline const std::string kDestructorLine = std::string(kiln::kDestructorLine) + "\r\n";

// The folder of the running test executable, which the build shares with
// the worker and qvAPI.dll.
std::filesystem::path bin_directory();
std::filesystem::path default_worker_path();

struct WorkerOptions {
  std::filesystem::path executable = default_worker_path();
  // The command line's program name, when it should differ from
  // `executable` (an extended-length path, say).
  std::wstring started_as;
  // Start the worker without this standard handle (null in its start-up
  // information), as a parent may.
  bool no_stdin = false;
  bool no_stdout = false;
  bool no_stderr = false;
};

struct WorkerExit {
  DWORD exit_code = 0;  // an NTSTATUS such as 0xC00000FD for a crash
  std::string out;      // everything the worker wrote to stdout
  std::string err;      // everything it wrote to stderr
  // stderr split at line feeds (log lines end in a bare LF: they bypass the
  // C runtime).
  std::vector<std::string> err_lines() const { return split_lines(err); }
};

class WindowsWorker : public testing::WorkerPipes {
 public:
  explicit WindowsWorker(WorkerOptions options = {});
  ~WindowsWorker();

  // Closes stdin (if still open), waits for the worker to exit (ending it
  // after `timeout`) and returns what it wrote and how it ended.
  WorkerExit finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  HANDLE process_ = nullptr;
};

// Runs the worker at `executable` with empty input and returns how it ended.
WorkerExit run_without_input(WorkerOptions options);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Copies the worker and qvAPI.dll into `directory` (created if need be), as
// they are shipped; returns the worker's path there.
std::filesystem::path install_worker(const std::filesystem::path& directory);

// UTF-8 of a UTF-16 text that holds no lone surrogate.
std::string utf8(std::wstring_view text);

}  // namespace kiln::wintest
