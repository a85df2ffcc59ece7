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

#include <cstddef>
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

namespace result_detail {

// Alternative I of a Result's state, with the state's constness and value
// category: what value() and error() give in each of their overloads.
template <std::size_t I, class State>
decltype(auto) alternative(State&& state) {
  auto* held = std::get_if<I>(&state);
  if constexpr (std::is_lvalue_reference_v<State>) {
    return *held;
  } else {
    return std::move(*held);
  }
}

template <class Misuse, class State>
decltype(auto) value_of(State&& state) {
  if (state.index() != 0) Misuse::value_of_error(*std::get_if<1>(&state));
  return alternative<0>(std::forward<State>(state));
}

template <class Misuse, class State>
decltype(auto) error_of(State&& state) {
  if (state.index() == 0) Misuse::error_of_value();
  return alternative<1>(std::forward<State>(state));
}

}  // namespace result_detail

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

  T& value() & { return result_detail::value_of<Misuse>(state_); }
  const T& value() const& { return result_detail::value_of<Misuse>(state_); }
  T&& value() && { return result_detail::value_of<Misuse>(std::move(state_)); }
  E& error() & { return result_detail::error_of<Misuse>(state_); }
  const E& error() const& { return result_detail::error_of<Misuse>(state_); }
  E&& error() && { return result_detail::error_of<Misuse>(std::move(state_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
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
  E& error() & { return result_detail::error_of<Misuse>(state_); }
  const E& error() const& { return result_detail::error_of<Misuse>(state_); }
  E&& error() && { return result_detail::error_of<Misuse>(std::move(state_)); }

 private:
  std::variant<std::monostate, E> state_;
};

}  // namespace pictor_kiln
