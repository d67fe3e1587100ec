// The part every NVIDIA library's error value shares.
//
// Each library's error (CublasError, CurandError, NvrtcError, RuntimeError;
// DriverError has the same shape, see driver/result.h, and shares only
// check_status) is one nonzero 32-bit status of that library: copied
// freely, owning nothing, equal when the statuses are. LibraryError<Derived>
// holds the status and gives the comparison and Display (the same text as
// the error's Debug form); each error keeps its own name for the status
// (status(), or result() for NVRTC), its own default and its own texts.
// NamedStatusError adds the Debug form of the libraries whose status names
// the layer knows itself: "<TypeName>(<STATUS_NAME>)", or the number for a
// value outside the list. check_status turns a raw status into a Result.
//
// A derived error supplies:
//   kUnknownStatus  the status of a default-constructed error (Result<void,
//                   E> needs one; it is never observed)
//   debug()         its Debug text (NamedStatusError writes it from
//                   kTypeName and kStatusNames)
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace gantry {

template <class Derived>
class LibraryError {
 public:
  LibraryError() noexcept : code_(Derived::kUnknownStatus) {}
  explicit LibraryError(uint32_t code) noexcept : code_(code) {}

  std::string display() const { return static_cast<const Derived&>(*this).debug(); }

  friend bool operator==(const LibraryError&, const LibraryError&) = default;

 protected:
  uint32_t code() const noexcept { return code_; }

 private:
  uint32_t code_;
};

// One entry of a library's status list.
struct StatusName {
  uint32_t value;
  std::string_view name;
};

// Derived also supplies kTypeName ("CublasError") and kStatusNames, the
// library's statuses with NVIDIA's names.
template <class Derived>
class NamedStatusError : public LibraryError<Derived> {
 public:
  using LibraryError<Derived>::LibraryError;

  // NVIDIA's name of `status`, or nullopt for a value outside the list.
  static std::optional<std::string_view> name_of(uint32_t status) {
    for (const StatusName& s : Derived::kStatusNames) {
      if (s.value == status) return s.name;
    }
    return std::nullopt;
  }

  // "<TypeName>(NAME)"; a value outside the list is written as its number.
  std::string debug() const {
    std::optional<std::string_view> name = name_of(this->code());
    std::string out(Derived::kTypeName);
    out += '(';
    out += name ? std::string(*name) : std::to_string(this->code());
    out += ')';
    return out;
  }
};

// Success for status 0, otherwise the status as an E.
template <class E, class Status>
Result<void, E> check_status(Status status) {
  if (status == Status{}) return {};
  return Err(E(static_cast<uint32_t>(status)));
}

}  // namespace gantry
