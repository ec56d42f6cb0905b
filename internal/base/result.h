// Result<T>: a value or the Error that prevented it.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/error.h"

namespace corvane::base {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> makes no sense");

 public:
  // NOLINTBEGIN(google-explicit-constructor): implicit on purpose, so `return value;` and
  // `return err;` both read naturally.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {
    assert(!std::get<1>(v_).ok() && "a Result cannot hold a successful Error");
  }
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // NOLINTEND(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  // Test with ok(): an Error converts to true when it holds a failure, so a Result converting to
  // true on success would read the other way round beside it.
  explicit operator bool() const = delete;

  // The error; success when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corvane::base
