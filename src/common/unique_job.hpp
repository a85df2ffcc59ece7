// UniqueJob: a type-erased, move-only `void()` callable.
//
// Blocking jobs carry completion handlers that cannot be copied, which rules
// out std::function (and std::move_only_function is C++23).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kiln {

class UniqueJob {
 public:
  UniqueJob() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueJob> && std::is_invocable_v<std::decay_t<F>&>)
  UniqueJob(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& fn) : f(std::move(fn)) {}
    explicit Impl(const F& fn) : f(fn) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace kiln
