#include "platform/stack_overflow.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/thread_name.hpp"

namespace kiln {

namespace {

// The guard area below a thread's stack where an overflow faults.
thread_local std::uintptr_t t_guard_low = 0;
thread_local std::uintptr_t t_guard_high = 0;
thread_local char t_report[96] = {};

void on_fault(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (address >= t_guard_low && address < t_guard_high) {
    // Only async-signal-safe calls here: the line was prepared in advance.
    (void)!::write(STDERR_FILENO, t_report, std::strlen(t_report));
  }
  // Let the fault take its ordinary course.
  ::signal(signal, SIG_DFL);
}

}  // namespace

void report_stack_overflow_on_this_thread() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* stack_low = nullptr;
  std::size_t stack_size = 0;
  std::size_t guard_size = 0;
  ::pthread_attr_getstack(&attributes, &stack_low, &stack_size);
  ::pthread_attr_getguardsize(&attributes, &guard_size);
  ::pthread_attr_destroy(&attributes);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (guard_size < page) guard_size = page;
  t_guard_high = reinterpret_cast<std::uintptr_t>(stack_low);
  t_guard_low = t_guard_high - guard_size;

  const std::string report =
      "\nthread '" + std::string(current_thread_name()) + "' has overflowed its stack\n";
  std::strncpy(t_report, report.c_str(), sizeof t_report - 1);

  // The handler needs a stack of its own: the thread's is exhausted. It is
  // given back when the thread ends (blocking threads come and go).
  struct AlternateStack {
    void* memory = nullptr;
    ~AlternateStack() {
      if (memory == nullptr) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
      std::free(memory);
    }
  };
  static thread_local AlternateStack alternate;
  if (alternate.memory == nullptr) {
    const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
    alternate.memory = std::malloc(size);
    if (alternate.memory == nullptr) return;
    stack_t stack{};
    stack.ss_sp = alternate.memory;
    stack.ss_size = size;
    ::sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = &on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace kiln
