// Sends one request to a worker and prints what came back.
//   kiln_consumer           to the worker KILN_WORKER names (the build's)
//   kiln_consumer default   to the worker default_worker_command() names
//   kiln_consumer where     prints that command and the C++ standard
#include <cstring>
#include <iostream>
#include <string>
#include <variant>

#include "pictor_kiln/client.hpp"
#include "pictor_kiln/installed_worker.hpp"

namespace {

pictor_kiln::Request request_for(const char* url) {
  pictor_kiln::Request request;
  request.url = url;
  return request;
}
bool is_report_with_item(const pictor_kiln::Response& reply) {
  const auto* report = std::get_if<pictor_kiln::Report>(&reply.content);
  return report != nullptr && report->item.has_value();
}

int exchange(const std::string& executable) {
  pictor_kiln::WorkerOptions options;
  options.executable = executable;
  pictor_kiln::Worker worker(options);
  if (auto started = worker.start(); !started) {
    std::cerr << "the worker did not start: " << started.error().text() << '\n';
    return 1;
  }
  auto reply = worker.send(request_for("file:///consumer.png"));
  if (!reply) {
    std::cerr << "no reply: " << reply.error().text() << '\n';
    return 1;
  }
  if (!worker.finish()) {
    std::cerr << "the worker did not end as a worker ends\n";
    return 1;
  }
  std::cout << (is_report_with_item(*reply) ? "reply: a report with an item" : "reply: other")
            << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "where") == 0) {
    for (const std::string& word : pictor_kiln::default_worker_command()) std::cout << word << '\n';
    std::cout << "C++ " << __cplusplus << '\n';
    return 0;
  }
  if (std::strcmp(mode, "default") == 0) return exchange(pictor_kiln::default_worker_command()[0]);
  return exchange(KILN_WORKER);
}
