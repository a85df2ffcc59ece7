// A small result type: a value or an error, never both.
//
// Expected failures (end of input, a failed stream, a malformed body) travel
// as values of this type. std::expected would do, but clang 14 cannot use the
// one in libstdc++ 12.
//
// Reading the value of an error, or the error of a value, is checked in every
// build type: it stops the process with a message (see broken_rule.hpp).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "common/broken_rule.hpp"

namespace kiln {

// Wraps an error so that constructing a Result from it is unambiguous.
template <class E>
struct Err {
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
  requires std::is_constructible_v<T, U&&> Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    check_value();
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    check_value();
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&state_));
  }
  E& error() & {
    check_error();
    return *std::get_if<1>(&state_);
  }
  const E& error() const& {
    check_error();
    return *std::get_if<1>(&state_);
  }
  E&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&state_));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check_value() const {
    if (!ok()) stop_on_broken_rule("kiln::Result: value() of an error");
  }
  void check_error() const {
    if (ok()) stop_on_broken_rule("kiln::Result: error() of a value");
  }

  std::variant<T, E> state_;
};

// Result<void, E>: success carries nothing.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using error_type = E;

  Result(Ok = {}) : state_(std::in_place_index<0>) {}
  template <class G>
  Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Success has nothing to give: value() only checks that there is one, for
  // a caller that knows the operation cannot fail.
  void value() const { check_value(); }
  E& error() & {
    check_error();
    return *std::get_if<1>(&state_);
  }
  const E& error() const& {
    check_error();
    return *std::get_if<1>(&state_);
  }
  E&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&state_));
  }

 private:
  void check_value() const {
    if (!ok()) stop_on_broken_rule("kiln::Result: value() of an error");
  }
  void check_error() const {
    if (ok()) stop_on_broken_rule("kiln::Result: error() of a value");
  }

  std::variant<std::monostate, E> state_;
};

}  // namespace kiln
