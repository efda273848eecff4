#pragma once

#include <cassert>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors.h"

// A value or a named error. Small and exception-free: failures cross module
// and thread boundaries only as values of this type.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, e) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // Asking for the side that is not there is a fault of the caller, which
  // the asserts catch; std::get_if throws nothing for it.
  Error error() const noexcept {
    assert(!ok());
    return *std::get_if<1>(&v_);
  }
  T& value() & noexcept {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& noexcept {
    assert(ok());
    return *std::get_if<0>(&v_);
  }
  T&& value() && noexcept {
    assert(ok());
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), e_(e) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  Error error() const noexcept {
    assert(failed_);
    return e_;
  }

 private:
  bool failed_ = false;
  Error e_ = Error::Unexpected;
};

using Status = Result<void>;

// Runs `fn` and hands back what it returns; an allocation that fails inside
// becomes Error::OutOfMemory. `fn` returns a Result, or nothing for a Status.
template <typename Fn>
auto guardAllocation(Fn&& fn) {
  using Returned = std::invoke_result_t<Fn&>;
  using Out = std::conditional_t<std::is_void_v<Returned>, Status, Returned>;
  try {
    if constexpr (std::is_void_v<Returned>) {
      fn();
      return Out{};
    } else {
      return Out(fn());
    }
  } catch (const std::bad_alloc&) {
    return Out(Error::OutOfMemory);
  }
}

// Propagates a failed Result from an expression; evaluates it once.
#define DNS_TRY(expr)                                \
  do {                                               \
    auto&& dns_try_r_ = (expr);                      \
    if (!dns_try_r_.ok()) return dns_try_r_.error(); \
  } while (0)
