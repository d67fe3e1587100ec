// CudaRng: a cuRAND generator bound to a CudaStream.
//
// Invariants: a live CudaRng holds a generator of the default pseudo-random
// kind, seeded and bound to its stream's handle; the generator is null once
// released or moved from.
// Thread-safety: one owner at a time.
// Lifetime: owns its stream reference and its generator. Releasing destroys
// the generator; a failure there is a panic, so the destructor may throw
// (also out of the Result that made it). A failure while another panic
// unwinds aborts the process.
#pragma once

#include <cstdint>
#include <utility>

#include "gantry/src/curand/result.h"
#include "gantry/src/driver/safe/layout.h"
#include "support/result.h"
#include "support/shared.h"

namespace gantry {

class CudaRng {
 public:
  // Binds the stream's context (a binding failure is parked in the context,
  // not returned), creates a generator, sets its stream, then its seed.
  // A failure after creation leaves no generator behind.
  static Result<CudaRng, CurandError> create(uint64_t seed, Arc<CudaStream> stream);

  CudaRng(const CudaRng&) = delete;
  CudaRng& operator=(const CudaRng&) = delete;
  CudaRng(CudaRng&& o) noexcept : stream_(std::move(o.stream_)), gen_(std::exchange(o.gen_, nullptr)) {}
  CudaRng& operator=(CudaRng&& o) noexcept(false);
  ~CudaRng() noexcept(false) { release(); }

  // Stores `stream` in place of the current one, then binds the generator
  // to it; the new stream stays stored even when the call fails.
  Result<void, CurandError> set_stream(Arc<CudaStream> stream);
  Result<void, CurandError> set_seed(uint64_t seed);
  Result<void, CurandError> set_offset(uint64_t offset);

  curand::sys::curandGenerator_t generator() const { return gen_; }
  const Arc<CudaStream>& stream() const { return stream_; }

 private:
  CudaRng(Arc<CudaStream> stream, curand::sys::curandGenerator_t gen) : stream_(std::move(stream)), gen_(gen) {}
  void release();

  Arc<CudaStream> stream_;
  curand::sys::curandGenerator_t gen_ = nullptr;
};

}  // namespace gantry
