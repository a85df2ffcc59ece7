// Result: a value or an error, never both, for the client's expected failures.
// Err wraps an error to build one from, Ok is the success of a Result<void, E>
// (both from pictor_kiln/protocol/result.hpp, the class the worker uses too).
//
// Taking value() from an error is a bug in the caller; it throws
// BadResultAccess (naming the error when it has a text form) in every build
// type, so such a bug is reported where it happens instead of reading garbage.
// std::expected would do, but clang 14 cannot use the one in libstdc++ 12.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pictor_kiln/export.hpp"
#include "pictor_kiln/protocol/result.hpp"

namespace pictor_kiln {

// Thrown by value() of a Result holding an error, and by error() of one
// holding a value.
class PICTOR_KILN_API BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

// Whether an error has a text() that makes a std::string.
template <class E, class = void>
struct has_text : std::false_type {};
template <class E>
struct has_text<E, std::void_t<decltype(std::string(std::declval<const E&>().text()))>>
    : std::true_type {};

// What a failed value() says about the error it found instead.
template <class E>
std::string describe_error(const E& error) {
  if constexpr (has_text<E>::value) {
    return "value() of a Result that holds an error: " + std::string(error.text());
  } else if constexpr (std::is_convertible_v<const E&, std::string>) {
    return "value() of a Result that holds an error: " + std::string(error);
  } else {
    return "value() of a Result that holds an error";
  }
}

// A Result's misuse, thrown.
struct ThrowOnMisuse {
  template <class E>
  [[noreturn]] static void value_of_error(const E& error) {
    throw BadResultAccess(describe_error(error));
  }
  [[noreturn]] static void error_of_value() {
    throw BadResultAccess("error() of a Result that holds a value");
  }
};

}  // namespace detail

// value() and error() as in pictor_kiln/protocol/result.hpp; a misuse throws.
template <class T, class E>
using Result = BasicResult<T, E, detail::ThrowOnMisuse>;

}  // namespace pictor_kiln
