#include "gantry/src/curand/result.h"

#include "gantry/src/curand/sys/mod.h"

namespace gantry {

std::optional<std::string_view> CurandError::name_of(uint32_t status) {
  switch (status) {
    case 0: return "CURAND_STATUS_SUCCESS";
    case 100: return "CURAND_STATUS_VERSION_MISMATCH";
    case 101: return "CURAND_STATUS_NOT_INITIALIZED";
    case 102: return "CURAND_STATUS_ALLOCATION_FAILED";
    case 103: return "CURAND_STATUS_TYPE_ERROR";
    case 104: return "CURAND_STATUS_OUT_OF_RANGE";
    case 105: return "CURAND_STATUS_LENGTH_NOT_MULTIPLE";
    case 106: return "CURAND_STATUS_DOUBLE_PRECISION_REQUIRED";
    case 201: return "CURAND_STATUS_LAUNCH_FAILURE";
    case 202: return "CURAND_STATUS_PREEXISTING_FAILURE";
    case 203: return "CURAND_STATUS_INITIALIZATION_FAILED";
    case 204: return "CURAND_STATUS_ARCH_MISMATCH";
    case 999: return "CURAND_STATUS_INTERNAL_ERROR";
    default: return std::nullopt;
  }
}

std::string CurandError::debug() const {
  std::optional<std::string_view> name = name_of(status_);
  return "CurandError(" + (name ? std::string(*name) : std::to_string(status_)) + ")";
}

}  // namespace gantry

namespace gantry::curand::result {

Result<void, CurandError> check(sys::curandStatus_t status) {
  if (status == sys::CURAND_STATUS_SUCCESS) return {};
  return Err(CurandError(static_cast<uint32_t>(status)));
}

Result<curandGenerator_t, CurandError> create_generator() {
  return create_generator_kind(sys::CURAND_RNG_PSEUDO_DEFAULT);
}

Result<curandGenerator_t, CurandError> create_generator_kind(curandRngType_t kind) {
  curandGenerator_t gen = nullptr;
  if (auto r = check(sys::curandCreateGenerator(&gen, kind)); !r) return Err(r.error());
  return gen;
}

Result<void, CurandError> set_seed(curandGenerator_t gen, uint64_t seed) {
  return check(sys::curandSetPseudoRandomGeneratorSeed(gen, seed));
}

Result<void, CurandError> set_offset(curandGenerator_t gen, uint64_t offset) {
  return check(sys::curandSetGeneratorOffset(gen, offset));
}

Result<void, CurandError> set_stream(curandGenerator_t gen, cudaStream_t stream) {
  return check(sys::curandSetStream(gen, stream));
}

Result<void, CurandError> destroy_generator(curandGenerator_t gen) { return check(sys::curandDestroyGenerator(gen)); }

Result<void, CurandError> uniform_f32(curandGenerator_t gen, float* out, size_t n) {
  return check(sys::curandGenerateUniform(gen, out, n));
}
Result<void, CurandError> uniform_f64(curandGenerator_t gen, double* out, size_t n) {
  return check(sys::curandGenerateUniformDouble(gen, out, n));
}
Result<void, CurandError> uniform_u32(curandGenerator_t gen, uint32_t* out, size_t n) {
  return check(sys::curandGenerate(gen, out, n));
}
Result<void, CurandError> uniform_u64(curandGenerator_t gen, uint64_t* out, size_t n) {
  static_assert(sizeof(uint64_t) == sizeof(unsigned long long));
  return check(sys::curandGenerateLongLong(gen, reinterpret_cast<unsigned long long*>(out), n));
}
Result<void, CurandError> normal_f32(curandGenerator_t gen, float* out, size_t n, float mean, float std) {
  return check(sys::curandGenerateNormal(gen, out, n, mean, std));
}
Result<void, CurandError> normal_f64(curandGenerator_t gen, double* out, size_t n, double mean, double std) {
  return check(sys::curandGenerateNormalDouble(gen, out, n, mean, std));
}
Result<void, CurandError> log_normal_f32(curandGenerator_t gen, float* out, size_t n, float mean, float std) {
  return check(sys::curandGenerateLogNormal(gen, out, n, mean, std));
}
Result<void, CurandError> log_normal_f64(curandGenerator_t gen, double* out, size_t n, double mean, double std) {
  return check(sys::curandGenerateLogNormalDouble(gen, out, n, mean, std));
}
Result<void, CurandError> poisson_u32(curandGenerator_t gen, uint32_t* out, size_t n, double lambda) {
  return check(sys::curandGeneratePoisson(gen, out, n, lambda));
}

}  // namespace gantry::curand::result
