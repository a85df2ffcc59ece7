// Drives a WorkerPool from an asio event loop, without a thread per request:
// the loop watches the pool's completion queue through its file descriptor
// and, each time it is readable, handles every waiting completion and tops
// the window of requests in flight up again.
//
//   kiln-asio-thumbnails WORKER [REQUESTS [WINDOW]]
//
// Prints a summary on standard output; exits with status 0 when every
// request was answered, each exactly once, and 1 otherwise.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <pictor_kiln/completion_queue.hpp>
#include <pictor_kiln/worker_pool.hpp>

namespace {

// The request for one thumbnail, by its index.
pictor_kiln::Request thumbnail_request(std::uint64_t index) {
  pictor_kiln::Request request;
  request.url = "file:///photos/" + std::to_string(index) + ".jpg";
  return request;
}

class Thumbnailer {
 public:
  Thumbnailer(asio::io_context& io, pictor_kiln::WorkerPool& pool,
              const pictor_kiln::CompletionQueue& queue, std::uint64_t requests,
              std::uint64_t window)
      : pool_(pool),
        queue_(queue),
        ready_(io, queue_.native_handle()),
        requests_(requests),
        window_(window),
        answers_(requests, 0) {}
  // The descriptor belongs to the queue: asio must not close it.
  ~Thumbnailer() { ready_.release(); }
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;

  void start() {
    fill_window();
    wait_for_completions();
  }

  // Every request answered, each once, none failed.
  bool print_summary(std::ostream& out) const {
    std::uint64_t answered_once = 0;
    for (const int answers : answers_) answered_once += answers == 1 ? 1 : 0;
    out << "requests: " << requests_ << '\n'
        << "replies: " << replies_ << '\n'
        << "errors: " << errors_ << '\n'
        << "answered exactly once: " << answered_once << '\n'
        << "most in flight: " << most_in_flight_ << '\n';
    return answered_once == requests_ && errors_ == 0;
  }

 private:
  void fill_window() {
    while (submitted_ < requests_ && submitted_ - finished_ < window_) {
      // The Ticket is not needed: the outcome comes through the queue.
      (void)pool_.submit(thumbnail_request(submitted_), std::chrono::seconds(30), queue_,
                         submitted_);
      ++submitted_;
    }
    most_in_flight_ = std::max(most_in_flight_, submitted_ - finished_);
  }

  void wait_for_completions() {
    if (finished_ == requests_) return;  // nothing left: the loop runs out of work
    ready_.async_wait(asio::posix::stream_descriptor::wait_read, [this](asio::error_code error) {
      if (error) {
        std::cerr << "waiting for completions: " << error.message() << '\n';
        return;
      }
      // Readable means: take until there is nothing left.
      while (std::optional<pictor_kiln::Completion> done = queue_.try_next()) handle(*done);
      fill_window();
      wait_for_completions();
    });
  }

  void handle(const pictor_kiln::Completion& done) {
    ++finished_;
    if (done.tag < answers_.size()) ++answers_[done.tag];
    if (done.result) {
      ++replies_;
    } else if (++errors_ <= 5) {
      std::cerr << "request " << done.tag << ": " << done.result.error().text() << '\n';
    }
  }

  pictor_kiln::WorkerPool& pool_;
  pictor_kiln::CompletionQueue queue_;
  asio::posix::stream_descriptor ready_;
  const std::uint64_t requests_;
  const std::uint64_t window_;
  std::uint64_t submitted_ = 0;
  std::uint64_t finished_ = 0;
  std::uint64_t replies_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t most_in_flight_ = 0;
  std::vector<int> answers_;  // by tag
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: " << argv[0] << " WORKER [REQUESTS [WINDOW]]\n";
    return 2;
  }
  const std::uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const std::uint64_t window = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 64;
  if (window == 0) {
    std::cerr << "WINDOW must be at least 1\n";
    return 2;
  }

  auto created = pictor_kiln::CompletionQueue::create();
  if (!created) {
    std::cerr << "cannot create a completion queue: " << created.error() << '\n';
    return 1;
  }
  pictor_kiln::PoolOptions options;
  options.command = {argv[1]};
  options.workers = 4;
  pictor_kiln::WorkerPool pool(options);

  asio::io_context io;
  Thumbnailer thumbnailer(io, pool, created.value(), requests, window);
  const auto started = std::chrono::steady_clock::now();
  thumbnailer.start();
  io.run();  // returns once the last completion is handled
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  const bool all_answered = thumbnailer.print_summary(std::cout);
  std::cerr << "took " << took.count() << " ms\n";
  return all_answered ? 0 : 1;
}
