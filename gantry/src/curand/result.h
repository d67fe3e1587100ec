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
#include "gantry/src/result.h"

namespace gantry {

// One nonzero cuRAND status. Copied freely, owns nothing.
class CurandError {
 public:
  CurandError() noexcept = default;  // only for Result<void, CurandError>
  explicit CurandError(uint32_t status) noexcept : status_(status) {}

  uint32_t status() const noexcept { return status_; }

  // NVIDIA's name of the status ("CURAND_STATUS_LAUNCH_FAILURE"), or
  // nullopt for a value outside the library's list.
  static std::optional<std::string_view> name_of(uint32_t status);

  // "CurandError(NAME)"; a value outside the list is written as its number.
  std::string debug() const;
  std::string display() const { return debug(); }

  friend bool operator==(const CurandError&, const CurandError&) = default;

 private:
  uint32_t status_ = 999;  // CURAND_STATUS_INTERNAL_ERROR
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
