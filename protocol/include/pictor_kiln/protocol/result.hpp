// Result: a value or an error, never both, for the expected failures of the
// worker and of the client library alike.
//
// Taking value() from an error, or error() from a value, is a bug in the
// caller, checked in every build type; what happens then is the Misuse
// policy's: the worker stops with a message (kiln::Result, see
// aborting_result.hpp), the client library throws BadResultAccess
// (pictor_kiln::Result, see pictor_kiln/result.hpp). One class, so both sides
// build and read results the same way.
//
// std::expected would do, but it is C++23 and clang 14 cannot use the one in
// libstdc++ 12. This header is C++17: the client's public headers include it.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace pictor_kiln {

// Wraps an error so that constructing a Result from it is unambiguous.
template <class E>
struct Err {
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

// Result<void, E>: success carries nothing.
struct Ok {};

// Misuse has two static members: value_of_error(const E&) and
// error_of_value(), each called on the matching bug and neither returning.
template <class T, class E, class Misuse>
class [[nodiscard]] BasicResult {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
  BasicResult(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  BasicResult(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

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
    if (!ok()) Misuse::value_of_error(*std::get_if<1>(&state_));
  }
  void check_error() const {
    if (ok()) Misuse::error_of_value();
  }

  std::variant<T, E> state_;
};

template <class E, class Misuse>
class [[nodiscard]] BasicResult<void, E, Misuse> {
 public:
  using error_type = E;

  BasicResult(Ok = {}) : state_(std::in_place_index<0>) {}
  template <class G>
  BasicResult(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Success has nothing to give: value() only checks that there is one, for
  // a caller that knows the operation cannot fail.
  void value() const {
    if (!ok()) Misuse::value_of_error(*std::get_if<1>(&state_));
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

 private:
  void check_error() const {
    if (ok()) Misuse::error_of_value();
  }

  std::variant<std::monostate, E> state_;
};

}  // namespace pictor_kiln
