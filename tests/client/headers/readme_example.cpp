// The example in README.md's "Embedding", as written there.
#include <chrono>
#include <iostream>
#include <vector>

#include <pictor_kiln/worker_pool.hpp>

namespace {
void use(const pictor_kiln::Response&) {}
}  // namespace

void readme_example() {
  pictor_kiln::PoolOptions options;
  options.command = {"/opt/kiln/bin/pictor-kiln"};  // installed: pictor_kiln_WORKER
  options.workers = 4;
  pictor_kiln::WorkerPool pool(options);
  std::vector<pictor_kiln::Ticket> tickets;
  for (const char* url : {"file:///photos/a.jpg", "file:///photos/b.jpg"}) {
    pictor_kiln::Request request;
    request.url = url;
    tickets.push_back(pool.submit(request, std::chrono::seconds(5)));  // its own deadline
  }
  for (const pictor_kiln::Ticket& ticket : tickets) {
    const pictor_kiln::RequestResult reply = ticket.get();  // waits; ticket.cancel() gives up
    if (!reply)
      std::cerr << reply.error().text() << '\n';  // exit status, last log lines
    else
      use(reply.value());  // a pictor_kiln::Response
  }
}
