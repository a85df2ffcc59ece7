// The worker as shipped, except that the system refuses one of its thread
// starts (EAGAIN, as when a process is out of threads). The argument names
// the start:
//   worker          the run time's first worker, while it is built
//   first-blocking  the first blocking thread, for the first read of input
//   later-blocking  the blocking thread started after the first one has ended
//                   for being idle, while serving
#include <cerrno>
#include <string_view>

#include "main/service.hpp"
#include "main/start.hpp"
#include "platform/native_thread.hpp"
#include "platform/threads.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // The run time starts its workers first, one per processor, then the
  // blocking threads as jobs need them.
  const auto workers = static_cast<unsigned>(kiln::processor_count());
  const std::string_view start = argv[1];
  unsigned nth = 0;
  if (start == "worker") nth = 1;
  if (start == "first-blocking") nth = workers + 1;
  if (start == "later-blocking") nth = workers + 2;
  if (nth == 0) return 2;
  kiln::NativeThread::refuse_start_for_test(nth, EAGAIN);
  return kiln::start(&kiln::run_service);
}
