// ScopedVariable: an environment variable of this process, which the
// programs it starts inherit, set for as long as the object lives.
#pragma once

#include <cstdlib>

namespace client_test {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) { set(value); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { set(nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    ::_putenv_s(name_, value ? value : "");  // "" removes it
#else
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }
  const char* name_;
};

}  // namespace client_test
