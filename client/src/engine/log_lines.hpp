// LogLines: turns the bytes of the worker's standard error into lines.
//
// Each complete line (without its "\n", and without a "\r" before it) goes to
// the caller's sink as soon as it is seen; the last few are kept for error
// reports. A last line without a line feed is delivered when the stream ends.
// An exception thrown by the sink is dropped: the line is still kept, and
// later lines still go to the sink. A caller's faulty callback must not stop
// the conversation with a worker midway, nor end the process.
//
// Memory stays bounded whatever the worker writes: a line longer than
// kMaxLineBytes keeps its first kMaxLineBytes bytes (fewer by up to 3 where
// that would split a UTF-8 sequence) followed by " [... N bytes cut]", N
// being the number of bytes dropped; the rest of it is counted as it is read,
// never stored. The kept lines hold at most kMaxKeptBytes together, the
// oldest going first; the newest line is always kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pictor_kiln::detail {

class LogLines {
 public:
  using Sink = std::function<void(std::string_view line)>;

  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  static constexpr std::size_t kMaxKeptBytes = 256 * 1024;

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
  // Adds a piece of the current line, which holds no "\n".
  void take(std::string_view piece);
  // The current line is complete: cuts it if too long, and delivers it.
  void end_line(bool drop_carriage_return);
  void deliver(std::string_view line);

  // What an ordinary line's buffer may keep between lines.
  static constexpr std::size_t kKeptRoom = 4 * 1024;
  // Room beyond twice its size that a kept line may hold.
  static constexpr std::size_t kKeptRoomSlack = 64;

  Sink sink_;
  std::size_t kept_;
  // The start of the current line: one byte more than a line may keep, which
  // tells whether it is too long and where a UTF-8 sequence begins.
  std::string partial_;
  std::uint64_t dropped_ = 0;  // bytes of the current line beyond partial_
  bool ends_in_cr_ = false;    // the last byte of the current line is "\r"
  std::deque<std::string> last_;
  std::size_t last_bytes_ = 0;  // the sizes of last_ added up
};

}  // namespace pictor_kiln::detail
