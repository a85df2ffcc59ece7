// Sends one request to the installed worker and prints what came back.
#include <iostream>

#include "pictor_kiln/client.hpp"

int main() {
  pictor_kiln::WorkerOptions options;
  options.executable = KILN_WORKER;
  pictor_kiln::Worker worker(options);
  if (!worker.start()) {
    std::cerr << "the worker did not start\n";
    return 1;
  }
  pictor_kiln::Request request;
  request.url = "file:///consumer.png";
  auto reply = worker.send(request);
  if (!reply) {
    std::cerr << "no reply\n";
    return 1;
  }
  if (!worker.finish()) {
    std::cerr << "the worker did not end as a worker ends\n";
    return 1;
  }
  // The worker's fixed reply: a report holding an empty item.
  pictor_kiln::Response fixed;
  fixed.content.emplace<pictor_kiln::Report>().item.emplace();
  std::cout << "reply: " << (*reply == fixed ? "report { item { } }" : "another one") << '\n';
  return 0;
}
