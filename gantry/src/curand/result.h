// The cuRAND result layer and CurandError.
//
// Each operation makes sure the cuRAND table is loaded, calls one entry
// point with the caller's arguments and returns success for status 0 or a
// CurandError holding the status. The fills write `n` values to the device
// (or host, for a host generator) buffer at `out`. Nothing here is metered.
// Thread-safety: as the library's; CurandError is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gantry/src/curand/sys/types.h"
#include "gantry/src/library_error.h"
#include "support/result.h"

namespace gantry {

// One nonzero cuRAND status (library_error.h). Debug and Display:
// "CurandError(NAME)" ("CurandError(CURAND_STATUS_LAUNCH_FAILURE)"), a value
// outside the list written as its number.
class CurandError : public NamedStatusError<CurandError> {
 public:
  using NamedStatusError::NamedStatusError;
  uint32_t status() const noexcept { return code(); }

  static constexpr std::string_view kTypeName = "CurandError";
  static constexpr uint32_t kUnknownStatus = 999;  // CURAND_STATUS_INTERNAL_ERROR
  static constexpr StatusName kStatusNames[] = {
      {0, "CURAND_STATUS_SUCCESS"},
      {100, "CURAND_STATUS_VERSION_MISMATCH"},
      {101, "CURAND_STATUS_NOT_INITIALIZED"},
      {102, "CURAND_STATUS_ALLOCATION_FAILED"},
      {103, "CURAND_STATUS_TYPE_ERROR"},
      {104, "CURAND_STATUS_OUT_OF_RANGE"},
      {105, "CURAND_STATUS_LENGTH_NOT_MULTIPLE"},
      {106, "CURAND_STATUS_DOUBLE_PRECISION_REQUIRED"},
      {201, "CURAND_STATUS_LAUNCH_FAILURE"},
      {202, "CURAND_STATUS_PREEXISTING_FAILURE"},
      {203, "CURAND_STATUS_INITIALIZATION_FAILED"},
      {204, "CURAND_STATUS_ARCH_MISMATCH"},
      {999, "CURAND_STATUS_INTERNAL_ERROR"},
  };
};

}  // namespace gantry

namespace gantry::curand::result {

using sys::cudaStream_t;
using sys::curandGenerator_t;
using sys::curandRngType_t;

Result<void, CurandError> check(sys::curandStatus_t status);

// A generator of the library's default pseudo-random kind (100).
Result<curandGenerator_t, CurandError> create_generator();
Result<curandGenerator_t, CurandError> create_generator_kind(curandRngType_t kind);
Result<void, CurandError> set_seed(curandGenerator_t gen, uint64_t seed);
Result<void, CurandError> set_offset(curandGenerator_t gen, uint64_t offset);
Result<void, CurandError> set_stream(curandGenerator_t gen, cudaStream_t stream);
Result<void, CurandError> destroy_generator(curandGenerator_t gen);

Result<void, CurandError> uniform_f32(curandGenerator_t gen, float* out, size_t n);
Result<void, CurandError> uniform_f64(curandGenerator_t gen, double* out, size_t n);
Result<void, CurandError> uniform_u32(curandGenerator_t gen, uint32_t* out, size_t n);
Result<void, CurandError> uniform_u64(curandGenerator_t gen, uint64_t* out, size_t n);
Result<void, CurandError> normal_f32(curandGenerator_t gen, float* out, size_t n, float mean, float std);
Result<void, CurandError> normal_f64(curandGenerator_t gen, double* out, size_t n, double mean, double std);
Result<void, CurandError> log_normal_f32(curandGenerator_t gen, float* out, size_t n, float mean, float std);
Result<void, CurandError> log_normal_f64(curandGenerator_t gen, double* out, size_t n, double mean, double std);
Result<void, CurandError> poisson_u32(curandGenerator_t gen, uint32_t* out, size_t n, double lambda);

}  // namespace gantry::curand::result
