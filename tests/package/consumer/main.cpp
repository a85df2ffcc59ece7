// Sends one request to the installed worker and prints what came back.
#include <iostream>

#include "pictor_kiln/client.hpp"

int main() {
  pictor_kiln::Worker worker({.executable = KILN_WORKER});
  if (!worker.start()) {
    std::cerr << "the worker did not start\n";
    return 1;
  }
  pictor_kiln::Request request;
  request.set_url("file:///consumer.png");
  auto reply = worker.send(request);
  if (!reply) {
    std::cerr << "no reply\n";
    return 1;
  }
  if (!worker.finish()) {
    std::cerr << "the worker did not end as a worker ends\n";
    return 1;
  }
  std::cout << "reply: " << reply->ShortDebugString() << '\n';
  return 0;
}
