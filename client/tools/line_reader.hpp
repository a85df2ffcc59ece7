// LineReader: reads requests from standard input on a thread of its own,
// checks each line and submits it, so that reading and parsing JSON run
// beside the printing of replies, and a reply is printed while the next line
// is still awaited. At most `window` requests are read ahead of the printing,
// so that a long input streams through in little memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <thread>

#include "pending_request.hpp"
#include "shared_pool.hpp"

namespace kiln_send {

class LineReader {
 public:
  // `stop_at_bad_line`: a line that is not a request is the last one read.
  LineReader(SharedPool& pool, std::istream& in, std::chrono::milliseconds timeout,
             std::size_t window, bool stop_at_bad_line);
  // Stops it; joins the thread unless it is left blocked in a read (see stop()).
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Moves what has been read to `into`, in input order, after waiting for
  // at least one for up to `patience` (without one: for as long as it takes).
  // False at the end of input, once all was taken.
  bool take(std::deque<PendingRequest>& into, std::optional<std::chrono::milliseconds> patience);
  // One request taken has been printed: room for another.
  void printed();
  // Reads no further line (one being read is dropped). True when the
  // thread is left in a read of standard input, which nothing portable can
  // interrupt: the process must then end without running static destructors.
  bool stop();

 private:
  void run(std::istream& in);

  SharedPool& pool_;
  const std::chrono::milliseconds timeout_;
  const std::size_t window_;
  const bool stop_at_bad_line_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PendingRequest> read_;  // guarded by mutex_
  std::size_t unprinted_ = 0;        // guarded by mutex_: read and not yet printed
  bool ended_ = false;               // guarded by mutex_: no more lines will come
  bool stopping_ = false;            // guarded by mutex_
  bool reading_ = false;             // guarded by mutex_: in a read of the input
  std::thread thread_;
};

}  // namespace kiln_send
