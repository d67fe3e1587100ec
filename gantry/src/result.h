// Result<T, E>: the value of an operation that can fail, or its error.
//
// Errors are values in this code base (C++20 has no std::expected). A Result
// holds exactly one of a T or an E. Result<void, E> holds nothing or an E.
// Accessing the wrong alternative is a programming error and aborts.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace gantry {

template <class E>
struct Err {
  // A constructor, so that Err(e) also works where the compiler lacks
  // parenthesised aggregate initialisation (clang-14).
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  const E& error() const& { check(false); return std::get<1>(v_); }
  // Moves a move-only error (an owned error object, say) out of the result.
  E&& error() && { check(false); return std::get<1>(std::move(v_)); }

 private:
  void check(bool want_ok) const {
    if (ok() != want_ok) std::abort();
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  Result(Err<E2> e) : err_(E(std::move(e.error))), has_err_(true) {}  // NOLINT

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const { if (has_err_) std::abort(); }
  const E& error() const& { if (!has_err_) std::abort(); return err_; }
  E&& error() && { if (!has_err_) std::abort(); return std::move(err_); }

 private:
  E err_{};
  bool has_err_ = false;
};

}  // namespace gantry
