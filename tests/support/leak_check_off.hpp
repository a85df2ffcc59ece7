// LeakCheckOff: while it lives, the workers this process starts are told not
// to run LeakSanitizer at their exit (detect_leaks=0 added to ASAN_OPTIONS),
// when this test program is sanitized. A confined worker cannot run it: it
// traces its own threads with ptrace, which the confinement's filter refuses,
// and would end with "LeakSanitizer has encountered a fatal error". The
// environment is read when a worker starts, so it is enough to hold one
// around the start.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/sanitized.hpp"

namespace kiln::testing {

class LeakCheckOff {
 public:
  LeakCheckOff() {
    if (!kSanitized) return;
    const char* old = ::getenv("ASAN_OPTIONS");
    if (old != nullptr) saved_ = old;
    const std::string options = saved_ ? *saved_ + ":detect_leaks=0" : "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  ~LeakCheckOff() {
    if (!kSanitized) return;
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  LeakCheckOff(const LeakCheckOff&) = delete;
  LeakCheckOff& operator=(const LeakCheckOff&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace kiln::testing
