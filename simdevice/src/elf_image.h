// Validation of CPU kernel-module images before they are handed to the
// dynamic loader.
//
// An image is the bytes of an ELF shared object for this machine. The
// driver's module-loading call passes only a pointer, so the extent of the
// image is taken from its own headers (the end of the furthest of section
// header table, program header table and loadable segment). Reading is
// careful: the magic is compared byte by byte and reading stops at the
// first mismatch, so any NUL-terminated text or any buffer of at least four
// bytes that is not ELF is rejected without reading past its end. An image
// that starts with the ELF magic must be complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace simdevice {

// Largest module image accepted.
inline constexpr size_t kMaxImageBytes = size_t{256} << 20;

// The byte extent of the shared object at `image`, or nothing if it is not
// a well-formed ELF shared object for this machine. `available` bounds how
// many bytes may be read (SIZE_MAX when unknown); the extent must fit it.
std::optional<size_t> shared_object_extent(const unsigned char* image, size_t available);

}  // namespace simdevice
