// Result<T, E>: the value of an operation that can fail, or its error.
//
// Errors are values in this code base (C++20 has no std::expected). A Result
// holds exactly one of a T or an E. Result<void, E> holds nothing or an E.
// Accessing the wrong alternative is a programming error and aborts.
//
// The destructor is noexcept exactly when both alternatives' destructors
// are. An owner whose release may panic (a library handle whose destroy
// call fails) declares its destructor noexcept(false), and the panic then
// unwinds out of the Result holding it as it would out of the owner alone.
// A std::variant could not do this: its destructor is always noexcept.
// Copies and moves follow the alternatives'; assigning never leaves a
// Result without a value: an old value that has to go is moved out first
// and released last, once this Result holds its new one.
#pragma once

#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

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
  static constexpr bool kNothrowMove = std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>;
  static constexpr bool kCopyable = std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>;
  static constexpr bool kNothrowDrop = std::is_nothrow_destructible_v<T> && std::is_nothrow_destructible_v<E>;

 public:
  Result(T value) : value_(std::move(value)), ok_(true) {}  // NOLINT
  template <class E2>
  Result(Err<E2> e) : error_(std::move(e.error)), ok_(false) {}  // NOLINT

  Result(const Result& o) requires kCopyable : ok_(o.ok_) {
    if (ok_) {
      std::construct_at(&value_, o.value_);
    } else {
      std::construct_at(&error_, o.error_);
    }
  }
  Result(Result&& o) noexcept(kNothrowMove) : ok_(o.ok_) {
    if (ok_) {
      std::construct_at(&value_, std::move(o.value_));
    } else {
      std::construct_at(&error_, std::move(o.error_));
    }
  }
  Result& operator=(const Result& o) requires kCopyable {
    if (this != &o) *this = Result(o);
    return *this;
  }
  Result& operator=(Result&& o) noexcept(kNothrowMove && kNothrowDrop && std::is_nothrow_move_assignable_v<T> &&
                                         std::is_nothrow_move_assignable_v<E>) {
    if (this == &o) return *this;
    if (ok_ && o.ok_) {
      value_ = std::move(o.value_);
    } else if (!ok_ && !o.ok_) {
      error_ = std::move(o.error_);
    } else if (ok_) {
      [[maybe_unused]] T old(std::move(value_));
      std::destroy_at(&value_);
      std::construct_at(&error_, std::move(o.error_));
      ok_ = false;
      // `old` goes here, with this Result already whole.
    } else {
      [[maybe_unused]] E old(std::move(error_));
      std::destroy_at(&error_);
      std::construct_at(&value_, std::move(o.value_));
      ok_ = true;
    }
    return *this;
  }

  ~Result() noexcept(kNothrowDrop) {
    if (ok_) {
      std::destroy_at(&value_);
    } else {
      std::destroy_at(&error_);
    }
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return value_; }
  const T& value() const& { check(true); return value_; }
  T&& value() && { check(true); return std::move(value_); }
  const E& error() const& { check(false); return error_; }
  // Moves a move-only error (an owned error object, say) out of the result.
  E&& error() && { check(false); return std::move(error_); }

 private:
  void check(bool want_ok) const {
    if (ok_ != want_ok) std::abort();
  }

  union {
    T value_;
    E error_;
  };
  bool ok_;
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
