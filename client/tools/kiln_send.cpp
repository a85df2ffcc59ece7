// kiln-send: sends requests given as JSON to a pool of pictor-kiln workers and
// prints the replies as JSON, in request order. See kHelpText in
// send_options.cpp.
#include <algorithm>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_form.hpp"
#include "pictor_kiln/version.hpp"
#include "pictor_kiln/worker_pool.hpp"
#include "send_options.hpp"
#include "utf8_arguments.hpp"
#include "worker_location.hpp"

namespace {

constexpr int kAllAnswered = 0;
constexpr int kWorkerFailed = 1;
constexpr int kBadInput = 2;

// The workers' log lines come from the pool's threads while the main thread
// prints replies; whole lines go out, and the two streams never touch each
// other's buffers (a write to std::cerr would flush std::cout by default).
std::mutex output_mutex;

int complain(const std::string& message, int status) {
  std::lock_guard lock(output_mutex);
  std::cerr << "kiln-send: " << message << '\n' << std::flush;
  return status;
}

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

// A request on its way, with the words that name it in messages.
struct Sent {
  pictor_kiln::Ticket ticket;
  std::string name;  // "request 3" or "request 3 (line 5)"
};

// Waits for the oldest request and prints its reply; false after a failure
// (reported; the workers' log lines have been passed through already).
bool print_oldest(std::deque<Sent>& sent) {
  const Sent oldest = std::move(sent.front());
  sent.pop_front();
  const pictor_kiln::RequestResult reply = oldest.ticket.get();
  if (!reply) {
    complain(oldest.name + ": " + reply.error().summary(), kWorkerFailed);
    return false;
  }
  const std::string json = pictor_kiln::response_to_json(reply.value());
  std::lock_guard lock(output_mutex);
  std::cout << json << '\n' << std::flush;
  return true;
}

int print_all(std::deque<Sent>& sent, int status_if_answered) {
  while (!sent.empty()) {
    if (!print_oldest(sent)) return kWorkerFailed;
  }
  return status_if_answered;
}

int send_arguments(pictor_kiln::WorkerPool& pool, const std::vector<pictor_kiln::Request>& requests,
                   std::chrono::milliseconds timeout) {
  std::deque<Sent> sent;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    sent.push_back({pool.submit(requests[i], timeout), "request " + std::to_string(i + 1)});
  }
  return print_all(sent, kAllAnswered);
}

// Keeps at most `window` requests on their way, so that a long input streams
// through instead of being read whole first.
int send_lines(pictor_kiln::WorkerPool& pool, std::istream& in, std::chrono::milliseconds timeout,
               std::size_t window) {
  std::deque<Sent> sent;
  std::string line;
  long number = 0;
  for (long line_number = 1; read_line(in, line); ++line_number) {
    if (is_blank(line)) continue;
    const std::string name =
        "request " + std::to_string(++number) + " (line " + std::to_string(line_number) + ")";
    auto request = pictor_kiln::request_from_json(line);
    if (!request) {
      const int status = print_all(sent, kBadInput);
      if (status == kBadInput) {
        complain(name + ": not a valid request, not sent: " + request.error(), kBadInput);
      }
      return status;
    }
    sent.push_back({pool.submit(request.value(), timeout), name});
    if (sent.size() >= window && !print_oldest(sent)) return kWorkerFailed;
  }
  return print_all(sent, kAllAnswered);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::cerr.tie(nullptr);
  const std::vector<std::string> arguments = kiln_send::utf8_arguments(argc, argv);
  std::vector<const char*> argument_pointers;
  for (const std::string& argument : arguments) argument_pointers.push_back(argument.c_str());
  auto parsed = kiln_send::parse_send_options(static_cast<int>(argument_pointers.size()),
                                              argument_pointers.data());
  if (!parsed) {
    return complain(parsed.error() + " (see kiln-send --help)", kBadInput);
  }
  const kiln_send::SendOptions& options = parsed.value();
  if (options.help) {
    std::cout << kiln_send::kHelpText;
    return kAllAnswered;
  }
  if (options.version) {
    std::cout << "kiln-send " << pictor_kiln::version() << '\n';
    return kAllAnswered;
  }

  // Every request argument is checked before anything is started.
  std::vector<pictor_kiln::Request> requests;
  for (std::size_t i = 0; i < options.requests.size(); ++i) {
    auto request = pictor_kiln::request_from_json(options.requests[i]);
    if (!request) {
      return complain("request " + std::to_string(i + 1) +
                          ": not a valid request, nothing sent: " + request.error(),
                      kBadInput);
    }
    requests.push_back(std::move(request).value());
  }

  const std::string worker = options.worker.value_or(
      kiln_send::default_worker_path(arguments.empty() ? "" : arguments.front().c_str()));
  // The pool would keep trying to start a worker that is not there until the
  // first request's time ran out; say so at once instead.
  if (const auto reason = kiln_send::why_worker_cannot_start(worker)) {
    return complain("cannot start " + worker + ": " + *reason, kWorkerFailed);
  }

  pictor_kiln::PoolOptions pool_options;
  pool_options.command = {worker};
  pool_options.workers = options.workers;
  if (pool_options.workers == 0) {
    pool_options.workers = std::max(1u, std::thread::hardware_concurrency());
    if (!requests.empty()) pool_options.workers = std::min(pool_options.workers, requests.size());
  }
  pool_options.retries = options.retries;
  pool_options.start_timeout = options.timeout;
  pool_options.on_log_line = [](std::size_t, std::string_view line) {
    std::lock_guard lock(output_mutex);
    std::cerr << line << '\n' << std::flush;
  };
  pictor_kiln::WorkerPool pool(pool_options);
  if (!requests.empty()) return send_arguments(pool, requests, options.timeout);
  const std::size_t window = pool_options.workers * pool_options.pipeline_depth * 2;
  return send_lines(pool, std::cin, options.timeout, window);
}
