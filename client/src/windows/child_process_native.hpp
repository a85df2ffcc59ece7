// A ChildProcess on Windows: the child's process handle and the job object it
// runs in, and this side's overlapped ends of its pipes.
#pragma once

#include <windows.h>

#include <optional>

#include "child_process.hpp"
#include "launch/launch.hpp"
#include "windows/overlapped_pipe.hpp"

namespace pictor_kiln::detail {

class ChildProcess::Native {
 public:
  explicit Native(LaunchedProcess& launched)
      : process(std::move(launched.process)),
        job(std::move(launched.job)),
        pid(launched.id),
        stdin_end(launched.ends[0].release()),
        stdout_end(launched.ends[1].release()),
        stderr_end(launched.ends[2].release()) {}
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

  UniqueHandle process;
  UniqueHandle job;
  const DWORD pid;
  OverlappedPipe stdin_end;
  OverlappedPipe stdout_end;
  OverlappedPipe stderr_end;
  std::optional<ExitStatus> status;
  bool terminated = false;  // this side ended it
};

}  // namespace pictor_kiln::detail
