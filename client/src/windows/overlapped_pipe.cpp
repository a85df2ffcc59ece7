/*
 * Wraps one pipe handle in overlapped I/O with at most one operation in flight and a manual-reset
 * event that signals when it completes. settle() collects a finished operation's byte count and
 * error into done_bytes_ and done_error_, which the next take() or put() reports. A reader's
 * take() appends the bytes that arrived and starts the next read at once. A writer's put() first
 * reports the previous write's outcome, then copies up to 64 KiB into the buffer and starts a
 * write. close() cancels any operation in flight and waits for it before closing the handle.
 */
#include "windows/overlapped_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace pictor_kiln::detail {
namespace {

// Both the read size and the largest single write. buffer_ is allocated with exactly this many
// bytes.
constexpr DWORD kChunk = 64 * 1024;

// The errors by which a pipe says that its other end is gone.
bool is_broken_pipe(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
         error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_HANDLE_EOF;
}

}  // namespace

OverlappedPipe::OverlappedPipe(HANDLE handle) : handle_(handle), buffer_(kChunk) {
  // Manual-reset and initially clear. A failure is kept in done_error_, so start_reading() refuses
  // to start and put() reports Failed.
  overlapped_.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped_.hEvent == nullptr) done_error_ = ::GetLastError();
}

OverlappedPipe::~OverlappedPipe() {
  close();
  if (overlapped_.hEvent != nullptr) ::CloseHandle(overlapped_.hEvent);
}

// Waits for the cancelled operation to finish, because the system may write into overlapped_ and
// buffer_ until then.
void OverlappedPipe::cancel() {
  if (!in_flight_) return;
  ::CancelIoEx(handle_, &overlapped_);
  DWORD ignored = 0;
  ::GetOverlappedResult(handle_, &overlapped_, &ignored, TRUE);
  in_flight_ = false;
}

DWORD OverlappedPipe::report_to(HANDLE port, ULONG_PTR key) {
  // A handle can be bound to one port only, so a second port is refused.
  if (port_ == port) return ERROR_SUCCESS;
  if (port_ != nullptr || !is_open()) return ERROR_INVALID_PARAMETER;
  if (::CreateIoCompletionPort(handle_, port, key, 0) == nullptr) return ::GetLastError();
  port_ = port;
  return ERROR_SUCCESS;
}

void OverlappedPipe::close() {
  if (!is_open()) return;
  cancel();
  ::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

bool OverlappedPipe::settle() {
  if (!in_flight_) return true;
  DWORD bytes = 0;
  if (::GetOverlappedResult(handle_, &overlapped_, &bytes, FALSE)) {
    done_bytes_ = bytes;
    done_error_ = ERROR_SUCCESS;
  } else {
    const DWORD error = ::GetLastError();
    // Still running: in_flight_ stays true and the stored outcome is unchanged.
    if (error == ERROR_IO_INCOMPLETE) return false;
    done_bytes_ = 0;
    done_error_ = error;
  }
  in_flight_ = false;
  return true;
}

void OverlappedPipe::start_reading() {
  // Never starts a second read, and never a read after the end, after an error, or without an
  // event.
  if (in_flight_ || at_end_ || done_error_ != ERROR_SUCCESS || overlapped_.hEvent == nullptr) {
    return;
  }
  ::ResetEvent(overlapped_.hEvent);
  // Done at once or later, the result comes through the OVERLAPPED and sets
  // the event either way.
  if (::ReadFile(handle_, buffer_.data(), kChunk, nullptr, &overlapped_) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    in_flight_ = true;
    return;
  }
  done_bytes_ = 0;
  done_error_ = ::GetLastError();
}

IoOutcome OverlappedPipe::take(std::string& out) {
  // Once the end is seen, every later take() reports Moved with zero bytes.
  if (at_end_) return {IoOutcome::State::Moved, 0};
  if (!settle()) return {IoOutcome::State::WouldBlock};
  if (done_error_ != ERROR_SUCCESS) {
    if (is_broken_pipe(done_error_)) {
      at_end_ = true;
      return {IoOutcome::State::Moved, 0};
    }
    return {IoOutcome::State::Failed, 0, static_cast<int>(done_error_)};
  }
  // The count is cleared so the same bytes are never appended twice.
  const DWORD got = std::exchange(done_bytes_, 0);
  out.append(buffer_.data(), got);
  start_reading();
  // A pipe delivers zero bytes when the other end wrote zero bytes: not an end.
  if (got == 0) return {IoOutcome::State::WouldBlock};
  return {IoOutcome::State::Moved, got};
}

IoOutcome OverlappedPipe::put(std::string_view bytes) {
  if (overlapped_.hEvent == nullptr) {
    return {IoOutcome::State::Failed, 0, static_cast<int>(done_error_)};
  }
  if (!settle()) return {IoOutcome::State::WouldBlock};
  // The previous write's error is reported once and then cleared. For example, a write whose
  // reader had gone makes this put() return Closed.
  if (const DWORD error = std::exchange(done_error_, ERROR_SUCCESS); error != ERROR_SUCCESS) {
    if (is_broken_pipe(error)) return {IoOutcome::State::Closed};
    return {IoOutcome::State::Failed, 0, static_cast<int>(error)};
  }
  if (bytes.empty()) return {IoOutcome::State::Moved, 0};
  // For example, 100,000 bytes yield a count of 65,536. The caller must offer the remaining 34,464
  // in a later put().
  const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kChunk));
  std::memcpy(buffer_.data(), bytes.data(), count);
  ::ResetEvent(overlapped_.hEvent);
  if (::WriteFile(handle_, buffer_.data(), count, nullptr, &overlapped_) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    in_flight_ = true;
    // The bytes count as moved once copied into buffer_. A failure of this write shows up in the
    // next put().
    return {IoOutcome::State::Moved, count};
  }
  const DWORD error = ::GetLastError();
  if (is_broken_pipe(error)) return {IoOutcome::State::Closed};
  return {IoOutcome::State::Failed, 0, static_cast<int>(error)};
}

}  // namespace pictor_kiln::detail
