// kiln-send: sends requests given as JSON to a pictor-kiln worker and prints
// its replies as JSON. See kHelpText in send_options.cpp.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "pictor_kiln/client.hpp"
#include "pictor_kiln/json_form.hpp"
#include "send_options.hpp"

namespace {

namespace client = pictor_kiln;

constexpr int kAllAnswered = 0;
constexpr int kWorkerFailed = 1;
constexpr int kBadInput = 2;

int complain(const std::string& message, int status) {
  std::cerr << "kiln-send: " << message << '\n' << std::flush;
  return status;
}

// The worker beside kiln-send, as in the build tree, or else where an
// installation puts it.
std::string default_worker_path(const char* argv0) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) self = argv0;
  const std::filesystem::path beside = self.parent_path() / "pictor-kiln";
  if (std::filesystem::exists(beside, error)) return beside.string();
  return (self.parent_path() / KILN_INSTALLED_WORKER_FROM_BIN).lexically_normal().string();
}

bool is_blank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Sends one request and prints its reply; false after a failure (reported).
bool send_and_print(client::Worker& worker, const pictor_kiln::Request& request,
                    const std::string& where) {
  auto reply = worker.send(request);
  if (!reply) {
    // The worker's log lines have been passed through already.
    complain(where + ": " + reply.error().summary(), kWorkerFailed);
    return false;
  }
  std::cout << client::response_to_json(reply.value()) << '\n' << std::flush;
  return true;
}

int finish(client::Worker& worker, int status_if_ended_well) {
  auto end = worker.finish();
  if (!end) return complain(end.error().summary(), kWorkerFailed);
  return status_if_ended_well;
}

int send_arguments(client::Worker& worker, const std::vector<pictor_kiln::Request>& requests,
                   const std::vector<kiln_send::RequestArgument>& arguments) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string where = "request " + std::to_string(i + 1) + " (argument " +
                              std::to_string(arguments[i].position) + ")";
    if (!send_and_print(worker, requests[i], where)) return kWorkerFailed;
  }
  return finish(worker, kAllAnswered);
}

int send_lines(client::Worker& worker, std::istream& in) {
  std::string line;
  for (long number = 1; std::getline(in, line); ++number) {
    if (is_blank(line)) continue;
    const std::string where = "line " + std::to_string(number);
    auto request = client::request_from_json(line);
    if (!request) {
      complain(where + ": not a valid request, not sent: " + request.error(), kBadInput);
      return finish(worker, kBadInput);
    }
    if (!send_and_print(worker, request.value(), where)) return kWorkerFailed;
  }
  return finish(worker, kAllAnswered);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  auto parsed = kiln_send::parse_send_options(argc, argv);
  if (!parsed) {
    return complain(parsed.error() + " (see kiln-send --help)", kBadInput);
  }
  const kiln_send::SendOptions& options = parsed.value();
  if (options.help) {
    std::cout << kiln_send::kHelpText;
    return kAllAnswered;
  }

  // Every request argument is checked before anything is started.
  std::vector<pictor_kiln::Request> requests;
  for (std::size_t i = 0; i < options.requests.size(); ++i) {
    auto request = client::request_from_json(options.requests[i].json);
    if (!request) {
      return complain("request " + std::to_string(i + 1) + " (argument " +
                          std::to_string(options.requests[i].position) +
                          "): not a valid request, nothing sent: " + request.error(),
                      kBadInput);
    }
    requests.push_back(std::move(request).value());
  }

  client::Worker worker({
      .executable = options.worker.value_or(default_worker_path(argv[0])),
      .arguments = {},
      .timeout = options.timeout,
      .on_log_line = [](std::string_view line) { std::cerr << line << '\n'
                                                           << std::flush; },
  });
  if (auto started = worker.start(); !started) {
    return complain(started.error().summary(), kWorkerFailed);
  }
  if (!options.requests.empty()) return send_arguments(worker, requests, options.requests);
  return send_lines(worker, std::cin);
}
