#include "request_reader.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "pictor_kiln/protocol/json_form.hpp"

namespace kiln::send {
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

constexpr std::size_t kQueuedPerWorker = 4;
// However few the workers, this many requests may be on their way: with one
// worker's six the reader was woken every third answer, and the hand-over
// between threads, not the worker, set the pace (a fifth fewer requests a
// second than with a deeper window).
constexpr std::size_t kLeastInFlight = 64;

pictor_kiln::CompletionQueue make_queue() {
  auto made = pictor_kiln::CompletionQueue::create();
  if (!made) throw std::runtime_error("cannot make a completion queue: " + made.error());
  return std::move(made).value();
}

}  // namespace

ReadAhead read_ahead_for(std::size_t workers, std::size_t pipeline_depth) {
  // A few more per worker wait in the queue: on a loaded machine the reader
  // may take a few answers' time to be woken and read on, and with one more
  // each the workers were seen to wait (a fifth fewer requests a second).
  const std::size_t in_flight =
      std::max(kLeastInFlight, workers * (pipeline_depth + kQueuedPerWorker));
  return {in_flight, 4 * in_flight};
}

RequestSource lines_of(std::istream& in) {
  return [&in, line = std::string(), line_number = 0L,
          request_number = std::size_t{0}]() mutable -> std::optional<RequestText> {
    while (read_line(in, line)) {
      ++line_number;
      if (!is_blank(line)) return RequestText{std::move(line), {++request_number, line_number}};
    }
    return std::nullopt;
  };
}

RequestSource arguments_of(std::vector<std::string> arguments) {
  return [arguments = std::move(arguments),
          next = std::size_t{0}]() mutable -> std::optional<RequestText> {
    if (next == arguments.size()) return std::nullopt;
    ++next;
    return RequestText{std::move(arguments[next - 1]), {next, std::nullopt}};
  };
}

RequestReader::RequestReader(SharedPool& pool, RequestSource source,
                             std::chrono::milliseconds timeout, ReadAhead limits,
                             bool stop_at_bad_line)
    : pool_(pool),
      source_(std::move(source)),
      timeout_(timeout),
      limits_(limits),
      answered_(make_queue()),
      stop_at_bad_line_(stop_at_bad_line),
      thread_([this] { run(); }) {}

RequestReader::~RequestReader() {
  if (stop()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void RequestReader::run() {
  while (std::optional<RequestText> text = read_next()) {
    PendingRequest next{std::nullopt, text->place, {}};
    auto request = kiln::request_from_json(text->json);
    bool last = false;
    if (request) {
      next.ticket = pool_.submit(request.value(), timeout_, answered_);
      if (!next.ticket) break;  // the pool has been ended
      ++in_flight_;
    } else {
      next.invalid = std::move(request).error();
      last = stop_at_bad_line_;
    }
    if (!hand_over(std::move(next)) || last) break;
    wait_for_room_in_pool();
  }
  kiln::MutexLock lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<RequestText> RequestReader::read_next() {
  {
    kiln::MutexLock lock(mutex_);
    if (stopping_) return std::nullopt;
    reading_ = true;
  }
  std::optional<RequestText> got = source_();
  kiln::MutexLock lock(mutex_);
  reading_ = false;
  return got;
}

bool RequestReader::hand_over(PendingRequest next) {
  kiln::MutexLock lock(mutex_);
  if (stopping_) return false;
  read_.push_back(std::move(next));
  ++unprinted_;
  changed_.notify_all();
  if (unprinted_ >= limits_.unprinted) {
    // Full: as with the pool, read on once half has been printed.
    refill_unprinted_at_ = limits_.unprinted / 2;
    while (unprinted_ > refill_unprinted_at_ && !stopping_) changed_.wait(lock.native());
  }
  return !stopping_;
}

void RequestReader::wait_for_room_in_pool() {
  // Answers are counted only when the pool is full: taken one at a time as
  // they come, each would set and clear the queue's handle (two system
  // calls a request).
  while (in_flight_ >= limits_.in_flight) {
    // Full: read on once half of what is on its way has been answered, so
    // that this thread wakes once per many answers rather than once per
    // answer, while the other half keeps the workers busy.
    // A queued request goes to a worker or fails with a failed start, one
    // held by a worker has a time limit, and ending the pool fails what is
    // left: every answer comes.
    const std::size_t refill_at = limits_.in_flight / 2;
    answered_.wait_for_count(in_flight_ - refill_at, std::chrono::hours(1));
    while (answered_.try_next()) --in_flight_;
  }
}

bool RequestReader::take(std::deque<PendingRequest>& into,
                         std::optional<std::chrono::milliseconds> patience) {
  kiln::MutexLock lock(mutex_);
  if (!patience) {
    while (read_.empty() && !ended_) changed_.wait(lock.native());
  } else if (patience->count() > 0) {
    const auto until = std::chrono::steady_clock::now() + *patience;
    while (read_.empty() && !ended_) {
      if (changed_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
    }
  }
  const bool more = !read_.empty() || !ended_;
  for (PendingRequest& pending : read_) into.push_back(std::move(pending));
  read_.clear();
  return more;
}

void RequestReader::printed() {
  kiln::MutexLock lock(mutex_);
  if (--unprinted_ == refill_unprinted_at_) changed_.notify_all();
}

bool RequestReader::stop() {
  kiln::MutexLock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // Anywhere but in a read, it ends at once.
  while (!ended_ && !reading_) changed_.wait(lock.native());
  return !ended_;
}

}  // namespace kiln::send
