// Error objects: the owned error results that cross from the plug-in to the
// host.
//
// An error object is one heap record: a pointer to its operations table,
// an empty stack trace and a payload. Three payload kinds exist, each with
// its own record, operations table, formatting table and type identity:
//   - a static message (abi::ErrorObject, 72 bytes): pointer and length of
//     text that lives in the plug-in's read-only data;
//   - a run-time message (MessageErrorRecord, 80 bytes): capacity, pointer
//     and length of a text buffer the record owns;
//   - a driver error (DriverErrorRecord, 64 bytes): a gantry::DriverError,
//     displayed as DriverError::display().
// The host reads every kind the same way, through ops->as_error and the
// payload's formatting table, so it never needs to know which kind it
// holds. Records and text buffers are allocated through the global
// operator new, which inside the plug-in is the host's allocator, so their
// allocations are accounted like any other allocation of metered code.
//
// Ownership: whoever holds the pointer owns the record and frees it through
// exactly one of ops->release, ops->into_boxed_error or
// ops->release_keep_payload. The holder of a boxed error (into_boxed_error)
// calls table->drop(payload) and then frees the payload object with
// host_dealloc(payload, table->size, table->align). The tables and static
// texts live in the plug-in, so every record must be freed before the
// plug-in is unloaded.
// Thread-safety: a record has one owner; the operations keep no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Payload of a run-time message: a text buffer of `capacity` bytes (none
// allocated when 0) holding `length` bytes of text.
struct MessagePayload {
  uint64_t capacity;
  char* bytes;
  uint64_t length;
};
static_assert(sizeof(MessagePayload) == 24);

struct MessageErrorRecord {
  const abi::ErrorOps* ops;
  abi::StackTrace stack_trace;
  MessagePayload payload;
};
static_assert(offsetof(MessageErrorRecord, payload) == 56);
static_assert(sizeof(MessageErrorRecord) == 80);

struct DriverErrorRecord {
  const abi::ErrorOps* ops;
  abi::StackTrace stack_trace;
  gantry::DriverError payload;
};
static_assert(offsetof(DriverErrorRecord, payload) == 56);
static_assert(sizeof(DriverErrorRecord) == 64);

extern const abi::ErrorOps kMessageErrorOps;
extern const abi::ErrorFormatTable kMessageFormat;
inline constexpr abi::TypeId128 kMessageTypeId{0x51e6a0c93d7b42f8ULL, 0xa47d19e2c60b5f33ULL};

extern const abi::ErrorOps kDriverErrorOps;
extern const abi::ErrorFormatTable kDriverErrorFormat;
inline constexpr abi::TypeId128 kDriverErrorTypeId{0x0c87f3d21a9e6b54ULL, 0x6e2b9f40d17ac385ULL};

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
  // The payload's display form (empty when no error is held).
  std::string display() const;
  // Hands the record over (to be returned from entry_point, say).
  abi::ErrorObject* release() { return std::exchange(error_, nullptr); }
  // Frees the record (if any) through its table; holds nothing afterwards.
  void reset();

 private:
  abi::ErrorObject* error_ = nullptr;
};

}  // namespace zor::plugin
