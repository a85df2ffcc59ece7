// A ChildProcess on POSIX: the child's pid, which leads a process group of
// its own, and this side's non-blocking ends of its pipes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "child_process.hpp"
#include "launch/private_folder.hpp"
#include "launch/unique_fd.hpp"

namespace pictor_kiln::detail {

class ChildProcess::Native {
 public:
  static constexpr std::size_t kReadChunk = 64 * 1024;

  Native(pid_t child, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid(child),
        stdin_end(std::move(in)),
        stdout_end(std::move(out)),
        stderr_end(std::move(err)) {}
  ~Native() {
    if (pid > 0 && !status) kill_and_reap();
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  bool has_ended() const;
  const std::optional<ExitStatus>& reap(bool wait);
  ExitStatus kill_and_reap();

  const pid_t pid;
  // Where reads land before they are appended to the caller's buffer: filled
  // by read() alone, never cleared.
  std::unique_ptr<char[]> read_scratch = std::make_unique_for_overwrite<char[]>(kReadChunk);
  UniqueFd stdin_end;
  UniqueFd stdout_end;
  UniqueFd stderr_end;
  std::optional<ExitStatus> status;
  // A confined child's TMPDIR: removed after the child, as members go after
  // the destructor's reaping.
  PrivateFolder private_tmp;
};

}  // namespace pictor_kiln::detail
