#include "plugin/src/error_object.h"

#include "support/debug_quoted.h"

#include <cstdio>
#include <new>

namespace zor::plugin {
namespace {

using abi::DynError;
using abi::ErrorObject;
using abi::StaticMessage;

static_assert(sizeof(StaticMessage) == 16 && alignof(StaticMessage) == 8);
static_assert(sizeof(ErrorObject) == 72 && alignof(ErrorObject) == 8);

// A static message owns nothing: dropping it in place has nothing to do.
void drop_static_message(void* /*payload*/) {}

void display_static_message(const void* payload, abi::TextSink sink, void* context) {
  const auto* message = static_cast<const StaticMessage*>(payload);
  sink(context, message->bytes, message->length);
}

void debug_static_message(const void* payload, abi::TextSink sink, void* context) {
  const auto* message = static_cast<const StaticMessage*>(payload);
  const std::string quoted = debug_quoted(std::string_view(message->bytes, message->length));
  sink(context, quoted.data(), quoted.size());
}

// The stack trace is never captured, so releasing the record frees only
// the record itself; a static payload needs no release of its own.
void release(ErrorObject* error) { delete error; }

DynError as_error(const ErrorObject* error) {
  return DynError{const_cast<StaticMessage*>(&error->payload), &kStaticMessageFormat};
}

DynError into_boxed_error(ErrorObject* error) {
  // Allocated with the payload's own alignment, so that a holder freeing
  // it by the table's size and alignment returns exactly what was taken.
  void* memory = ::operator new(sizeof(StaticMessage), std::align_val_t(alignof(StaticMessage)));
  auto* boxed = ::new (memory) StaticMessage(error->payload);
  delete error;
  return DynError{boxed, &kStaticMessageFormat};
}

void* payload_by_type(ErrorObject* error, abi::TypeId128 type) {
  if (type.low == kStaticMessageTypeId.low && type.high == kStaticMessageTypeId.high) {
    return &error->payload;
  }
  return nullptr;
}

// Used after the payload was moved out by its reader: frees the record
// and its stack trace, never the payload.
void release_keep_payload(ErrorObject* error) { delete error; }

}  // namespace

const abi::ErrorFormatTable kStaticMessageFormat{
    drop_static_message, sizeof(StaticMessage), alignof(StaticMessage), display_static_message,
    debug_static_message};

const abi::ErrorOps kStaticErrorOps{release, as_error, into_boxed_error, payload_by_type,
                                    release_keep_payload};

ErrorObject* make_static_error(std::string_view message) {
  return new ErrorObject{&kStaticErrorOps, abi::StackTrace{}, StaticMessage{message.data(), message.size()}};
}


}  // namespace zor::plugin
