// Result: a value or an error, never both, for the client's expected failures.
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

namespace pictor_kiln {

// Thrown by value() of a Result holding an error, and by error() of one
// holding a value.
class PICTOR_KILN_API BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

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

[[noreturn]] inline void throw_no_error() {
  throw BadResultAccess("error() of a Result that holds a value");
}

}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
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
    if (!ok()) throw BadResultAccess(detail::describe_error(*std::get_if<1>(&state_)));
  }
  void check_error() const {
    if (ok()) detail::throw_no_error();
  }

  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using error_type = E;

  Result(Ok = {}) : state_(std::in_place_index<0>) {}
  template <class G>
  Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Throws BadResultAccess when the result holds an error.
  void value() const {
    if (!ok()) throw BadResultAccess(detail::describe_error(*std::get_if<1>(&state_)));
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
    if (ok()) detail::throw_no_error();
  }

  std::variant<std::monostate, E> state_;
};

}  // namespace pictor_kiln
