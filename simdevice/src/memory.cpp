// Device memory of the simulated device: allocations are host memory from
// the heap, limited in total by the device-memory size setting. Fills and
// copies check at submission that every device range they touch lies
// inside live device memory, then run in stream order (scheduler.h):
//   - synchronous copies to or from the host wait for the legacy default
//     stream and run on the caller; device-to-device copies and fills are
//     queued on it, as the driver's are;
//   - an async copy from pageable host memory takes its copy of the bytes
//     before returning, one to pageable host memory completes before
//     returning; page-locked memory (cuMemAllocHost) is read or written
//     when the stream gets there.
// Small work on an idle stream runs at once on the caller.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "simdevice/src/entry_points.h"
#include "simdevice/src/scheduler.h"
#include "simdevice/src/state.h"

namespace simdevice {
namespace {

constexpr size_t kAlignment = 256;

// The GPU layer creates and frees a few one-word buffers around every
// metered launch; reusing their blocks spares the aligned heap allocation.
// Sanitizer builds always free, so a kernel touching freed device memory
// is still caught there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define SIMDEVICE_NO_BLOCK_REUSE 1
#endif
#endif
#if defined(SIMDEVICE_NO_BLOCK_REUSE)
constexpr size_t kSpareSmallBlocks = 0;
#else
constexpr size_t kSpareSmallBlocks = 64;
#endif

size_t rounded_size(size_t bytes) {
  size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  return rounded == 0 ? kAlignment : rounded;
}

// Allocates `bytes` of device memory (0 bytes gives a distinct address with
// no usable bytes) for context ctx.
CUresult allocate(State& s, CUdeviceptr* dptr, size_t bytes, bool managed, CUcontext ctx) {
  if (dptr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const uint64_t limit = s.knobs.device_memory.load(std::memory_order_relaxed);
  if (bytes > limit) return CUDA_ERROR_OUT_OF_MEMORY;
  const size_t rounded = rounded_size(bytes);
  void* p = nullptr;
  std::unique_lock lock(s.ranges.mu);
  if (s.ranges.allocated_bytes > limit - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
  if (rounded == kAlignment && !s.spare_small_blocks.empty()) {
    p = s.spare_small_blocks.back();
    s.spare_small_blocks.pop_back();
  } else {
    lock.unlock();
    p = std::aligned_alloc(kAlignment, rounded);
    if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
    lock.lock();
    if (s.ranges.allocated_bytes > limit - bytes) {
      std::free(p);
      return CUDA_ERROR_OUT_OF_MEMORY;
    }
  }
  auto base = reinterpret_cast<uintptr_t>(p);
  s.ranges.allocations[base] = Allocation{bytes, managed, ctx};
  s.ranges.allocated_bytes += bytes;
  *dptr = static_cast<CUdeviceptr>(base);
  return CUDA_SUCCESS;
}

CUresult release(State& s, CUdeviceptr dptr) {
  void* to_free = nullptr;
  {
    std::unique_lock lock(s.ranges.mu);
    auto it = s.ranges.allocations.find(static_cast<uintptr_t>(dptr));
    if (it == s.ranges.allocations.end()) return CUDA_ERROR_INVALID_VALUE;
    s.ranges.allocated_bytes -= it->second.bytes;
    s.ranges.generation.fetch_add(1, std::memory_order_release);
    void* p = reinterpret_cast<void*>(it->first);
    if (rounded_size(it->second.bytes) == kAlignment && s.spare_small_blocks.size() < kSpareSmallBlocks) {
      s.spare_small_blocks.push_back(p);
    } else {
      to_free = p;
    }
    s.ranges.allocations.erase(it);
  }
  std::free(to_free);
  return CUDA_SUCCESS;
}

bool allocation_live(State& s, CUdeviceptr dptr) {
  std::shared_lock lock(s.ranges.mu);
  return s.ranges.allocations.count(static_cast<uintptr_t>(dptr)) != 0;
}

// True when [p, p + n) lies in page-locked host memory of cuMemAllocHost.
bool page_locked(State& s, const void* p, size_t n) {
  if (s.host_allocation_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(s.host_mu);
  auto at = reinterpret_cast<uintptr_t>(p);
  auto it = s.host_allocations.upper_bound(at);
  if (it == s.host_allocations.begin()) return false;
  --it;
  return at >= it->first && n <= it->second && at - it->first <= it->second - n;
}

// Work at most this big runs on the caller when its stream is idle.
constexpr size_t kCheapBytes = size_t{64} << 10;

Submit cheap_if_small(size_t bytes) { return bytes <= kCheapBytes ? Submit::kCheap : Submit::kQueued; }

// A copy of `bytes` from src to dst (either may be device memory, which is
// host memory here). With `stage`, src is the caller's pageable memory: a
// queued copy copies from bytes taken now.
struct CopyWork final : Work {
  CopyWork(void* to, const void* from, size_t n, bool stage_source)
      : dst(to), src(from), bytes(n), stage(stage_source) {
    brief = n <= kCheapBytes;
  }
  // Host pointers must not be null; device ranges must lie in live device
  // memory.
  CUresult check() override {
    if (dst == nullptr || src == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (need_dst && !device_range_valid(state(), reinterpret_cast<uintptr_t>(dst), bytes))
      return CUDA_ERROR_INVALID_VALUE;
    if (need_src && !device_range_valid(state(), reinterpret_cast<uintptr_t>(src), bytes))
      return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
  }
  CUresult run_now() override {
    std::memmove(dst, src, bytes);
    return CUDA_SUCCESS;
  }
  Task queued() override {
    if (!stage) {
      return Task([dst = dst, src = src, n = bytes] {
        std::memmove(dst, src, n);
        return CUresult{CUDA_SUCCESS};
      });
    }
    auto staged = std::make_unique<unsigned char[]>(bytes);
    std::memcpy(staged.get(), src, bytes);
    return Task([dst = dst, staged = std::move(staged), n = bytes] {
      std::memcpy(dst, staged.get(), n);
      return CUresult{CUDA_SUCCESS};
    });
  }
  void* dst;
  const void* src;
  size_t bytes;
  bool stage;
  bool need_dst = false;  // dst is device memory
  bool need_src = false;  // src is device memory
};

int launch_threads(State& s) {
  std::lock_guard lock(s.mu);
  return s.settings.launch_threads;
}

// Fills p[0, count) with value. Large fills (fresh buffers of instances,
// hundreds of megabytes) are split across the launch workers, as a GPU's
// fill runs across its multiprocessors: one thread alone spends most of a
// generation zeroing pages it touches for the first time.
template <class T>
void fill_range(T* p, T value, size_t count, int threads) {
  constexpr size_t kParallelBytes = size_t{8} << 20;
  auto fill_part = [value](T* q, size_t n) {
    if constexpr (sizeof(T) == 1) {
      std::memset(q, value, n);
    } else {
      std::fill_n(q, n, value);
    }
  };
  const size_t bytes = count * sizeof(T);
  if (threads <= 1 || bytes < kParallelBytes) {
    fill_part(p, count);
    return;
  }
  const size_t parts = std::min<size_t>(static_cast<size_t>(threads), bytes / (kParallelBytes / 4));
  const size_t per_part = (count + parts - 1) / parts;
  std::vector<std::thread> pool;
  pool.reserve(parts - 1);
  for (size_t i = 1; i < parts; ++i) {
    const size_t first = std::min(count, i * per_part);
    pool.emplace_back(fill_part, p + first, std::min(count, first + per_part) - first);
  }
  fill_part(p, std::min(count, per_part));
  for (auto& t : pool) t.join();
}

// Validates the stream (or, for synchronous calls, the current context).
CUresult check_target(State& s, CUstream stream, bool sync) {
  return sync ? need_context(s) : resolve_stream(s, stream, nullptr);
}

// A fill of count values of T at dst; the range is checked once the
// stream is.
template <class T>
struct FillWork final : Work {
  FillWork(CUdeviceptr to, T v, size_t n) : dst(to), value(v), count(n) {
    brief = n <= kCheapBytes / sizeof(T);
  }
  CUresult check() override {
    if (count > SIZE_MAX / sizeof(T) || dst % sizeof(T) != 0 || !device_range_valid(state(), dst, count * sizeof(T)))
      return CUDA_ERROR_INVALID_VALUE;
    return CUDA_SUCCESS;
  }
  CUresult run_now() override {
    fill_range(ptr(), value, count, brief ? 1 : threads);
    return CUDA_SUCCESS;
  }
  Task queued() override {
    return Task([p = ptr(), value = value, count = count, threads = threads] {
      fill_range(p, value, count, threads);
      return CUresult{CUDA_SUCCESS};
    });
  }
  T* ptr() const { return reinterpret_cast<T*>(static_cast<uintptr_t>(dst)); }
  CUdeviceptr dst;
  T value;
  size_t count;
  int threads = 1;
};

template <class T>
CUresult fill(CUdeviceptr dst, T value, size_t count, CUstream stream, bool sync) {
  State& s = state();
  if (count == 0) return check_target(s, stream, sync);
  FillWork<T> work(dst, value, count);
  // Large fills run across the launch workers.
  if (count <= SIZE_MAX / sizeof(T) && count * sizeof(T) >= (size_t{8} << 20)) work.threads = launch_threads(s);
  return submit_work(sync ? nullptr : stream, work, work.brief ? Submit::kCheap : Submit::kQueued);
}

template <class T>
CUresult fill_2d(CUdeviceptr dst, size_t pitch, T value, size_t width, size_t height,
                 CUstream stream, bool sync) {
  State& s = state();
  if (CUresult r = check_target(s, stream, sync)) return r;
  if (width == 0 || height == 0) return CUDA_SUCCESS;
  if (width > SIZE_MAX / sizeof(T) || pitch < width * sizeof(T) || dst % sizeof(T) != 0 ||
      pitch % sizeof(T) != 0 || height - 1 > (SIZE_MAX - width * sizeof(T)) / pitch ||
      !device_range_valid(s, dst, pitch * (height - 1) + width * sizeof(T)))
    return CUDA_ERROR_INVALID_VALUE;
  return submit(sync ? nullptr : stream, Task([dst, pitch, value, width, height] {
                  for (size_t row = 0; row < height; ++row) {
                    T* p = reinterpret_cast<T*>(static_cast<uintptr_t>(dst + row * pitch));
                    for (size_t i = 0; i < width; ++i) p[i] = value;
                  }
                  return CUresult{CUDA_SUCCESS};
                }),
                cheap_if_small(width * height * sizeof(T)));
}

enum class Dir { kHtoD, kDtoH, kDtoD };

CUresult copy(Dir dir, void* host_dst, CUdeviceptr dev_dst, const void* host_src,
              CUdeviceptr dev_src, size_t bytes, CUstream stream, bool sync) {
  State& s = state();
  if (bytes == 0) return check_target(s, stream, sync);
  CUstream on = sync ? nullptr : stream;
  auto* dev_dst_p = reinterpret_cast<void*>(static_cast<uintptr_t>(dev_dst));
  auto* dev_src_p = reinterpret_cast<const void*>(static_cast<uintptr_t>(dev_src));
  switch (dir) {
    case Dir::kHtoD: {
      if (sync) {
        CopyWork work(dev_dst_p, host_src, bytes, false);
        work.need_dst = true;
        return submit_work(on, work, Submit::kBlocking);
      }
      // A pageable source may be reused once this returns: a queued copy
      // copies from bytes taken now. Large ones are taken before the
      // scheduler's lock.
      const bool pageable = host_src != nullptr && !page_locked(s, host_src, bytes);
      if (pageable && bytes > kCheapBytes) {
        if (CUresult r = check_target(s, stream, sync)) return r;
        if (!device_range_valid(s, dev_dst, bytes)) return CUDA_ERROR_INVALID_VALUE;
        auto staged = std::make_unique<unsigned char[]>(bytes);
        std::memcpy(staged.get(), host_src, bytes);
        return submit(on, Task([dev_dst_p, staged = std::move(staged), bytes] {
                        std::memcpy(dev_dst_p, staged.get(), bytes);
                        return CUresult{CUDA_SUCCESS};
                      }),
                      Submit::kQueued);
      }
      CopyWork work(dev_dst_p, host_src, bytes, pageable);
      work.need_dst = true;
      return submit_work(on, work, cheap_if_small(bytes));
    }
    case Dir::kDtoH: {
      // Into pageable memory the copy is complete when the call returns.
      const bool wait = sync || host_dst == nullptr || !page_locked(s, host_dst, bytes);
      CopyWork work(host_dst, dev_src_p, bytes, false);
      work.need_src = true;
      return submit_work(on, work, wait ? Submit::kBlocking : cheap_if_small(bytes));
    }
    case Dir::kDtoD: {
      CopyWork work(dev_dst_p, dev_src_p, bytes, false);
      work.need_dst = work.need_src = true;
      return submit_work(on, work, cheap_if_small(bytes));
    }
  }
  return CUDA_ERROR_INVALID_VALUE;
}

}  // namespace

// ---- Allocation ----------------------------------------------------------------

CUresult impl::cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  State& s = state();
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  if (bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  return allocate(s, dptr, bytesize, false, ctx);
}

CUresult impl::cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream stream) {
  State& s = state();
  CUcontext ctx = nullptr;
  if (CUresult r = resolve_stream(s, stream, &ctx)) return r;
  // Stream-ordered allocation needs memory-pool support on the device.
  if (!s.knobs.memory_pools.load(std::memory_order_relaxed)) return CUDA_ERROR_NOT_SUPPORTED;
  // Allocating at once is one valid order: the memory is ready before any
  // later work of the stream.
  return allocate(s, dptr, bytesize, false, ctx);
}

CUresult impl::cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  State& s = state();
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  if (bytesize == 0 || (flags != 1 && flags != 2)) return CUDA_ERROR_INVALID_VALUE;
  return allocate(s, dptr, bytesize, true, ctx);
}

CUresult impl::cuMemFree_v2(CUdeviceptr dptr) {
  State& s = state();
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  if (!allocation_live(s, dptr)) return CUDA_ERROR_INVALID_VALUE;
  {
    // As the driver's: queued work that may still use the memory finishes
    // first.
    Scheduler& sc = scheduler();
    std::unique_lock lock(sc.mu);
    sc.wait_context(lock, ctx);
  }
  return release(s, dptr);
}

CUresult impl::cuMemFreeAsync(CUdeviceptr dptr, CUstream stream) {
  // Freed when the stream gets there, after the work queued before it; a
  // pointer that is no allocation is refused at once either way.
  struct FreeWork final : Work {
    CUdeviceptr p;
    explicit FreeWork(CUdeviceptr ptr) : p(ptr) {}
    CUresult run_now() override { return release(state(), p); }
    Task queued() override {
      return Task([p = p] { return release(state(), p); });
    }
    CUresult check_queued() override {
      return allocation_live(state(), p) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    }
  } work(dptr);
  return submit_work(stream, work, Submit::kCheap);
}

CUresult impl::cuMemGetInfo_v2(size_t* free, size_t* total) {
  State& s = state();
  if (CUresult r = need_context(s)) return r;
  if (free == nullptr || total == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const uint64_t size = s.knobs.device_memory.load(std::memory_order_relaxed);
  std::shared_lock lock(s.ranges.mu);
  *total = size;
  *free = s.ranges.allocated_bytes < size ? size - s.ranges.allocated_bytes : 0;
  return CUDA_SUCCESS;
}

CUresult impl::cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  State& s = state();
  if (CUresult r = need_context(s)) return r;
  std::shared_lock lock(s.ranges.mu);
  auto it = s.ranges.allocations.upper_bound(static_cast<uintptr_t>(dptr));
  if (it == s.ranges.allocations.begin()) return CUDA_ERROR_NOT_FOUND;
  --it;
  if (dptr < it->first || dptr - it->first >= it->second.bytes) return CUDA_ERROR_NOT_FOUND;
  if (pbase != nullptr) *pbase = it->first;
  if (psize != nullptr) *psize = it->second.bytes;
  return CUDA_SUCCESS;
}

CUresult impl::cuMemAllocHost_v2(void** pp, size_t bytesize) {
  State& s = state();
  if (CUresult r = need_context(s)) return r;
  if (pp == nullptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  void* p = std::malloc(bytesize);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  std::lock_guard lock(s.host_mu);
  s.host_allocations[reinterpret_cast<uintptr_t>(p)] = bytesize;
  s.host_allocation_count.store(s.host_allocations.size(), std::memory_order_relaxed);
  *pp = p;
  return CUDA_SUCCESS;
}

CUresult impl::cuMemHostAlloc(void** pp, size_t bytesize, unsigned int flags) {
  if (flags > 0x0f) return CUDA_ERROR_INVALID_VALUE;
  return impl::cuMemAllocHost_v2(pp, bytesize);
}

CUresult impl::cuMemFreeHost(void* p) {
  State& s = state();
  if (CUresult r = need_context(s)) return r;
  {
    std::lock_guard lock(s.host_mu);
    auto it = s.host_allocations.find(reinterpret_cast<uintptr_t>(p));
    if (it == s.host_allocations.end()) return CUDA_ERROR_INVALID_VALUE;
    s.host_allocations.erase(it);
    s.host_allocation_count.store(s.host_allocations.size(), std::memory_order_relaxed);
  }
  std::free(p);
  return CUDA_SUCCESS;
}

// ---- Fills --------------------------------------------------------------------

CUresult impl::cuMemsetD8_v2(CUdeviceptr dst, unsigned char value, size_t count) {
  return fill<unsigned char>(dst, value, count, nullptr, true);
}
CUresult impl::cuMemsetD16_v2(CUdeviceptr dst, unsigned short value, size_t count) {
  return fill<unsigned short>(dst, value, count, nullptr, true);
}
CUresult impl::cuMemsetD32_v2(CUdeviceptr dst, unsigned int value, size_t count) {
  return fill<unsigned int>(dst, value, count, nullptr, true);
}
CUresult impl::cuMemsetD8Async(CUdeviceptr dst, unsigned char value, size_t count, CUstream stream) {
  return fill<unsigned char>(dst, value, count, stream, false);
}
CUresult impl::cuMemsetD16Async(CUdeviceptr dst, unsigned short value, size_t count, CUstream stream) {
  return fill<unsigned short>(dst, value, count, stream, false);
}
CUresult impl::cuMemsetD32Async(CUdeviceptr dst, unsigned int value, size_t count, CUstream stream) {
  return fill<unsigned int>(dst, value, count, stream, false);
}
CUresult impl::cuMemsetD2D8_v2(CUdeviceptr dst, size_t dst_pitch, unsigned char value, size_t width,
                               size_t height) {
  return fill_2d<unsigned char>(dst, dst_pitch, value, width, height, nullptr, true);
}
CUresult impl::cuMemsetD2D16_v2(CUdeviceptr dst, size_t dst_pitch, unsigned short value, size_t width,
                                size_t height) {
  return fill_2d<unsigned short>(dst, dst_pitch, value, width, height, nullptr, true);
}
CUresult impl::cuMemsetD2D32_v2(CUdeviceptr dst, size_t dst_pitch, unsigned int value, size_t width,
                                size_t height) {
  return fill_2d<unsigned int>(dst, dst_pitch, value, width, height, nullptr, true);
}
CUresult impl::cuMemsetD2D8Async(CUdeviceptr dst, size_t dst_pitch, unsigned char value, size_t width,
                                 size_t height, CUstream stream) {
  return fill_2d<unsigned char>(dst, dst_pitch, value, width, height, stream, false);
}
CUresult impl::cuMemsetD2D16Async(CUdeviceptr dst, size_t dst_pitch, unsigned short value, size_t width,
                                  size_t height, CUstream stream) {
  return fill_2d<unsigned short>(dst, dst_pitch, value, width, height, stream, false);
}
CUresult impl::cuMemsetD2D32Async(CUdeviceptr dst, size_t dst_pitch, unsigned int value, size_t width,
                                  size_t height, CUstream stream) {
  return fill_2d<unsigned int>(dst, dst_pitch, value, width, height, stream, false);
}

// ---- Copies -------------------------------------------------------------------

CUresult impl::cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes) {
  return copy(Dir::kHtoD, nullptr, dst, src, 0, bytes, nullptr, true);
}
CUresult impl::cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
  return copy(Dir::kDtoH, dst, 0, nullptr, src, bytes, nullptr, true);
}
CUresult impl::cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
  return copy(Dir::kDtoD, nullptr, dst, nullptr, src, bytes, nullptr, true);
}
CUresult impl::cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) {
  return copy(Dir::kHtoD, nullptr, dst, src, 0, bytes, stream, false);
}
CUresult impl::cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) {
  return copy(Dir::kDtoH, dst, 0, nullptr, src, bytes, stream, false);
}
CUresult impl::cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream stream) {
  return copy(Dir::kDtoD, nullptr, dst, nullptr, src, bytes, stream, false);
}

}  // namespace simdevice
