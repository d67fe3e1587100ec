#include "host/src/allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define ZOR_HOST_EXPORT __attribute__((visibility("default")))

namespace {

// What malloc guarantees on every 64-bit glibc target.
constexpr size_t kMallocAlignment = 16;

bool valid_alignment(size_t align) { return align != 0 && (align & (align - 1)) == 0; }

void* aligned_block(size_t size, size_t align) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  size_t rounded = (size + align - 1) & ~(align - 1);
  if (rounded < size) return nullptr;
  return std::aligned_alloc(align, rounded);
}

}  // namespace

extern "C" {

ZOR_HOST_EXPORT void* host_alloc(size_t size, size_t align) {
  if (!valid_alignment(align)) return nullptr;
  if (align <= kMallocAlignment) return std::malloc(size);
  return aligned_block(size, align);
}

ZOR_HOST_EXPORT void* host_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  if (!valid_alignment(align)) return nullptr;
  if (align <= kMallocAlignment) return std::realloc(ptr, new_size);
  // realloc may move the block to an address with only malloc's alignment,
  // so over-aligned blocks are moved by hand; the old block stays intact
  // when the new one cannot be had.
  void* fresh = aligned_block(new_size, align);
  if (fresh == nullptr) return nullptr;
  if (ptr != nullptr) {
    std::memcpy(fresh, ptr, old_size < new_size ? old_size : new_size);
    std::free(ptr);
  }
  return fresh;
}

ZOR_HOST_EXPORT void host_dealloc(void* ptr, size_t /*size*/, size_t /*align*/) { std::free(ptr); }

ZOR_HOST_EXPORT void host_alloc_error(size_t size, size_t align) {
  std::fprintf(stderr, "zor: memory allocation of %zu bytes (alignment %zu) failed\n", size, align);
  std::fflush(stderr);
  std::abort();
}

}  // extern "C"
