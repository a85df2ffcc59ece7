// kiln::Result: the Result of the worker and of the library's insides, which
// stops the process with a message on a misuse (see broken_rule.hpp).
#pragma once

#include "pictor_kiln/protocol/broken_rule.hpp"
#include "pictor_kiln/protocol/result.hpp"

namespace kiln {

struct StopOnMisuse {
  template <class E>
  [[noreturn]] static void value_of_error(const E&) noexcept {
    stop_on_broken_rule("kiln::Result: value() of an error");
  }
  [[noreturn]] static void error_of_value() noexcept {
    stop_on_broken_rule("kiln::Result: error() of a value");
  }
};

template <class T, class E>
using Result = pictor_kiln::BasicResult<T, E, StopOnMisuse>;
using pictor_kiln::Err;
using pictor_kiln::Ok;

}  // namespace kiln
