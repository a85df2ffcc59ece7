// A shared object that uses the client, as a plugin or another language's
// binding does: the host loads it with dlopen() and asks it for one reply
// from a pool, so that the library's threads run inside the plugin.
#include <chrono>
#include <variant>

#include "pictor_kiln/worker_pool.hpp"

extern "C" __attribute__((visibility("default"))) int kiln_plugin_render(const char* worker) {
  pictor_kiln::PoolOptions options;
  options.command = {worker};
  options.workers = 1;
  pictor_kiln::WorkerPool pool(options);
  pictor_kiln::Request request;
  request.url = "file:///plugin.png";
  const auto reply = pool.submit(request, std::chrono::seconds(30)).get();
  if (!reply) return 1;
  const auto* report = std::get_if<pictor_kiln::Report>(&reply->content);
  return report != nullptr && report->item.has_value() ? 0 : 2;
}
