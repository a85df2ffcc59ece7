// LogLines: turns the bytes of the worker's standard error into lines.
//
// Each complete line (without its "\n", and without a "\r" before it) goes to
// the caller's sink as soon as it is seen; the last few are kept for error
// reports. A last line without a line feed is delivered when the stream ends.
// An exception thrown by the sink is dropped: the line is still kept, and
// later lines still go to the sink. A caller's faulty callback must not stop
// the conversation with a worker midway, nor end the process.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pictor_kiln::detail {

class LogLines {
 public:
  using Sink = std::function<void(std::string_view line)>;

  LogLines(Sink sink, std::size_t kept) : sink_(std::move(sink)), kept_(kept) {}

  void feed(std::string_view bytes);
  // The stream has ended: delivers a pending unterminated line.
  void finish();
  // Forgets everything, for a fresh worker.
  void clear();

  std::vector<std::string> last_lines() const { return {last_.begin(), last_.end()}; }
  // The last complete line, or "" when there is none.
  std::string last_line() const { return last_.empty() ? std::string() : last_.back(); }

 private:
  void deliver(std::string line);

  Sink sink_;
  std::size_t kept_;
  std::string partial_;
  std::deque<std::string> last_;
};

}  // namespace pictor_kiln::detail
