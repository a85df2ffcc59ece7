#include "line_reader.hpp"

#include <string>

#include "json_form.hpp"

namespace kiln_send {
namespace {

bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// One line of standard input, without its line end. On Windows lines end in
// CR LF, and the CR is no part of the request: the C runtime's text mode
// drops it, and so does this, whatever mode standard input is in.
bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
#ifdef _WIN32
  if (line.ends_with('\r')) line.pop_back();
#endif
  return true;
}

}  // namespace

LineReader::LineReader(SharedPool& pool, std::istream& in, std::chrono::milliseconds timeout,
                       std::size_t window, bool stop_at_bad_line)
    : pool_(pool),
      timeout_(timeout),
      window_(window),
      stop_at_bad_line_(stop_at_bad_line),
      thread_([this, &in] { run(in); }) {}

LineReader::~LineReader() {
  if (stop()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void LineReader::run(std::istream& in) {
  std::string line;
  std::size_t number = 0;
  const auto read_next = [&] {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      reading_ = true;
    }
    const bool got = read_line(in, line);
    std::lock_guard lock(mutex_);
    reading_ = false;
    return got;
  };
  for (long line_number = 1; read_next(); ++line_number) {
    if (is_blank(line)) continue;
    PendingRequest next{std::nullopt, {++number, line_number}, {}};
    auto request = pictor_kiln::request_from_json(line);
    bool last = false;
    if (request) {
      next.ticket = pool_.submit(request.value(), timeout_);
      if (!next.ticket) break;  // the pool has been ended
    } else {
      next.invalid = std::move(request).error();
      last = stop_at_bad_line_;
    }
    std::unique_lock lock(mutex_);
    if (stopping_) break;
    read_.push_back(std::move(next));
    ++unprinted_;
    changed_.notify_all();
    if (last) break;
    changed_.wait(lock, [&] { return unprinted_ < window_ || stopping_; });
    if (stopping_) break;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool LineReader::take(std::deque<PendingRequest>& into,
                      std::optional<std::chrono::milliseconds> patience) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return !read_.empty() || ended_; };
  if (patience) {
    if (patience->count() > 0) changed_.wait_for(lock, *patience, ready);
  } else {
    changed_.wait(lock, ready);
  }
  const bool more = !read_.empty() || !ended_;
  for (PendingRequest& pending : read_) into.push_back(std::move(pending));
  read_.clear();
  return more;
}

void LineReader::printed() {
  std::lock_guard lock(mutex_);
  if (unprinted_-- == window_) changed_.notify_all();
}

bool LineReader::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // Anywhere but in a read, it ends at once.
  changed_.wait(lock, [&] { return ended_ || reading_; });
  return !ended_;
}

}  // namespace kiln_send
