// ChildProcess on Windows: started by launch() into a job object of its own,
// with named pipes whose ends on this side are overlapped;
// WaitForMultipleObjects to wait, the process handle to reap.
#include "child_process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <array>
#include <optional>

#include "launch/launch.hpp"
#include "os_error.hpp"
#include "windows/child_process_native.hpp"
#include "windows/overlapped_pipe.hpp"
#include "windows/wake_signal_native.hpp"

namespace pictor_kiln::detail {

// The failure text prefers the launcher's own reason and otherwise names the failed step and the
// system's error text.
Result<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const Confinement& confinement) {
  LaunchRequest request;
  request.program = program;
  request.arguments = arguments;
  request.confinement = confinement;
  auto launched = launch(request);
  if (!launched) {
    const LaunchFailure& failure = launched.error();
    return Err{"cannot start " + program + ": " +
               (failure.reason.empty()
                    ? std::string(failure.step) + ": " + os_error_text(failure.code)
                    : failure.reason)};
  }
  auto native = std::make_unique<Native>(launched.value());
  // Reads start at once: a reader's event is set only while a read is in flight, and wait() and
  // the Poller watch that event.
  native->stdout_end.start_reading();
  native->stderr_end.start_reading();
  return ChildProcess(std::move(native), std::move(launched.value().confinement_skipped));
}

std::optional<std::uint64_t> ChildProcess::resident_bytes() const {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  // Reports the working set size, and nullopt when the query fails.
  if (!::K32GetProcessMemoryInfo(native_->process.get(), &counters, sizeof(counters))) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

// Windows raises no signal on a broken pipe, so there is nothing to block.
void keep_pipe_signal_off_this_thread() {}

ChildProcess::PipeEnds ChildProcess::pipe_ends() const {
  // Closed ends come back as null, so the Poller skips them.
  const auto open = [](OverlappedPipe& pipe) { return pipe.is_open() ? &pipe : nullptr; };
  return {open(native_->stdin_end), open(native_->stdout_end), open(native_->stderr_end)};
}

IoOutcome ChildProcess::read(ChildStream stream, std::string& out) {
  // Any stream other than Output reads stderr.
  return (stream == ChildStream::Output ? native_->stdout_end : native_->stderr_end).take(out);
}

IoOutcome ChildProcess::write(std::string_view bytes) {
  return native_->stdin_end.put(bytes);
}

void ChildProcess::close_stdin() {
  native_->stdin_end.close();
}

// First pass: an open end with nothing in flight has something to report now, so wait() returns at
// once without waiting. Otherwise it collects the events of ends in flight, and the wake event
// goes last. That is at most three pipes plus one, which fills the four handles.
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
    // Only ends still in flight are looked at: ends that were ready took the early return. A zero
    // timeout checks each event without waiting.
    if (stream.pipe == nullptr || !stream.pipe->is_open() || !stream.pipe->in_flight()) continue;
    *stream.ready = ::WaitForSingleObject(stream.pipe->event(), 0) == WAIT_OBJECT_0;
  }
  // The wake event resets as a wait takes it: the one that woke this wait, or
  // this look.
  if (wake != nullptr) {
    // The wake handle was added last, so index count - 1 means it ended the wait. Otherwise the
    // zero-timeout look both tests and takes it.
    outcome.woken = got == WAIT_OBJECT_0 + count - 1 ||
                    ::WaitForSingleObject(wake->native().event, 0) == WAIT_OBJECT_0;
  }
  return outcome;
}

const std::optional<ExitStatus>& ChildProcess::Native::reap(DWORD wait_ms) {
  // A known status is cached and returned without waiting again.
  if (status) return status;
  if (::WaitForSingleObject(process.get(), wait_ms) != WAIT_OBJECT_0) return status;
  // Whatever the child started and left behind goes with it.
  ::TerminateJobObject(job.get(), static_cast<UINT>(ExitStatus::kTerminatedExitCode));
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  const int value = static_cast<int>(code);
  // The terminated code counts as terminated only when this side ended the child. For example,
  // terminated is false and the child exits with kTerminatedExitCode: the result is
  // exited(kTerminatedExitCode).
  status = terminated && value == ExitStatus::kTerminatedExitCode ? ExitStatus::terminated()
                                                                  : ExitStatus::exited(value);
  return status;
}

const std::optional<ExitStatus>& ChildProcess::try_reap() {
  // A zero wait: nullopt while the child still runs.
  return native_->reap(0);
}

const std::optional<ExitStatus>& ChildProcess::reap_by(const Deadline& deadline) {
  const long long ms = wait_milliseconds(deadline.when());
  // Waits until the deadline, or without bound when wait_milliseconds is negative.
  return native_->reap(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
}

ExitStatus ChildProcess::Native::kill_and_reap() {
  if (!status) {
    // terminated is set only if the child still ran at this moment. A child that had already
    // exited keeps its own exit code.
    terminated = ::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
    // Terminating the job ends the child and whatever it started. If that fails, TerminateProcess
    // ends at least the child.
    if (!::TerminateJobObject(job.get(), static_cast<UINT>(ExitStatus::kTerminatedExitCode))) {
      ::TerminateProcess(process.get(), static_cast<UINT>(ExitStatus::kTerminatedExitCode));
    }
    reap(INFINITE);
  }
  // If reap() still found no status, for example because the wait failed, the result is reported
  // as terminated.
  return status.value_or(ExitStatus::terminated());
}

}  // namespace pictor_kiln::detail
