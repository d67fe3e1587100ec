/*
 * Builds the error objects that are handed across the plug-in boundary and supplies the operations
 * that read and free them. Three kinds exist: fixed text, text made at run time, and a driver
 * error. Each kind has a maker, a record that starts with its operations table and an empty stack
 * trace, and a formatting table for its payload. Holders go through the table in the record, so
 * they need not know which kind they have. as_error only lends a view, while release,
 * into_boxed_error and release_keep_payload each free the record, so just one of those may be
 * called, and last.
 */
#include "plugin/src/error_object.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "support/debug_quoted.h"

namespace zor::plugin {
namespace {

using abi::DynError;
using abi::ErrorObject;
using abi::StaticMessage;

// 8 bytes of table pointer, 48 of stack trace and 16 of message give 72 without padding. The 16
// and 8 are also what the formatting table reports for a boxed message.
static_assert(sizeof(StaticMessage) == 16 && alignof(StaticMessage) == 8);
static_assert(sizeof(ErrorObject) == 72 && alignof(ErrorObject) == 8);

// A static message owns nothing: dropping it in place has nothing to do.
void drop_static_message(void* /*payload*/) {}

void display_static_message(const void* payload, abi::TextSink sink, void* context) {
  const auto* message = static_cast<const StaticMessage*>(payload);
  // The length travels with the bytes, so the text needs no terminating zero.
  sink(context, message->bytes, message->length);
}

void debug_static_message(const void* payload, abi::TextSink sink, void* context) {
  const auto* message = static_cast<const StaticMessage*>(payload);
  // The quoted form lives only until this function returns, so the sink has to copy what it wants
  // to keep.
  const std::string quoted = debug_quoted(std::string_view(message->bytes, message->length));
  sink(context, quoted.data(), quoted.size());
}

// The stack trace is never captured, so releasing the record frees only
// the record itself; a static payload needs no release of its own.
void release(ErrorObject* error) { delete error; }

// The view points into the record: it ends with the record, and its holder must not drop or free
// it. The cast is needed because DynError carries a non-const payload pointer.
DynError as_error(const ErrorObject* error) {
  return DynError{const_cast<StaticMessage*>(&error->payload), &kStaticMessageFormat};
}

DynError into_boxed_error(ErrorObject* error) {
  // Allocated with the payload's own alignment, so that a holder freeing
  // it by the table's size and alignment returns exactly what was taken.
  void* memory = ::operator new(sizeof(StaticMessage), std::align_val_t(alignof(StaticMessage)));
  // Copy before the delete, since the source lies inside the record. Afterwards `error` is
  // dangling and only the box remains.
  auto* boxed = ::new (memory) StaticMessage(error->payload);
  delete error;
  return DynError{boxed, &kStaticMessageFormat};
}

// Both halves of the type id must match. The pointer returned leads into the record, which still
// owns that memory.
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

// Only the pointer and length are stored, so the message bytes must outlive the error, as those of
// a string literal do.
ErrorObject* make_static_error(std::string_view message) {
  return new ErrorObject{&kStaticErrorOps, abi::StackTrace{}, StaticMessage{message.data(), message.size()}};
}

// ---- Run-time messages -------------------------------------------------------

namespace {

bool same_type(abi::TypeId128 a, abi::TypeId128 b) { return a.low == b.low && a.high == b.high; }

void sink_text(abi::TextSink sink, void* context, const std::string& text) {
  sink(context, text.data(), text.size());
}

// Valid only for records from make_message_error, whose table is what leads here. Such a record
// must be read and deleted as its real type, because its payload is not the StaticMessage that
// ErrorObject declares.
MessageErrorRecord* message_record(ErrorObject* error) { return reinterpret_cast<MessageErrorRecord*>(error); }
const MessageErrorRecord* message_record(const ErrorObject* error) {
  return reinterpret_cast<const MessageErrorRecord*>(error);
}

// Frees the text buffer; the payload object itself stays where it is.
void drop_message(void* payload) {
  auto* message = static_cast<MessagePayload*>(payload);
  // Capacity 0 marks text that was not allocated, which must not reach delete. Zeroing both fields
  // below makes a second drop harmless.
  if (message->capacity != 0) ::operator delete(message->bytes, message->capacity);
  message->capacity = 0;
  message->length = 0;
}

void display_message(const void* payload, abi::TextSink sink, void* context) {
  const auto* message = static_cast<const MessagePayload*>(payload);
  sink(context, message->bytes, message->length);
}

void debug_message(const void* payload, abi::TextSink sink, void* context) {
  const auto* message = static_cast<const MessagePayload*>(payload);
  sink_text(sink, context, debug_quoted(std::string_view(message->bytes, message->length)));
}

void release_message(ErrorObject* error) {
  MessageErrorRecord* record = message_record(error);
  // The text goes first, because its pointer and capacity are stored in the record.
  drop_message(&record->payload);
  delete record;
}

DynError message_as_error(const ErrorObject* error) {
  return DynError{const_cast<MessagePayload*>(&message_record(error)->payload), &kMessageFormat};
}

DynError message_into_boxed_error(ErrorObject* error) {
  MessageErrorRecord* record = message_record(error);
  void* memory = ::operator new(sizeof(MessagePayload), std::align_val_t(alignof(MessagePayload)));
  auto* boxed = ::new (memory) MessagePayload(record->payload);  // the text moves with it
  // A plain delete rather than release_message: the box now holds the same text pointer, and
  // dropping the text here would leave it dangling.
  delete record;
  return DynError{boxed, &kMessageFormat};
}

// A reader that takes the payload over must finish with release_keep_payload, as release would
// also free the text it took.
void* message_payload_by_type(ErrorObject* error, abi::TypeId128 type) {
  return same_type(type, kMessageTypeId) ? &message_record(error)->payload : nullptr;
}

// The payload (and so its text) was taken over by the reader.
void message_release_keep_payload(ErrorObject* error) { delete message_record(error); }

// An empty text needs no buffer; its pointer still points at readable bytes.
char kEmptyText[1] = {'\0'};

}  // namespace

const abi::ErrorFormatTable kMessageFormat{drop_message, sizeof(MessagePayload), alignof(MessagePayload),
                                           display_message, debug_message};

// Entries are matched by position. The first and last have the same type, so swapping them would
// compile, yet leak the text on release and free it under a reader that had taken it.
const abi::ErrorOps kMessageErrorOps{release_message, message_as_error, message_into_boxed_error,
                                     message_payload_by_type, message_release_keep_payload};

// Copies the text, since `message` dies on return. "abc" gives capacity 3, length 3 and a 3-byte
// buffer with no terminator; an empty message gives 0 and 0 and points at kEmptyText.
ErrorObject* make_message_error(std::string message) {
  MessagePayload payload{0, kEmptyText, 0};
  if (!message.empty()) {
    payload.capacity = message.size();
    payload.bytes = static_cast<char*>(::operator new(message.size()));
    std::memcpy(payload.bytes, message.data(), message.size());
    payload.length = message.size();
  }
  auto* record = new MessageErrorRecord{&kMessageErrorOps, abi::StackTrace{}, payload};
  return reinterpret_cast<ErrorObject*>(record);
}

// ---- Driver errors -------------------------------------------------------------

namespace {

DriverErrorRecord* driver_record(ErrorObject* error) { return reinterpret_cast<DriverErrorRecord*>(error); }
const DriverErrorRecord* driver_record(const ErrorObject* error) {
  return reinterpret_cast<const DriverErrorRecord*>(error);
}

// A DriverError owns nothing.
void drop_driver_error(void* /*payload*/) {}

void display_driver_error(const void* payload, abi::TextSink sink, void* context) {
  sink_text(sink, context, static_cast<const gantry::DriverError*>(payload)->display());
}

void debug_driver_error(const void* payload, abi::TextSink sink, void* context) {
  sink_text(sink, context, static_cast<const gantry::DriverError*>(payload)->debug());
}

void release_driver_error(ErrorObject* error) { delete driver_record(error); }

DynError driver_as_error(const ErrorObject* error) {
  return DynError{const_cast<gantry::DriverError*>(&driver_record(error)->payload), &kDriverErrorFormat};
}

DynError driver_into_boxed_error(ErrorObject* error) {
  DriverErrorRecord* record = driver_record(error);
  void* memory = ::operator new(sizeof(gantry::DriverError), std::align_val_t(alignof(gantry::DriverError)));
  auto* boxed = ::new (memory) gantry::DriverError(record->payload);
  // The boxed copy is complete in itself, so the record can go at once.
  delete record;
  return DynError{boxed, &kDriverErrorFormat};
}

void* driver_payload_by_type(ErrorObject* error, abi::TypeId128 type) {
  return same_type(type, kDriverErrorTypeId) ? &driver_record(error)->payload : nullptr;
}

// Same work as release_driver_error, because the payload has nothing of its own to keep or free.
void driver_release_keep_payload(ErrorObject* error) { delete driver_record(error); }

}  // namespace

const abi::ErrorFormatTable kDriverErrorFormat{drop_driver_error, sizeof(gantry::DriverError),
                                               alignof(gantry::DriverError), display_driver_error,
                                               debug_driver_error};

const abi::ErrorOps kDriverErrorOps{release_driver_error, driver_as_error, driver_into_boxed_error,
                                    driver_payload_by_type, driver_release_keep_payload};

ErrorObject* make_driver_error(gantry::DriverError error) {
  auto* record = new DriverErrorRecord{&kDriverErrorOps, abi::StackTrace{}, error};
  return reinterpret_cast<ErrorObject*>(record);
}

// ---- OwnedError ------------------------------------------------------------------

std::string OwnedError::display() const {
  std::string text;
  // Holding no error yields an empty string.
  if (error_ == nullptr) return text;
  const DynError view = error_->ops->as_error(error_);
  // A sink is a plain function pointer and cannot capture, so the string travels as the context.
  // Appending keeps the text whole when it arrives in several pieces.
  view.table->display(
      view.payload,
      [](void* context, const char* bytes, size_t length) { static_cast<std::string*>(context)->append(bytes, length); },
      &text);
  return text;
}

void OwnedError::reset() {
  // The member is cleared before the release, so a repeated reset finds null and does nothing.
  // Releasing through the object's own table returns it to whichever side built it.
  ErrorObject* error = std::exchange(error_, nullptr);
  if (error != nullptr) error->ops->release(error);
}


}  // namespace zor::plugin
