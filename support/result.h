// Result<T, E>: the value of an operation that can fail, or its error.
//
// Errors are values in this code base (C++20 has no std::expected). A Result
// holds exactly one of a T or an E. Result<void, E> holds nothing or an E.
// Accessing the wrong alternative is a programming error and aborts.
//
// A Result passes on a panic from its value's destructor: an owner whose
// release may panic (a library handle whose destroy call fails) declares
// its destructor noexcept(false), and the panic then unwinds out of the
// Result holding it as it would out of the owner alone. The storage is a
// std::variant, whose destructor and assignments are noexcept where the
// alternatives' moves are; for alternatives whose destructor may throw,
// detail::ThrowingDropStorage moves the value out of the variant first and
// releases it in a frame a panic may leave.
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

namespace detail {

// A std::variant whose held value is released outside the variant's own
// (noexcept) destructor and assignments, so that a throwing release leaves
// the variant whole and the exception goes on. Requires that a moved-from
// value releases nothing (the owners' handles are null once moved from).
template <class T, class E>
class ThrowingDropStorage : public std::variant<T, E> {
  using Variant = std::variant<T, E>;

 public:
  using Variant::Variant;
  ThrowingDropStorage(const ThrowingDropStorage&) = default;
  ThrowingDropStorage(ThrowingDropStorage&&) = default;

  ThrowingDropStorage& operator=(const ThrowingDropStorage& o)
    requires std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E> {
    if (this != &o) *this = ThrowingDropStorage(o);
    return *this;
  }
  // The old value goes last, once this variant holds the new one.
  ThrowingDropStorage& operator=(ThrowingDropStorage&& o) noexcept(false) {
    if (this != &o) {
      ThrowingDropStorage old(std::move(*this));
      static_cast<Variant&>(*this) = std::move(static_cast<Variant&>(o));
    }
    return *this;
  }

  ~ThrowingDropStorage() noexcept(false) {
    Variant& v = *this;
    if (v.index() == 0) {
      [[maybe_unused]] T released(std::move(std::get<0>(v)));
    } else if (v.index() == 1) {
      [[maybe_unused]] E released(std::move(std::get<1>(v)));
    }
  }
};

template <class T, class E>
using ResultStorage = std::conditional_t<std::is_nothrow_destructible_v<T> && std::is_nothrow_destructible_v<E>,
                                         std::variant<T, E>, ThrowingDropStorage<T, E>>;

}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // A value built in place from `args` (nothing moved on the way).
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}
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
  detail::ResultStorage<T, E> v_;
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
