// Scoring (see evaluate.h).
//
// Release order: the locals are declared module reference, stream
// reference, kernel handle, indexes buffer, total buffer, error-code
// buffer, so that on every return their destructors release the error-code,
// total and indexes buffers (those made), the kernel handle, the stream
// reference and last the module reference.
#include "challenges/src/vector_search/evaluate.h"

#include <string>
#include <utility>
#include <vector>

#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"
#include "support/panic.h"

namespace zor::vector_search {
namespace {

using gantry::Arc;
using gantry::CudaFunction;
using gantry::CudaModule;
using gantry::CudaSlice;
using gantry::CudaStream;
using gantry::DriverError;
using gantry::Err;
using plugin::OwnedError;

// Where taking element 0 of an empty read-back is reported.
constexpr SourceLocation kTotalReadBack{"zor-challenges/src/vector_search/mod", 184, 68};
constexpr SourceLocation kCodeReadBack{"zor-challenges/src/vector_search/mod", 185, 57};

constexpr uint32_t kAllIndexesValid = 0;
constexpr uint32_t kInvalidIndex = 1;

Err<OwnedError> driver_failure(const DriverError& error) {
  return Err(OwnedError(plugin::make_driver_error(error)));
}

// Element 0 of a one-element read-back; an empty one is an index panic.
template <class T>
T first_element(const std::vector<T>& values, SourceLocation where) {
  if (values.empty()) panic(std::string(kIndexOutOfRange), where);
  return values[0];
}

}  // namespace

gantry::Result<float, OwnedError> evaluate_average_distance(const Challenge& challenge, const Solution& solution,
                                                            Arc<CudaModule> module, Arc<CudaStream> stream) {
  // Declared module first: released last (see the note on release order).
  Arc<CudaModule> module_ref = std::move(module);
  Arc<CudaStream> stream_ref = std::move(stream);
  const Arc<CudaStream>& s = stream_ref;

  const uint64_t expected = challenge.query_count;
  const uint64_t actual = solution.indexes.size();
  if (actual != expected) {
    return Err(OwnedError(plugin::make_message_error("Invalid number of indexes. Expected: " +
                                                     std::to_string(expected) +
                                                     ", Actual: " + std::to_string(actual))));
  }

  CudaFunction kernel;
  CudaSlice<uint64_t> indexes;
  CudaSlice<float> total_buffer;
  CudaSlice<uint32_t> code_buffer;

  if (auto f = gantry::load_function(module_ref, "evaluate_total_distance"); f) {
    kernel = std::move(f.value());
  } else {
    return driver_failure(f.error());
  }
  if (auto b = gantry::memcpy_stod<uint64_t>(s, solution.indexes); b) {
    indexes = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }
  if (auto b = gantry::alloc_zeros<float>(s, 1); b) {
    total_buffer = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }
  if (auto b = gantry::alloc_zeros<uint32_t>(s, 1); b) {
    code_buffer = std::move(b.value());
  } else {
    return driver_failure(b.error());
  }

  {
    gantry::LaunchArgs args(s, kernel);
    args.push_value(challenge.dimension_count)
        .push_value(challenge.database_count)
        .push_value(challenge.query_count)
        .push_read(challenge.query_vectors)
        .push_read(challenge.database_vectors)
        .push_read(indexes)
        .push_write(total_buffer)
        .push_write(code_buffer);
    if (auto launched = args.launch(gantry::LaunchConfig{}); !launched) return driver_failure(launched.error());
  }
  if (auto r = s->synchronize(); !r) return driver_failure(r.error());

  float total = 0.0f;
  if (auto back = gantry::memcpy_dtov(s, total_buffer); back) {
    total = first_element(back.value(), kTotalReadBack);
  } else {
    return driver_failure(back.error());
  }
  uint32_t code = 0;
  if (auto back = gantry::memcpy_dtov(s, code_buffer); back) {
    code = first_element(back.value(), kCodeReadBack);
  } else {
    return driver_failure(back.error());
  }

  if (code == kAllIndexesValid) return total / static_cast<float>(challenge.query_count);
  if (code == kInvalidIndex) return Err(OwnedError(plugin::make_static_error("Invalid index in solution")));
  return Err(OwnedError(plugin::make_message_error("Unknown error code: " + std::to_string(code))));
}

}  // namespace zor::vector_search
