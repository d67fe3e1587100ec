// Error objects: the owned error results that cross from the plug-in to the
// host.
//
// An error object is one 72-byte heap record (abi::ErrorObject): a pointer to
// its operations table, an empty stack trace and a static message payload
// (pointer and length of text that lives in the plug-in's read-only data).
// The record is allocated through the global operator new, which inside the
// plug-in is the host's allocator, so its allocation is accounted like any
// other allocation of metered code.
//
// Ownership: whoever holds the pointer owns the record and frees it through
// exactly one of ops->release, ops->into_boxed_error or
// ops->release_keep_payload. The table and the message text live in the
// plug-in, so every record must be freed before the plug-in is unloaded.
// Thread-safety: a record has one owner; the operations keep no shared state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "gantry/src/driver/result.h"
#include "plugin/include/zor/abi.h"

namespace zor::plugin {

// Builds an error object whose payload is `message`. The text is not
// copied: it must outlive the record (a string literal).
abi::ErrorObject* make_static_error(std::string_view message);

// The operations table every record built here points to.
extern const abi::ErrorOps kStaticErrorOps;

// The formatting table of a static message payload: display writes the
// text as it stands, debug writes it as a quoted string. The holder of a
// boxed error (into_boxed_error) calls drop(payload) and then frees the
// payload with host_dealloc(payload, size, align).
extern const abi::ErrorFormatTable kStaticMessageFormat;

// Identity of the static message payload type, for payload_by_type.
inline constexpr abi::TypeId128 kStaticMessageTypeId{0x9d3c5a4e11f07b21ULL, 0x3e8ac6d254b90f17ULL};

// Builds an error object whose payload is a message made at run time: the
// 24-byte form (capacity, pointer, length) owning a copy of `message`.
// The record is 80 bytes; release frees the text too.
abi::ErrorObject* make_message_error(std::string message);

// Builds an error object whose payload is `error`; its display form is
// the DriverError's display text.
abi::ErrorObject* make_driver_error(gantry::DriverError error);

// Unique owner of one error object: releases it through its own table
// when destroyed. Move-only.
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
  // The payload's display form.
  std::string display() const;
  // Hands the record over (to be returned from entry_point, say).
  abi::ErrorObject* release() { return std::exchange(error_, nullptr); }
  void reset();

 private:
  abi::ErrorObject* error_ = nullptr;
};


}  // namespace zor::plugin
