// pictor-kiln: a worker that serves thumbnail-rendering requests from its
// parent over the standard streams.
#include "main/service.hpp"
#include "main/start.hpp"

int main() {
  return kiln::start(&kiln::run_service);
}
