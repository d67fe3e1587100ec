// The binary boundary between the plug-in and its host.
//
// Everything here has a fixed memory form: the host and the plug-in are
// built separately and meet only through these records, the exported
// symbols and the C calling convention. The plug-in exports exactly
// entry_point, help and nine 64-bit counters; the host executable exports
// the four allocator entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "challenges/src/vector_search/challenge.h"
#include "gantry/src/driver/safe/layout.h"

namespace zor::abi {

// Hyperparameter text record. capacity == kNoHyperparameters alone means
// "none given" and the other words are not read. A present buffer was
// allocated with host_alloc(capacity, 1); the plug-in releases it with
// host_dealloc(data, capacity, 1) unless capacity is 0.
struct HyperparameterText {
  uint64_t capacity;
  uint8_t* data;
  uint64_t length;
};
inline constexpr uint64_t kNoHyperparameters = uint64_t{1} << 63;
static_assert(sizeof(HyperparameterText) == 24);
static_assert(offsetof(HyperparameterText, data) == 8);
static_assert(offsetof(HyperparameterText, length) == 16);

// Sink for the text forms of an error: called with consecutive pieces.
using TextSink = void (*)(void* context, const char* bytes, size_t length);

// Formatting table of an error payload (what as_error and
// into_boxed_error hand out). drop/size/align describe the payload object
// itself, so that a boxed error can be freed by its holder.
struct ErrorFormatTable {
  void (*drop)(void* payload);
  uint64_t size;
  uint64_t align;
  void (*display)(const void* payload, TextSink sink, void* sink_context);
  void (*debug)(const void* payload, TextSink sink, void* sink_context);
};

// A general error: a payload pointer and its formatting table.
struct DynError {
  void* payload;
  const ErrorFormatTable* table;
};
static_assert(sizeof(DynError) == 16);

// 128-bit identity of a payload type, for payload_by_type.
struct TypeId128 {
  uint64_t low;
  uint64_t high;
};

struct ErrorObject;

// The error object's operations table; the order of the entries is fixed.
struct ErrorOps {
  void (*release)(ErrorObject* error);
  DynError (*as_error)(const ErrorObject* error);
  DynError (*into_boxed_error)(ErrorObject* error);
  void* (*payload_by_type)(ErrorObject* error, TypeId128 type);
  void (*release_keep_payload)(ErrorObject* error);
};

// Payload of an error with a static message: pointer to bytes, length.
struct StaticMessage {
  const char* bytes;
  uint64_t length;
};

// Opaque captured stack trace; all zero means "none captured".
struct StackTrace {
  uint64_t words[6];
};

// The error object returned by entry_point: null means success. The host
// owns it, formats it through ops->as_error and frees it through
// ops->release, before unloading the plug-in (table and text live there).
struct ErrorObject {
  const ErrorOps* ops;
  StackTrace stack_trace;
  StaticMessage payload;
};
static_assert(offsetof(ErrorObject, ops) == 0);
static_assert(offsetof(ErrorObject, stack_trace) == 8);
static_assert(sizeof(StackTrace) == 48);
static_assert(offsetof(ErrorObject, payload) == 56);
static_assert(sizeof(ErrorObject) == 72);

// The host's solution callback: an object and its operations table. The
// plug-in passes it through; the retired algorithm never calls it.
//
// call(object, solution): `solution` points to a
// const zor::vector_search::Solution, borrowed for the call only: the host
// copies it before returning, so the algorithm may change or free it
// afterwards. The result is null when the host took the solution, or an
// error object when it could not (a null pointer, say). That error object
// is built with operations of the host's own, so the algorithm may return
// it from entry_point (the host releases it) or release it itself through
// its ops->release; either way it owns it. An algorithm may call any
// number of times, from any thread of the call; the host scores the last
// solution it took and reports how many it took. The host keeps the
// object alive for the call; drop, size and align describe it and are
// never needed by the plug-in.
struct SaveSolutionOps {
  void (*drop)(void* object);
  uint64_t size;
  uint64_t align;
  ErrorObject* (*call)(void* object, const void* solution);
};

using Challenge = zor::vector_search::Challenge;
using ModuleBlock = gantry::Shared<gantry::CudaModule>;
using StreamBlock = gantry::Shared<gantry::CudaStream>;

// entry_point(challenge, save_solution.object, save_solution.ops,
//             hyperparameters, module, stream, prop) -> error or null.
// One counted reference each to module and stream passes in.
using EntryPointFn = ErrorObject* (*)(const Challenge* challenge, void* save_object,
                                      const SaveSolutionOps* save_ops,
                                      HyperparameterText* hyperparameters,
                                      ModuleBlock* module, StreamBlock* stream,
                                      const void* prop);
using HelpFn = void (*)();

// Names of the exported counters, in the order of the export table.
inline constexpr const char* kCounterNames[9] = {
    "__fuel_remaining",          "__runtime_signature",
    "__curr_memory_usage",       "__max_memory_usage",
    "__total_memory_usage",      "__gantry_fuel_used",
    "__gantry_runtime_signature", "__gantry_host_memory_used",
    "__gantry_device_memory_used"};

}  // namespace zor::abi

// Allocator entry points the host executable provides (resolved by name
// when the plug-in is loaded). Sizes and alignments are pointer-sized.
extern "C" {
void* host_alloc(size_t size, size_t align);
void* host_realloc(void* ptr, size_t old_size, size_t align, size_t new_size);
void host_dealloc(void* ptr, size_t size, size_t align);
[[noreturn]] void host_alloc_error(size_t size, size_t align);
}
