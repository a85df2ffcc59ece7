// The example of pictor_kiln/worker_pool.hpp, as written there.
#include <chrono>

#include "pictor_kiln/worker_pool.hpp"

void worker_pool_example() {
  pictor_kiln::PoolOptions options;
  options.workers = 4;
  pictor_kiln::WorkerPool pool(options);
  pictor_kiln::Request request;
  request.url = "file:///photos/cat.jpg";
  pictor_kiln::Ticket ticket = pool.submit(request, std::chrono::seconds(5));
  auto reply = ticket.get();  // Result<Response, WorkerError>
}
