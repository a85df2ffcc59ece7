#include "platform/stack_overflow.hpp"

#include <windows.h>

#include <string>

#include "platform/thread_name.hpp"

namespace kiln {

namespace {

// Room the system keeps below an overflowed stack for the handler below.
constexpr ULONG kHandlerStackBytes = 32 * 1024;

// Per thread, the report line, prepared while the thread still has stack.
// Plain system thread-local storage: reading it allocates nothing, which
// C++ thread_local variables may do on first use.
DWORD g_report_slot = TLS_OUT_OF_INDEXES;

LONG CALLBACK report_overflow(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    const auto* report = static_cast<const std::string*>(::TlsGetValue(g_report_slot));
    const HANDLE error_output = ::GetStdHandle(STD_ERROR_HANDLE);
    if (report != nullptr && error_output != nullptr && error_output != INVALID_HANDLE_VALUE) {
      DWORD written;
      ::WriteFile(error_output, report->data(), static_cast<DWORD>(report->size()), &written,
                  nullptr);
    }
  }
  // The fault takes its ordinary course: the system ends the process with
  // its stack-overflow status.
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void report_stack_overflow_on_this_thread() {
  static const bool installed = [] {
    g_report_slot = ::TlsAlloc();
    return g_report_slot != TLS_OUT_OF_INDEXES &&
           ::AddVectoredExceptionHandler(1, &report_overflow) != nullptr;
  }();
  if (!installed) return;

  ULONG guarantee = kHandlerStackBytes;
  ::SetThreadStackGuarantee(&guarantee);
  // Kept for the thread's whole life: an overflow may come at any time.
  auto* report = new std::string("\nthread '" + std::string(current_thread_name()) +
                                 "' has overflowed its stack\n");
  delete static_cast<std::string*>(::TlsGetValue(g_report_slot));
  ::TlsSetValue(g_report_slot, report);
}

}  // namespace kiln
