// RequestReader: reads requests (lines of standard input, or the request
// arguments) on a thread of its own, checks each and submits it, so that
// reading and parsing JSON run beside the printing of replies, and a reply is
// printed while the next line is still awaited. Requests are read only while
// the pool has room: at most
// `limits.in_flight` requests are on their way (sent and not yet answered),
// so that none waits long in the queue, and at most
// `limits.unprinted` are read and not yet printed (answered ones wait for an
// earlier, slower one), so that the memory stays small whatever the input's
// length.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pending_request.hpp"
#include "pictor_kiln/completion_queue.hpp"
#include "pictor_kiln/protocol/thread_annotations.hpp"
#include "shared_pool.hpp"

namespace kiln::send {

struct ReadAhead {
  std::size_t in_flight = 1;
  std::size_t unprinted = 1;
};

// What a pool of `workers` that each hold `pipeline_depth` requests needs
// read ahead to be kept busy: what they hold, a few more each in the queue
// (ready the moment a worker has room, while kiln-send reads the next line),
// and room for replies that come out of order.
ReadAhead read_ahead_for(std::size_t workers, std::size_t pipeline_depth);

// One request's JSON and where it came from.
struct RequestText {
  std::string json;
  RequestPlace place;
};
// The requests' JSON one at a time, nothing at the end; called on the
// reader's thread only.
using RequestSource = std::function<std::optional<RequestText>()>;

// The lines of `in`, numbered, without the blank ones. On Windows a CR
// before the LF is dropped.
RequestSource lines_of(std::istream& in);
// The request arguments, in order.
RequestSource arguments_of(std::vector<std::string> arguments);

class RequestReader {
 public:
  // `stop_at_bad_line`: a line that is not a request is the last one read.
  // The pool must be ended before stop() when requests may be on their way:
  // the reader may be waiting for one to be answered.
  RequestReader(SharedPool& pool, RequestSource source, std::chrono::milliseconds timeout,
                ReadAhead limits, bool stop_at_bad_line);
  // Stops it; joins the thread unless it is left blocked in a read (see stop()).
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Moves what has been read to `into`, in input order, after waiting for
  // at least one for up to `patience` (without one: for as long as it takes).
  // False at the end of input, once all was taken.
  bool take(std::deque<PendingRequest>& into, std::optional<std::chrono::milliseconds> patience)
      KILN_EXCLUDES(mutex_);
  // One request taken has been printed: room for another.
  void printed() KILN_EXCLUDES(mutex_);
  // Reads no further request (one being read is dropped). True when the
  // thread is left in a read of standard input, which nothing portable can
  // interrupt: the process must then end without running static destructors.
  bool stop() KILN_EXCLUDES(mutex_);

 private:
  void run() KILN_EXCLUDES(mutex_);
  // The next request's text, unless stopping.
  std::optional<RequestText> read_next() KILN_EXCLUDES(mutex_);
  // Passes `next` on to take(), then waits while too many are unprinted;
  // false when stopping.
  bool hand_over(PendingRequest next) KILN_EXCLUDES(mutex_);
  // Waits until fewer than limits_.in_flight requests are on their way.
  void wait_for_room_in_pool();

  SharedPool& pool_;
  RequestSource source_;
  const std::chrono::milliseconds timeout_;
  const ReadAhead limits_;
  // Where the pool tells this thread of each request answered; only it takes
  // from the queue.
  pictor_kiln::CompletionQueue answered_;
  std::size_t in_flight_ = 0;  // only the reading thread touches it
  const bool stop_at_bad_line_;
  kiln::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<PendingRequest> read_ KILN_GUARDED_BY(mutex_);
  std::size_t unprinted_ KILN_GUARDED_BY(mutex_) = 0;  // read and not yet printed
  // Once the reader waits for room: how few unprinted wake it.
  std::size_t refill_unprinted_at_ KILN_GUARDED_BY(mutex_) = 0;
  bool ended_ KILN_GUARDED_BY(mutex_) = false;  // no more requests will come
  bool stopping_ KILN_GUARDED_BY(mutex_) = false;
  bool reading_ KILN_GUARDED_BY(mutex_) = false;  // in a call of source_
  std::thread thread_;
};

}  // namespace kiln::send
