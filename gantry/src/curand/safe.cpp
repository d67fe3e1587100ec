/*
 * Ties a cuRAND generator's life to a CudaRng that also keeps its stream alive. The factory builds
 * the generator step by step, and once the object exists its release covers later failures. Moves
 * null the source's handle, so one object at a time destroys the generator.
 */
#include "gantry/src/curand/safe.h"

#include "gantry/src/driver/safe/core.h"
#include "support/panic.h"

namespace gantry {

Result<CudaRng, CurandError> CudaRng::create(uint64_t seed, Arc<CudaStream> stream) {
  const CudaContext& ctx = *stream->context;
  if (auto bound = ctx.bind_to_thread(); !bound) ctx.park_error(bound);

  auto gen = curand::result::create_generator();
  if (!gen) return Err(gen.error());
  if (auto r = curand::result::set_stream(gen.value(), stream->stream_handle); !r) {
    // Not left behind: the caller never sees this generator. The stream
    // error is what the caller needs; a destroy failure adds nothing.
    (void)curand::result::destroy_generator(gen.value());
    return Err(r.error());
  }
  CudaRng rng(std::move(stream), gen.value());
  if (auto r = curand::result::set_seed(rng.gen_, seed); !r) return Err(r.error());  // rng's release destroys it
  return rng;
}

CudaRng& CudaRng::operator=(CudaRng&& o) noexcept(false) {
  if (this != &o) {
    // The old generator must go before gen_ is overwritten, or its handle would leak. The
    // self-assignment test above keeps this from destroying the generator being moved.
    release();
    stream_ = std::move(o.stream_);
    gen_ = std::exchange(o.gen_, nullptr);
  }
  return *this;
}

Result<void, CurandError> CudaRng::set_stream(Arc<CudaStream> stream) {
  stream_ = std::move(stream);
  return curand::result::set_stream(gen_, stream_->stream_handle);
}

Result<void, CurandError> CudaRng::set_seed(uint64_t seed) { return curand::result::set_seed(gen_, seed); }

Result<void, CurandError> CudaRng::set_offset(uint64_t offset) { return curand::result::set_offset(gen_, offset); }

void CudaRng::release() {
  // gen_ is cleared before the destroy call, so if the panic below throws, a second release finds
  // null and does not destroy twice.
  curand::sys::curandGenerator_t gen = std::exchange(gen_, nullptr);
  if (gen != nullptr) {
    if (auto r = curand::result::destroy_generator(gen); !r) {
      zor::panic_unexpected_error_in_cleanup(r.error().debug());
    }
  }
  // The stream reference is dropped last, so the stream outlives the generator bound to it.
  stream_ = Arc<CudaStream>();
}

}  // namespace gantry
