#include "simdevice/src/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace simdevice {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "unsupported machine"
#endif

// end = offset + count * size, or nothing on overflow.
std::optional<size_t> span_end(uint64_t offset, uint64_t count, uint64_t size) {
  if (size != 0 && count > (UINT64_MAX - offset) / size) return std::nullopt;
  uint64_t end = offset + count * size;
  if (end > kMaxImageBytes) return std::nullopt;
  return static_cast<size_t>(end);
}

}  // namespace

std::optional<size_t> shared_object_extent(const unsigned char* image, size_t available) {
  if (image == nullptr) return std::nullopt;
  static constexpr unsigned char kMagic[4] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  for (size_t i = 0; i < 4; ++i)
    if (i >= available || image[i] != kMagic[i]) return std::nullopt;
  if (available < sizeof(Elf64_Ehdr)) return std::nullopt;

  Elf64_Ehdr eh;
  std::memcpy(&eh, image, sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_type != ET_DYN || eh.e_machine != kMachine ||
      eh.e_version != EV_CURRENT || eh.e_ehsize != sizeof(Elf64_Ehdr) ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum >= PN_XNUM ||
      (eh.e_shnum != 0 && eh.e_shentsize != sizeof(Elf64_Shdr)))
    return std::nullopt;

  auto ph_end = span_end(eh.e_phoff, eh.e_phnum, sizeof(Elf64_Phdr));
  auto sh_end = span_end(eh.e_shoff, eh.e_shnum, sizeof(Elf64_Shdr));
  if (!ph_end || !sh_end || eh.e_phoff < sizeof(Elf64_Ehdr) || *ph_end > available)
    return std::nullopt;
  size_t extent = std::max({sizeof(Elf64_Ehdr), *ph_end, *sh_end});

  bool has_load = false;
  bool has_dynamic = false;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof ph);
    if (ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) {
      auto end = span_end(ph.p_offset, 1, ph.p_filesz);
      if (!end || ph.p_filesz > ph.p_memsz || ph.p_memsz > kMaxImageBytes) return std::nullopt;
      if (ph.p_type == PT_LOAD) {
        // The loader maps segments page-wise: alignment must be a power of
        // two and offset and address must agree modulo it.
        if (ph.p_align != 0 && ((ph.p_align & (ph.p_align - 1)) != 0 ||
                                (ph.p_offset % ph.p_align) != (ph.p_vaddr % ph.p_align)))
          return std::nullopt;
        has_load = true;
      } else {
        has_dynamic = true;
      }
      extent = std::max(extent, *end);
    }
  }
  if (!has_load || !has_dynamic || extent > available) return std::nullopt;
  return extent;
}

}  // namespace simdevice
