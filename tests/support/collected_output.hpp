// What a worker has written to one of its pipes so far, filled by a reading
// thread and waited on by the test: the part of a pipe drain that is the same
// on every platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kiln::testing {

class CollectedOutput {
 public:
  // From the reading thread: more bytes, and the end of the pipe.
  void append(const char* bytes, std::size_t size) {
    std::lock_guard lock(mutex_);
    text_.append(bytes, size);
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Waits until at least `n` bytes have come (the text holds `part`), the
  // pipe has ended or `timeout` passes; returns what has come.
  std::string wait_for_size(std::size_t n, std::chrono::milliseconds timeout) {
    return wait([n](const std::string& text) { return text.size() >= n; }, timeout);
  }
  std::string wait_for_text(std::string_view part, std::chrono::milliseconds timeout) {
    return wait([part](const std::string& text) { return text.find(part) != std::string::npos; },
                timeout);
  }

  // Waits for the end of the pipe, at most `timeout`; returns what has come.
  std::string wait_for_end(std::chrono::milliseconds timeout) {
    return wait([](const std::string&) { return false; }, timeout);
  }

 private:
  template <class Done>
  std::string wait(Done done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return done(text_) || ended_; });
    return text_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
};

}  // namespace kiln::testing
