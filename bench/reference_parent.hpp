// ReferenceParent: the least a parent can do to keep N workers busy, as the
// yardstick for the pool's parent side (as the reference worker is the
// worker's).
//
// One thread and one epoll loop over every worker's standard input, output
// and error; at most two requests written ahead per worker; the request
// packet encoded once by the caller and written from the same bytes every
// time; replies framed by their length and counted, not decoded; standard
// error read as it comes, its last 4 KiB per worker kept. No time limits, no
// restarts, no queue: a worker that fails ends the run with a message.
//
// With a caller (Caller::Waiting), it is the least a library whose caller
// waits on a thread of its own can do: each reply is decoded and handed to a
// second thread, which waits for the replies in order (woken only when it
// sleeps) and, through a window, submits the next request itself, waking the
// loop only when it sleeps. What a pool adds on top of that (a queue, time
// limits, restarts, an outcome per request) is then what its figures show.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::bench {

class ReferenceParent {
 public:
  // Starts `workers` copies of `program` and waits for each one's constructor
  // line. On failure, `error` says why and the result is null.
  static std::unique_ptr<ReferenceParent> start(const std::string& program, std::size_t workers,
                                                std::string& error);
  ~ReferenceParent();  // closes the workers' input, then kills and reaps them
  ReferenceParent(const ReferenceParent&) = delete;
  ReferenceParent& operator=(const ReferenceParent&) = delete;

  enum class Caller { None, Waiting };

  // Sends `requests` copies of `packet` (header and body) and waits for every
  // reply, with at most `window` requests outstanding in all (and two per
  // worker). False, with `error` set, when a worker failed.
  bool run(std::string_view packet, std::size_t requests, std::size_t window, std::string& error,
           Caller caller = Caller::None);

  struct Child;

 private:
  ReferenceParent() = default;
  bool add_to_loop(std::size_t index);

  int epoll_ = -1;
  std::vector<Child> children_;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace kiln::bench
