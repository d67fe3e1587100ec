#include "bench/launch/protocol_replay.h"

#include <initializer_list>

#include "gantry/src/driver/sys/mod.h"

namespace zor::bench {

namespace {

namespace sys = gantry::driver::sys;

constexpr unsigned kDisableTiming = 2;  // the layer's default event flags

// A status check that ends the replay on the first failure.
#define ZOR_REPLAY(call)             \
  do {                               \
    const CUresult status_ = (call); \
    if (status_ != 0) return status_; \
  } while (0)

// What binding costs when the context is already current: one query.
CUresult bind(const sys::Lib& lib, CUcontext context) {
  CUcontext current = nullptr;
  ZOR_REPLAY(lib.cuCtxGetCurrent(&current));
  if (current != context) ZOR_REPLAY(lib.cuCtxSetCurrent(context));
  return 0;
}

struct Buffer {
  CUdeviceptr ptr = 0;
  CUevent read = nullptr;
  CUevent write = nullptr;
};

// A tracked one-element buffer: binding, the allocation, its two events.
CUresult allocate(const sys::Lib& lib, const ReplayTarget& t, Buffer& b) {
  ZOR_REPLAY(bind(lib, t.context));
  ZOR_REPLAY(lib.cuMemAllocAsync(&b.ptr, sizeof(uint64_t), t.stream));
  ZOR_REPLAY(bind(lib, t.context));
  ZOR_REPLAY(lib.cuEventCreate(&b.read, kDisableTiming));
  ZOR_REPLAY(bind(lib, t.context));
  ZOR_REPLAY(lib.cuEventCreate(&b.write, kDisableTiming));
  return 0;
}

CUresult record(const sys::Lib& lib, const ReplayTarget& t, CUevent event) {
  ZOR_REPLAY(bind(lib, t.context));
  return lib.cuEventRecord(event, t.stream);
}

// A buffer's release: wait for its last read and write, free it, destroy
// the read event, then the write event.
CUresult release(const sys::Lib& lib, const ReplayTarget& t, const Buffer& b) {
  ZOR_REPLAY(bind(lib, t.context));
  ZOR_REPLAY(lib.cuStreamWaitEvent(t.stream, b.read, 0));
  ZOR_REPLAY(bind(lib, t.context));
  ZOR_REPLAY(lib.cuStreamWaitEvent(t.stream, b.write, 0));
  ZOR_REPLAY(lib.cuMemFreeAsync(b.ptr, t.stream));
  ZOR_REPLAY(bind(lib, t.context));
  ZOR_REPLAY(lib.cuEventDestroy_v2(b.read));
  ZOR_REPLAY(bind(lib, t.context));
  return lib.cuEventDestroy_v2(b.write);
}

CUresult launch(const sys::Lib& lib, const ReplayTarget& t, CUfunction f, void** params) {
  ZOR_REPLAY(bind(lib, t.context));
  return lib.cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, t.stream, params, nullptr);
}

}  // namespace

CUresult replay_metered_launch(const ReplayTarget& t, uint64_t fuel, uint64_t* verdict) {
  const sys::Lib& lib = sys::culib();
  ZOR_REPLAY(launch(lib, t, t.kernel, nullptr));

  CUfunction finalize = nullptr;
  ZOR_REPLAY(lib.cuModuleGetFunction(&finalize, t.module, "finalize_kernel"));
  Buffer fuel_buffer, aux, verdict_buffer;
  ZOR_REPLAY(allocate(lib, t, fuel_buffer));
  ZOR_REPLAY(lib.cuMemcpyHtoDAsync_v2(fuel_buffer.ptr, &fuel, sizeof fuel, t.stream));
  ZOR_REPLAY(record(lib, t, fuel_buffer.write));
  for (Buffer* b : {&aux, &verdict_buffer}) {
    ZOR_REPLAY(allocate(lib, t, *b));
    ZOR_REPLAY(lib.cuMemsetD8Async(b->ptr, 0, sizeof(uint64_t), t.stream));
    ZOR_REPLAY(record(lib, t, b->write));
  }
  void* params[] = {&fuel_buffer.ptr, &aux.ptr, &verdict_buffer.ptr};
  ZOR_REPLAY(launch(lib, t, finalize, params));
  ZOR_REPLAY(lib.cuMemcpyDtoHAsync_v2(verdict, verdict_buffer.ptr, sizeof *verdict, t.stream));
  ZOR_REPLAY(record(lib, t, verdict_buffer.read));

  // Released in reverse order of creation.
  ZOR_REPLAY(release(lib, t, verdict_buffer));
  ZOR_REPLAY(release(lib, t, aux));
  return release(lib, t, fuel_buffer);
}

#undef ZOR_REPLAY

}  // namespace zor::bench
