#include "simdevice/src/elf_image.h"

#include <elf.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kernels/check_pass/check_abi.h"
#include "kernels/zor_kernel_abi.h"

namespace simdevice {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "unsupported machine"
#endif

constexpr size_t kDigestBytes = 32;

// end = offset + count * size, or nothing on overflow or past the largest
// image.
std::optional<size_t> span_end(uint64_t offset, uint64_t count, uint64_t size) {
  if (size != 0 && count > (UINT64_MAX - offset) / size) return std::nullopt;
  uint64_t end = offset + count * size;
  if (end > kMaxImageBytes) return std::nullopt;
  return static_cast<size_t>(end);
}

// BLAKE2b-256 of image[0, n), with up to two byte ranges read as zeros.
struct Zeroed {
  size_t at, len;
};
void digest(const unsigned char* image, size_t n, Zeroed a, Zeroed b, unsigned char out[kDigestBytes]) {
  if (a.at > b.at) std::swap(a, b);
  static const unsigned char kZeros[64] = {};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kDigestBytes);
  size_t pos = 0;
  for (Zeroed z : {a, b}) {
    crypto_generichash_update(&st, image + pos, z.at - pos);
    crypto_generichash_update(&st, kZeros, z.len);
    pos = z.at + z.len;
  }
  crypto_generichash_update(&st, image + pos, n - pos);
  crypto_generichash_final(&st, out, kDigestBytes);
}

bool header_plausible(const Elf64_Ehdr& eh) {
  return eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_ident[EI_DATA] == ELFDATA2LSB &&
         eh.e_ident[EI_VERSION] == EV_CURRENT && eh.e_type == ET_DYN && eh.e_machine == kMachine &&
         eh.e_version == EV_CURRENT && eh.e_ehsize == sizeof(Elf64_Ehdr) &&
         eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum != 0 && eh.e_phnum < PN_XNUM &&
         eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shnum != 0 && eh.e_shstrndx < eh.e_shnum &&
         eh.e_phoff >= sizeof(Elf64_Ehdr);
}

// Extent from trusted headers: the furthest of header, program and section
// header tables, loadable and dynamic segments.
std::optional<size_t> extent_of(const unsigned char* image, const Elf64_Ehdr& eh, size_t head_end) {
  auto sh_end = span_end(eh.e_shoff, eh.e_shnum, sizeof(Elf64_Shdr));
  if (!sh_end) return std::nullopt;
  size_t extent = std::max(head_end, *sh_end);
  bool has_load = false, has_dynamic = false;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof ph);
    if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
    auto end = span_end(ph.p_offset, 1, ph.p_filesz);
    if (!end || ph.p_filesz > ph.p_memsz || ph.p_memsz > kMaxImageBytes) return std::nullopt;
    if (ph.p_type == PT_LOAD) {
      // Segments are mapped page-wise: the alignment is a power of two and
      // offset and address agree modulo it.
      if (ph.p_align != 0 && ((ph.p_align & (ph.p_align - 1)) != 0 ||
                              (ph.p_offset % ph.p_align) != (ph.p_vaddr % ph.p_align)))
        return std::nullopt;
      has_load = true;
    } else {
      has_dynamic = true;
    }
    extent = std::max(extent, *end);
  }
  if (!has_load || !has_dynamic) return std::nullopt;
  return extent;
}

// The header of the first section called `name` (with its NUL), found
// through the trusted section headers; nothing when there is none or the
// name table lies outside the extent.
template <size_t N>
std::optional<Elf64_Shdr> find_section(const unsigned char* image, const Elf64_Ehdr& eh, size_t extent,
                                       const char (&name)[N]) {
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, image + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  Elf64_Shdr names = section(eh.e_shstrndx);
  auto names_end = span_end(names.sh_offset, 1, names.sh_size);
  if (!names_end || *names_end > extent) return std::nullopt;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = section(i);
    if (sh.sh_name < names.sh_size && names.sh_size - sh.sh_name >= N &&
        std::memcmp(image + names.sh_offset + sh.sh_name, name, N) == 0)
      return sh;
  }
  return std::nullopt;
}

