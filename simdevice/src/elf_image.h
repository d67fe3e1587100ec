// Checking of CPU kernel-module images before they reach the dynamic
// loader, which itself does not survive damaged ELF files.
//
// An image is the bytes of a sealed kernel module: an ELF shared object for
// this machine carrying the two digests of kernels/seal_module.py. The
// driver's module-loading call passes only a pointer, so the length of the
// image comes from its own headers, and those are trusted only once the
// head digest (in the ELF identification padding) matches them:
//   1. the magic is compared byte by byte, stopping at the first mismatch,
//      so text and other non-ELF bytes are refused without reading past
//      their end (at most the first four bytes are read);
//   2. the 64-byte ELF header and the program header table (at most
//      kMaxHeadBytes in all) are read and checked against the head digest;
//   3. the extent that the now trusted headers give is read and checked
//      against the body digest.
// Only an image that starts with the ELF magic is read beyond its first
// bytes, and it must then really hold the header it claims.
//
// A module may carry its checked build (the same kernels built with the
// access checks, itself a sealed module) as the contents of a
// ZOR_CHECKED_BUILD_SECTION section, which the body digest covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace simdevice {

// Largest module image accepted, and largest header part read before the
// head digest has been checked.
inline constexpr size_t kMaxImageBytes = size_t{256} << 20;
inline constexpr size_t kMaxHeadBytes = 4096;
// Where the head digest lives: e_ident[9..15], zero in a plain ELF file.
inline constexpr size_t kHeadDigestAt = 9;
inline constexpr size_t kHeadDigestBytes = 7;

// The byte length of the sealed kernel module at `image`, or nothing if the
// bytes are not one. `available` bounds how many bytes may be read
// (SIZE_MAX when unknown); the module must fit in it.
std::optional<size_t> sealed_module_extent(const unsigned char* image, size_t available);

// What the seal check found of a sealed module.
struct SealedModule {
  size_t extent = 0;              // byte length, as sealed_module_extent gives it
  unsigned char digest[32] = {};  // its body digest, which names the module
  // Where its checked build lies in the image, [checked_at, checked_at +
  // checked_bytes), inside the extent; 0 bytes when it carries none. The
  // range is only located here: its bytes are checked as a sealed module
  // of their own when they are loaded.
  size_t checked_at = 0;
  size_t checked_bytes = 0;
};
std::optional<SealedModule> read_sealed_module(const unsigned char* image, size_t available);

}  // namespace simdevice
