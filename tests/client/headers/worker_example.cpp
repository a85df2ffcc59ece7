// The example of pictor_kiln/worker.hpp, as written there.
#include <cstdio>
#include <string>

#include "pictor_kiln/worker.hpp"

namespace {
void fail(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}
}  // namespace

void worker_example() {
  pictor_kiln::WorkerOptions options;
  options.executable = "build/bin/pictor-kiln";
  pictor_kiln::Worker worker(options);
  if (auto started = worker.start(); !started) fail(started.error().text());
  pictor_kiln::Request request;
  request.url = "file:///photos/cat.jpg";
  auto reply = worker.send(request);  // Result<Response, WorkerError>
  auto end = worker.finish();         // Result<WorkerEnd, WorkerError>
}
