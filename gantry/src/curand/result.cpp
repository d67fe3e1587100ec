/*
 * Wraps cuRAND entry points so that a raw status becomes a Result. Calls pass their status through
 * check, which treats 0 as success and wraps other values in a CurandError. Generators are plain
 * handles that nothing here frees: the caller creates one, sets its seed, offset or stream, fills
 * buffers with it, and ends with destroy_generator.
 */
#include "gantry/src/curand/result.h"

#include "gantry/src/curand/sys/mod.h"

namespace gantry::curand::result {

Result<void, CurandError> check(sys::curandStatus_t status) { return check_status<CurandError>(status); }

Result<curandGenerator_t, CurandError> create_generator() {
  return create_generator_kind(sys::CURAND_RNG_PSEUDO_DEFAULT);
}

// On success the caller owns the handle; on failure there is nothing to destroy.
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
// uint64_t may be unsigned long, a different type from cuRAND's unsigned long long even at equal
// width, hence the cast. The assertion stops the build if the widths ever differ.
Result<void, CurandError> uniform_u64(curandGenerator_t gen, uint64_t* out, size_t n) {
  static_assert(sizeof(uint64_t) == sizeof(unsigned long long));
  return check(sys::curandGenerateLongLong(gen, reinterpret_cast<unsigned long long*>(out), n));
}
// For pseudo-random kinds cuRAND makes normals in pairs, so n must be even: 4 is accepted, 5 gives
// CURAND_STATUS_LENGTH_NOT_MULTIPLE.
Result<void, CurandError> normal_f32(curandGenerator_t gen, float* out, size_t n, float mean, float std) {
  return check(sys::curandGenerateNormal(gen, out, n, mean, std));
}
Result<void, CurandError> normal_f64(curandGenerator_t gen, double* out, size_t n, double mean, double std) {
  return check(sys::curandGenerateNormalDouble(gen, out, n, mean, std));
}
// Here mean and std describe the underlying normal, not the output: mean 0 and std 1 give values
// with median 1 and average about 1.65.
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
