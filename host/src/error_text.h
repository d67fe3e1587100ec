// The host's side of the error objects a plug-in returns.
//
// An error object is owned by the host once entry_point has returned it.
// Its text is taken through ops->as_error and the payload's display
// operation; it is freed through ops->release, exactly once, and always
// before the plug-in is unloaded (the operations and the text live in the
// plug-in). OwnedError enforces the "exactly once" part. Not thread-safe
// per object; different objects are independent.
#pragma once

#include <string>
#include <utility>

#include "plugin/include/zor/abi.h"

namespace zor::host {

// The display text of an error object (the payload's display form).
std::string error_display_text(const abi::ErrorObject& error);

// Unique owner of one error object; releases it when destroyed.
class OwnedError {
 public:
  OwnedError() = default;
  explicit OwnedError(abi::ErrorObject* error) : error_(error) {}
  OwnedError(const OwnedError&) = delete;
  OwnedError& operator=(const OwnedError&) = delete;
  OwnedError(OwnedError&& o) noexcept : error_(std::exchange(o.error_, nullptr)) {}
  OwnedError& operator=(OwnedError&& o) noexcept {
    if (this != &o) {
      reset();
      error_ = std::exchange(o.error_, nullptr);
    }
    return *this;
  }
  ~OwnedError() { reset(); }

  explicit operator bool() const { return error_ != nullptr; }
  const abi::ErrorObject* get() const { return error_; }
  // Releases the error through its own operations table.
  void reset();

 private:
  abi::ErrorObject* error_ = nullptr;
};

}  // namespace zor::host
