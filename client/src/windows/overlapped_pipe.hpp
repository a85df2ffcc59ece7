// This side's end of one pipe to a child, read or written with overlapped
// I/O, so that nothing here ever blocks and one wait can cover every pipe.
//
// A reader keeps one read in flight at all times: its event is set once bytes
// (or the end) have arrived, and take() collects them and starts the next
// read. A writer copies what it is handed into a buffer of its own and keeps
// at most one write in flight; it can take more once that write is done.
// Closing or destroying an end cancels what is still in flight and waits for
// the cancellation, since the system writes into the OVERLAPPED and the
// buffer until then.
//
// An end may also report to a completion port (a Poller's): each operation
// that finishes then posts a packet there as well as setting the event, so
// waiting on the event (ChildProcess::wait) keeps working.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"

namespace pictor_kiln::detail {

class OverlappedPipe {
 public:
  OverlappedPipe() = default;
  // Takes `handle`, opened with FILE_FLAG_OVERLAPPED. Throws nothing: a
  // failure to make the event shows as Failed on first use.
  explicit OverlappedPipe(HANDLE handle);
  ~OverlappedPipe();
  OverlappedPipe(const OverlappedPipe&) = delete;
  OverlappedPipe& operator=(const OverlappedPipe&) = delete;

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  void close();

  // Reader: starts the first read.
  void start_reading();
  // Reader: what has arrived since the last take, appended to `out`.
  IoOutcome take(std::string& out);
  // Writer: hands over as much of `bytes` as the buffer takes, if no write is
  // in flight.
  IoOutcome put(std::string_view bytes);

  // Whether a wait would return at once: a reader with bytes, an end or an
  // error to report; a writer that can take bytes.
  bool ready_now() const { return !in_flight_ && is_open(); }
  // The event to wait on while an operation is in flight.
  HANDLE event() const { return overlapped_.hEvent; }
  bool in_flight() const { return in_flight_; }
  // Whether take() or put() has something to report: ready_now(), or the
  // operation in flight has finished and waits to be collected. Never waits.
  bool has_news() const {
    return is_open() && (!in_flight_ || HasOverlappedIoCompleted(&overlapped_));
  }

  // Makes the end report to `port` under `key` from now on. A handle reports
  // to one port for the rest of its life: another call is a no-op for the
  // same port and the error ERROR_INVALID_PARAMETER for another one.
  DWORD report_to(HANDLE port, ULONG_PTR key);

 private:
  // Collects the result of the operation in flight without waiting; false
  // while it is still running.
  bool settle();
  void cancel();

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE port_ = nullptr;  // the completion port the handle reports to
  OVERLAPPED overlapped_{};
  std::vector<char> buffer_;
  bool in_flight_ = false;
  // The outcome of the last operation, reported by the next take() or put().
  DWORD done_bytes_ = 0;
  DWORD done_error_ = ERROR_SUCCESS;
  bool at_end_ = false;  // reader: the writing end is closed and all is read
};

}  // namespace pictor_kiln::detail