// Offset of the seal section.
std::optional<size_t> seal_offset(const unsigned char* image, const Elf64_Ehdr& eh, size_t extent) {
  auto sh = find_section(image, eh, extent, ZOR_SEAL_SECTION);
  if (!sh) return std::nullopt;
  auto end = span_end(sh->sh_offset, 1, sh->sh_size);
  if (sh->sh_type != SHT_PROGBITS || sh->sh_size != sizeof(zor_module_seal) || !end || *end > extent)
    return std::nullopt;
  return static_cast<size_t>(sh->sh_offset);
}

}  // namespace

std::optional<SealedModule> read_sealed_module(const unsigned char* image, size_t available) {
  if (image == nullptr || sodium_init() < 0) return std::nullopt;
  static constexpr unsigned char kMagic[4] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  for (size_t i = 0; i < 4; ++i)
    if (i >= available || image[i] != kMagic[i]) return std::nullopt;
  if (available < sizeof(Elf64_Ehdr)) return std::nullopt;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image, sizeof eh);
  if (!header_plausible(eh)) return std::nullopt;

  // The head: ELF header and program header table, checked first.
  auto head_end = span_end(eh.e_phoff, eh.e_phnum, sizeof(Elf64_Phdr));
  if (!head_end || *head_end > kMaxHeadBytes || *head_end > available) return std::nullopt;
  const Zeroed pad{kHeadDigestAt, kHeadDigestBytes};
  unsigned char d[kDigestBytes];
  digest(image, *head_end, pad, Zeroed{*head_end, 0}, d);
  // Digests are compared with sodium_memcmp, whose result and timing say
  // nothing about where the bytes differ: a search that watches memcmp (a
  // coverage-guided fuzzer) cannot read the expected digest off it and
  // seal damaged bytes that way.
  if (sodium_memcmp(d, image + kHeadDigestAt, kHeadDigestBytes) != 0) return std::nullopt;

  // The body, as far as the trusted headers reach.
  auto extent = extent_of(image, eh, *head_end);
  if (!extent || *extent > available) return std::nullopt;
  auto seal_at = seal_offset(image, eh, *extent);
  if (!seal_at) return std::nullopt;
  zor_module_seal seal;
  std::memcpy(&seal, image + *seal_at, sizeof seal);
  static constexpr char kSealMagic[8] = {'Z', 'O', 'R', 'S', 'E', 'A', 'L', '\0'};
  if (std::memcmp(seal.magic, kSealMagic, sizeof kSealMagic) != 0) return std::nullopt;
  const size_t digest_at = *seal_at + offsetof(zor_module_seal, digest);
  // The seal must not overlap the identification padding.
  if (digest_at < kHeadDigestAt + kHeadDigestBytes) return std::nullopt;
  digest(image, *extent, pad, Zeroed{digest_at, kDigestBytes}, d);
  if (sodium_memcmp(d, seal.digest, kDigestBytes) != 0) return std::nullopt;

  SealedModule found;
  found.extent = *extent;
  std::memcpy(found.digest, seal.digest, kDigestBytes);
  // The checked build: file contents (not mapped), inside the extent.
  if (auto sh = find_section(image, eh, *extent, ZOR_CHECKED_BUILD_SECTION)) {
    auto end = span_end(sh->sh_offset, 1, sh->sh_size);
    if (sh->sh_type != SHT_PROGBITS || (sh->sh_flags & SHF_ALLOC) != 0 || sh->sh_size == 0 || !end ||
        *end > *extent)
      return std::nullopt;
    found.checked_at = static_cast<size_t>(sh->sh_offset);
    found.checked_bytes = static_cast<size_t>(sh->sh_size);
  }
  return found;
}

std::optional<size_t> sealed_module_extent(const unsigned char* image, size_t available) {
  auto sealed = read_sealed_module(image, available);
  if (!sealed) return std::nullopt;
  return sealed->extent;
}

}  // namespace simdevice
