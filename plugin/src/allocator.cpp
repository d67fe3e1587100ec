// The plug-in's global operator new and delete, on top of the host's
// allocator entry points.
//
// Every standard form is defined here with hidden visibility, so that all
// C++ allocations made by the plug-in's own code go to the host (and are
// accounted at the call sites of metered code), while nothing of this is
// exported to the process. This unit is never metered: it is the allocator
// that metered call sites account for.
//
// A size of 0 is asked for as 1 byte: the host is never called with a size
// of 0, and each new still returns a distinct pointer.
//
// Unsized deletes. Metered code is built with sized deallocation, so its
// call sites pass the size. Unmetered code may still call the unsized
// forms; they pass size 0 to host_dealloc. That is correct because the
// host's allocator is malloc-based and ignores the size on release (its
// host_dealloc is free()); a host with a size-class allocator would need
// every release to be sized.
#include <cstddef>
#include <new>

#include "plugin/include/zor/abi.h"

// <new> declares these functions with default visibility, and a definition
// may not change that; so the symbols are marked hidden in the object file
// itself. The names are the Itanium-ABI manglings for an unsigned long
// size_t (all 64-bit Linux targets).
static_assert(sizeof(size_t) == sizeof(unsigned long));
asm(".hidden _Znwm\n.hidden _Znam\n"
    ".hidden _ZnwmRKSt9nothrow_t\n.hidden _ZnamRKSt9nothrow_t\n"
    ".hidden _ZnwmSt11align_val_t\n.hidden _ZnamSt11align_val_t\n"
    ".hidden _ZnwmSt11align_val_tRKSt9nothrow_t\n.hidden _ZnamSt11align_val_tRKSt9nothrow_t\n"
    ".hidden _ZdlPvm\n.hidden _ZdaPvm\n"
    ".hidden _ZdlPvmSt11align_val_t\n.hidden _ZdaPvmSt11align_val_t\n"
    ".hidden _ZdlPv\n.hidden _ZdaPv\n"
    ".hidden _ZdlPvSt11align_val_t\n.hidden _ZdaPvSt11align_val_t\n"
    ".hidden _ZdlPvRKSt9nothrow_t\n.hidden _ZdaPvRKSt9nothrow_t\n"
    ".hidden _ZdlPvSt11align_val_tRKSt9nothrow_t\n.hidden _ZdaPvSt11align_val_tRKSt9nothrow_t\n");


namespace {

constexpr size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

size_t request_size(size_t size) { return size == 0 ? 1 : size; }

void* allocate_or_fail(size_t size, size_t align) {
  const size_t n = request_size(size);
  void* p = host_alloc(n, align);
  if (p == nullptr) host_alloc_error(n, align);
  return p;
}

void* allocate_or_null(size_t size, size_t align) noexcept { return host_alloc(request_size(size), align); }

void release(void* p, size_t size, size_t align) noexcept {
  if (p != nullptr) host_dealloc(p, request_size(size), align);
}

// Size unknown at the call site: see the note on unsized deletes above.
void release_unsized(void* p, size_t align) noexcept {
  if (p != nullptr) host_dealloc(p, 0, align);
}

}  // namespace

// Plain and array forms, default alignment.
void* operator new(size_t size) { return allocate_or_fail(size, kDefaultAlignment); }
void* operator new[](size_t size) { return allocate_or_fail(size, kDefaultAlignment); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kDefaultAlignment);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kDefaultAlignment);
}

// Over-aligned forms.
void* operator new(size_t size, std::align_val_t align) {
  return allocate_or_fail(size, static_cast<size_t>(align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return allocate_or_fail(size, static_cast<size_t>(align));
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<size_t>(align));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<size_t>(align));
}

// Sized deletes.
void operator delete(void* p, size_t size) noexcept { release(p, size, kDefaultAlignment); }
void operator delete[](void* p, size_t size) noexcept { release(p, size, kDefaultAlignment); }
void operator delete(void* p, size_t size, std::align_val_t align) noexcept {
  release(p, size, static_cast<size_t>(align));
}
void operator delete[](void* p, size_t size, std::align_val_t align) noexcept {
  release(p, size, static_cast<size_t>(align));
}

// Unsized deletes.
void operator delete(void* p) noexcept { release_unsized(p, kDefaultAlignment); }
void operator delete[](void* p) noexcept { release_unsized(p, kDefaultAlignment); }
void operator delete(void* p, std::align_val_t align) noexcept {
  release_unsized(p, static_cast<size_t>(align));
}
void operator delete[](void* p, std::align_val_t align) noexcept {
  release_unsized(p, static_cast<size_t>(align));
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release_unsized(p, kDefaultAlignment);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release_unsized(p, kDefaultAlignment);
}
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  release_unsized(p, static_cast<size_t>(align));
}
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  release_unsized(p, static_cast<size_t>(align));
}
