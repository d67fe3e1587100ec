// Device memory of the simulated device: allocations are host memory from
// the heap, limited in total by the device-memory size setting; fills and
// copies run at once, in submission order, and check that every device
// range they touch lies inside live device memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "simdevice/src/entry_points.h"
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
// no usable bytes). The caller holds the lock and has checked the context.
CUresult allocate(State& s, CUdeviceptr* dptr, size_t bytes, bool managed) {
  if (dptr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  uint64_t limit = s.settings.device_memory;
  if (bytes > limit || s.allocated_bytes > limit - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
  size_t rounded = rounded_size(bytes);
  void* p = nullptr;
  if (rounded == kAlignment && !s.spare_small_blocks.empty()) {
    p = s.spare_small_blocks.back();
    s.spare_small_blocks.pop_back();
  } else {
    p = std::aligned_alloc(kAlignment, rounded);
  }
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  auto base = reinterpret_cast<uintptr_t>(p);
  s.allocations[base] = Allocation{bytes, managed};
  s.allocated_bytes += bytes;
  *dptr = static_cast<CUdeviceptr>(base);
  return CUDA_SUCCESS;
}

CUresult release(State& s, CUdeviceptr dptr) {
  auto it = s.allocations.find(static_cast<uintptr_t>(dptr));
  if (it == s.allocations.end()) return CUDA_ERROR_INVALID_VALUE;
  s.allocated_bytes -= it->second.bytes;
  void* p = reinterpret_cast<void*>(it->first);
  if (rounded_size(it->second.bytes) == kAlignment && s.spare_small_blocks.size() < kSpareSmallBlocks) {
    s.spare_small_blocks.push_back(p);
  } else {
    std::free(p);
  }
  s.allocations.erase(it);
  return CUDA_SUCCESS;
}

// Checks the stream (or, for synchronous calls, the current context).
CUresult check_stream(State& s, CUstream stream) { return resolve_stream(s, stream, nullptr); }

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

template <class T>
CUresult fill(CUdeviceptr dst, T value, size_t count, CUstream stream, bool sync) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = sync ? need_context(s) : check_stream(s, stream)) return r;
  if (count == 0) return CUDA_SUCCESS;
  if (count > SIZE_MAX / sizeof(T) || dst % sizeof(T) != 0 ||
      !device_range_valid(s, dst, count * sizeof(T)))
    return CUDA_ERROR_INVALID_VALUE;
  fill_range(reinterpret_cast<T*>(static_cast<uintptr_t>(dst)), value, count, s.settings.launch_threads);
  return CUDA_SUCCESS;
}

template <class T>
CUresult fill_2d(CUdeviceptr dst, size_t pitch, T value, size_t width, size_t height,
                 CUstream stream, bool sync) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = sync ? need_context(s) : check_stream(s, stream)) return r;
  if (width == 0 || height == 0) return CUDA_SUCCESS;
  if (width > SIZE_MAX / sizeof(T) || pitch < width * sizeof(T) || dst % sizeof(T) != 0 ||
      pitch % sizeof(T) != 0 || height - 1 > (SIZE_MAX - width * sizeof(T)) / pitch ||
      !device_range_valid(s, dst, pitch * (height - 1) + width * sizeof(T)))
    return CUDA_ERROR_INVALID_VALUE;
  for (size_t row = 0; row < height; ++row) {
    T* p = reinterpret_cast<T*>(static_cast<uintptr_t>(dst + row * pitch));
    for (size_t i = 0; i < width; ++i) p[i] = value;
  }
  return CUDA_SUCCESS;
}

enum class Dir { kHtoD, kDtoH, kDtoD };

CUresult copy(Dir dir, void* host_dst, CUdeviceptr dev_dst, const void* host_src,
              CUdeviceptr dev_src, size_t bytes, CUstream stream, bool sync) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = sync ? need_context(s) : check_stream(s, stream)) return r;
  if (bytes == 0) return CUDA_SUCCESS;
  switch (dir) {
    case Dir::kHtoD:
      if (host_src == nullptr || !device_range_valid(s, dev_dst, bytes)) return CUDA_ERROR_INVALID_VALUE;
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dev_dst)), host_src, bytes);
      break;
    case Dir::kDtoH:
      if (host_dst == nullptr || !device_range_valid(s, dev_src, bytes)) return CUDA_ERROR_INVALID_VALUE;
      std::memcpy(host_dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(dev_src)), bytes);
      break;
    case Dir::kDtoD:
      if (!device_range_valid(s, dev_dst, bytes) || !device_range_valid(s, dev_src, bytes))
        return CUDA_ERROR_INVALID_VALUE;
      std::memmove(reinterpret_cast<void*>(static_cast<uintptr_t>(dev_dst)),
                   reinterpret_cast<const void*>(static_cast<uintptr_t>(dev_src)), bytes);
      break;
  }
  return CUDA_SUCCESS;
}

}  // namespace

// ---- Allocation ----------------------------------------------------------------

CUresult impl::cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  if (bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  return allocate(s, dptr, bytesize, false);
}

CUresult impl::cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream stream) {
  State& s = state();
  std::lock_guard lock(s.mu);
  CUcontext ctx = nullptr;
  if (CUresult r = resolve_stream(s, stream, &ctx)) return r;
  // Stream-ordered allocation needs memory-pool support on the device.
  if (attribute_value(s, 115) == 0) return CUDA_ERROR_NOT_SUPPORTED;
  return allocate(s, dptr, bytesize, false);
}

CUresult impl::cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  if (bytesize == 0 || (flags != 1 && flags != 2)) return CUDA_ERROR_INVALID_VALUE;
  return allocate(s, dptr, bytesize, true);
}

CUresult impl::cuMemFree_v2(CUdeviceptr dptr) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  return release(s, dptr);
}

CUresult impl::cuMemFreeAsync(CUdeviceptr dptr, CUstream stream) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = check_stream(s, stream)) return r;
  return release(s, dptr);
}

CUresult impl::cuMemGetInfo_v2(size_t* free, size_t* total) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  if (free == nullptr || total == nullptr) return CUDA_ERROR_INVALID_VALUE;
  uint64_t size = s.settings.device_memory;
  *total = size;
  *free = s.allocated_bytes < size ? size - s.allocated_bytes : 0;
  return CUDA_SUCCESS;
}

CUresult impl::cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  auto it = s.allocations.upper_bound(static_cast<uintptr_t>(dptr));
  if (it == s.allocations.begin()) return CUDA_ERROR_NOT_FOUND;
  --it;
  if (dptr < it->first || dptr - it->first >= it->second.bytes) return CUDA_ERROR_NOT_FOUND;
  if (pbase != nullptr) *pbase = it->first;
  if (psize != nullptr) *psize = it->second.bytes;
  return CUDA_SUCCESS;
}

CUresult impl::cuMemAllocHost_v2(void** pp, size_t bytesize) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  if (pp == nullptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  void* p = std::malloc(bytesize);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  s.host_allocations[reinterpret_cast<uintptr_t>(p)] = bytesize;
  *pp = p;
  return CUDA_SUCCESS;
}

CUresult impl::cuMemHostAlloc(void** pp, size_t bytesize, unsigned int flags) {
  if (flags > 0x0f) return CUDA_ERROR_INVALID_VALUE;
  return impl::cuMemAllocHost_v2(pp, bytesize);
}

CUresult impl::cuMemFreeHost(void* p) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  auto it = s.host_allocations.find(reinterpret_cast<uintptr_t>(p));
  if (it == s.host_allocations.end()) return CUDA_ERROR_INVALID_VALUE;
  s.host_allocations.erase(it);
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
