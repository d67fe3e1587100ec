// The checking hooks compiled into every checked kernel module (see
// check_abi.h): the functions the access-check pass calls, forwarding to
// the device, and the module's hook table with its own image range. Built
// without the pass, so nothing here is checked itself.
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

#include "kernels/check_pass/check_abi.h"

extern "C" __attribute__((visibility("default"))) zor_check_hooks zor_check_hooks_table = {
    ZOR_CHECK_HOOKS_VERSION, 0, 0, 0, nullptr, nullptr};

namespace {

// A refused access goes here instead. Larger single accesses than this do
// not exist (the widest vector is 64 bytes); memcpy and memset are skipped
// instead of redirected.
constexpr uint64_t kScratchBytes = 4096;
alignas(64) thread_local unsigned char scratch[kScratchBytes];

int find_own_image(dl_phdr_info* info, size_t, void* data) {
  auto self = reinterpret_cast<uintptr_t>(&zor_check_hooks_table);
  uintptr_t begin = UINTPTR_MAX, end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t b = info->dlpi_addr + ph.p_vaddr;
    if (b < begin) begin = b;
    if (b + ph.p_memsz > end) end = b + ph.p_memsz;
  }
  if (self < begin || self >= end) return 0;
  auto* hooks = static_cast<zor_check_hooks*>(data);
  hooks->image_begin = begin;
  hooks->image_end = end;
  return 1;
}

__attribute__((constructor)) void record_own_image() { dl_iterate_phdr(find_own_image, &zor_check_hooks_table); }

bool allowed(const void* address, uint64_t size, uint32_t kind) {
  zor_check_access_fn access = __atomic_load_n(&zor_check_hooks_table.access, __ATOMIC_ACQUIRE);
  return access == nullptr || access(&zor_check_hooks_table, address, size, kind) != 0;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* __zor_check_access(void* address, uint64_t size,
                                                                          uint32_t kind) {
  if (allowed(address, size, kind)) return address;
  memset(scratch, 0, size < kScratchBytes ? size : kScratchBytes);
  return scratch;
}

extern "C" __attribute__((visibility("hidden"))) bool __zor_check_range(void* address, uint64_t size,
                                                                        uint32_t kind) {
  return size == 0 || allowed(address, size, kind);
}

extern "C" __attribute__((visibility("hidden"))) void __zor_check_block_stack(void* frame) {
  zor_check_block_stack_fn note = __atomic_load_n(&zor_check_hooks_table.block_stack, __ATOMIC_ACQUIRE);
  if (note != nullptr) note(frame);
}
