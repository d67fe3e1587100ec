// Compile-time comparison of two C function types for call compatibility.
//
// Used by the optional checks that compile this project's declarations of
// NVIDIA's entry points beside NVIDIA's own headers. "Matches" means: the
// same number of parameters and, for the result and each parameter,
//   - integers and enumerations: the same size (an enum declared here as int
//     matches NVIDIA's 4-byte enum; int64_t matches long long);
//   - floating types: the same type;
//   - pointers: the same constness of the pointee and matching pointees,
//     where two records (struct, class, union) match when either is
//     incomplete (an opaque handle: the layer never looks inside) or both
//     are complete with the same size and alignment (complex numbers, small
//     structs), two function types match by these same rules, and two
//     arrays match when they have the same extent and matching elements;
//   - records passed by value: the same size and alignment;
//   - void matches only void.
// Anything else is a mismatch, reported by a static_assert naming the entry
// point.
#pragma once

#include <cstddef>
#include <type_traits>

namespace gantry::abi {

template <class T, class = void>
struct IsComplete : std::false_type {};
template <class T>
struct IsComplete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

// Structs, classes and unions.
template <class T>
struct IsRecord : std::bool_constant<std::is_class_v<T> || std::is_union_v<T>> {};

template <class A, class B>
constexpr bool same_value_type();

template <class F, class G>
struct FnMatch : std::false_type {};
template <class RA, class... A, class RB, class... B>
struct FnMatch<RA(A...), RB(B...)> {
  static constexpr bool value = [] {
    if constexpr (sizeof...(A) != sizeof...(B)) {
      return false;
    } else {
      return same_value_type<RA, RB>() && (same_value_type<A, B>() && ...);
    }
  }();
};

template <class A, class B>
constexpr bool same_pointee() {
  if constexpr (std::is_const_v<A> != std::is_const_v<B>) {
    return false;
  } else {
    using PA = std::remove_cv_t<A>;
    using PB = std::remove_cv_t<B>;
    if constexpr (IsRecord<PA>::value && IsRecord<PB>::value) {
      if constexpr (!IsComplete<PA>::value || !IsComplete<PB>::value) {
        return true;  // an opaque handle on either side
      } else {
        return sizeof(PA) == sizeof(PB) && alignof(PA) == alignof(PB);
      }
    } else if constexpr (std::is_function_v<PA> && std::is_function_v<PB>) {
      return FnMatch<PA, PB>::value;
    } else if constexpr (std::is_array_v<PA> && std::is_array_v<PB>) {
      return std::extent_v<PA> == std::extent_v<PB> &&
             same_pointee<std::remove_extent_t<PA>, std::remove_extent_t<PB>>();
    } else {
      return same_value_type<PA, PB>();
    }
  }
}

template <class A0, class B0>
constexpr bool same_value_type() {
  using A = std::remove_cv_t<A0>;
  using B = std::remove_cv_t<B0>;
  if constexpr (std::is_void_v<A> || std::is_void_v<B>) {
    return std::is_void_v<A> && std::is_void_v<B>;
  } else if constexpr (std::is_pointer_v<A> && std::is_pointer_v<B>) {
    return same_pointee<std::remove_pointer_t<A>, std::remove_pointer_t<B>>();
  } else if constexpr ((std::is_integral_v<A> || std::is_enum_v<A>) &&
                       (std::is_integral_v<B> || std::is_enum_v<B>)) {
    return sizeof(A) == sizeof(B);
  } else if constexpr (std::is_floating_point_v<A> || std::is_floating_point_v<B>) {
    return std::is_same_v<A, B>;
  } else if constexpr (IsRecord<A>::value && IsRecord<B>::value) {
    return sizeof(A) == sizeof(B) && alignof(A) == alignof(B);
  } else {
    return false;
  }
}

// True when function pointer types F and G are call-compatible (see above).
template <class F, class G>
inline constexpr bool kFnMatches = FnMatch<std::remove_pointer_t<F>, std::remove_pointer_t<G>>::value;

}  // namespace gantry::abi
