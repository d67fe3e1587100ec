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
// Array blocks carry their size. A delete[] of an array whose elements
// need no destructor passes no size (the compiler keeps no element count
// for such arrays), yet metered code must take exactly the bytes of the
// new[] off the memory counter. So every array form of new puts a header in
// front of the block it returns: the requested size, as a 64-bit word,
// immediately before the returned pointer (kArraySizeHeader in the metering
// pass reads it there at unsized delete[] call sites). The header takes
// max(16, alignment) bytes, so the returned pointer keeps its alignment;
// the host is asked for the size plus the header. The word before the
// size holds the header's length, so every array delete, sized or not,
// finds the block and the host's size from the header alone, even one
// whose alignment does not match its new[]'s.
//
// Unsized scalar deletes. Metered code is built with sized deallocation, so
// its call sites pass the size (the metering pass refuses the unsized
// scalar forms in metered code). Unmetered code may still call them; they
// pass size 0 to host_dealloc. That is correct because the host's
// allocator is malloc-based and ignores the size on release (its
// host_dealloc is free()); a host with a size-class allocator would need
// every release to be sized.
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// --- array blocks: [... header length, size][the array] ---------------------

static_assert(2 * sizeof(uint64_t) <= kDefaultAlignment);

size_t array_header(size_t align) { return align > kDefaultAlignment ? align : kDefaultAlignment; }

// The host block of an array of `size` bytes, with the header's length and
// the size stored in front of the array; null if the host has none or the
// size overflows with the header.
void* allocate_array(size_t size, size_t align) noexcept {
  const size_t header = array_header(align);
  if (size > SIZE_MAX - header) return nullptr;
  auto* block = static_cast<unsigned char*>(host_alloc(size + header, align));
  if (block == nullptr) return nullptr;
  const uint64_t words[2] = {header, size};
  std::memcpy(block + header - sizeof words, words, sizeof words);
  return block + header;
}

// A failure reports the size the caller asked for.
void* allocate_array_or_fail(size_t size, size_t align) {
  void* p = allocate_array(size, align);
  if (p == nullptr) host_alloc_error(request_size(size), align);
  return p;
}

void* allocate_array_or_null(size_t size, size_t align) noexcept {
  return allocate_array(size, align);
}

// Releases an array block by its header, whatever size the caller passed.
void release_array(void* p, size_t align) noexcept {
  if (p == nullptr) return;
  uint64_t words[2] = {};
  std::memcpy(words, static_cast<unsigned char*>(p) - sizeof words, sizeof words);
  const size_t header = static_cast<size_t>(words[0]);
  host_dealloc(static_cast<unsigned char*>(p) - header, static_cast<size_t>(words[1]) + header,
               align);
}

}  // namespace

// Plain forms, default alignment.
void* operator new(size_t size) { return allocate_or_fail(size, kDefaultAlignment); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kDefaultAlignment);
}

// Over-aligned plain forms.
void* operator new(size_t size, std::align_val_t align) {
  return allocate_or_fail(size, static_cast<size_t>(align));
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<size_t>(align));
}

// Array forms, each with its size header.
void* operator new[](size_t size) { return allocate_array_or_fail(size, kDefaultAlignment); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate_array_or_null(size, kDefaultAlignment);
}
void* operator new[](size_t size, std::align_val_t align) {
  return allocate_array_or_fail(size, static_cast<size_t>(align));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_array_or_null(size, static_cast<size_t>(align));
}

// Sized scalar deletes.
void operator delete(void* p, size_t size) noexcept { release(p, size, kDefaultAlignment); }
void operator delete(void* p, size_t size, std::align_val_t align) noexcept {
  release(p, size, static_cast<size_t>(align));
}

// Unsized scalar deletes.
void operator delete(void* p) noexcept { release_unsized(p, kDefaultAlignment); }
void operator delete(void* p, std::align_val_t align) noexcept {
  release_unsized(p, static_cast<size_t>(align));
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release_unsized(p, kDefaultAlignment);
}
void operator delete(void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  release_unsized(p, static_cast<size_t>(align));
}

// Array deletes, sized or not: the header gives the block and its size.
void operator delete[](void* p) noexcept { release_array(p, kDefaultAlignment); }
void operator delete[](void* p, size_t) noexcept { release_array(p, kDefaultAlignment); }
void operator delete[](void* p, std::align_val_t align) noexcept {
  release_array(p, static_cast<size_t>(align));
}
void operator delete[](void* p, size_t, std::align_val_t align) noexcept {
  release_array(p, static_cast<size_t>(align));
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release_array(p, kDefaultAlignment);
}
void operator delete[](void* p, std::align_val_t align, const std::nothrow_t&) noexcept {
  release_array(p, static_cast<size_t>(align));
}
