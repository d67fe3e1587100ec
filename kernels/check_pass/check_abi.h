// The interface between a checked kernel module and the simulated device.
//
// A checked module is the same kernel source built with the access-check
// pass (access_check_pass.h): before every load, store and atomic that may
// touch memory other than the thread's own locals it calls
//   void* __zor_check_access(void* address, uint64_t size, uint32_t kind)
// and uses the pointer it returns; before memcpy, memmove and memset it
// calls
//   bool __zor_check_range(void* address, uint64_t size, uint32_t kind)
// for each range and skips the operation when either answer is false.
// Both are defined in the module itself (module_hooks.cpp), which forwards
// them to the device through the hook table the module exports as
// ZOR_CHECK_HOOKS_SYMBOL. The device fills in `access` when it loads the
// module in the checking mode; until then every access is allowed.
//
// `access` answers whether the access may happen. When it answers no (the
// device has reported the fault and failed the launch), __zor_check_access
// returns a zeroed per-thread scratch area instead, so a refused store
// lands there and a refused load reads zero: nothing outside the launch's
// memory is touched.
#pragma once

#include <stdint.h>

#define ZOR_CHECK_HOOKS_VERSION 1u
#define ZOR_CHECK_HOOKS_SYMBOL "zor_check_hooks_table"

// A kernel module carries its checked build inside itself, as the contents
// of this section (a file section, not mapped; seal_module.py --checked puts
// it there before sealing the module, so the module's seal covers it). The
// device loads it instead of the module in the checking mode, however the
// module is loaded.
#define ZOR_CHECKED_BUILD_SECTION ".zor_checked"

#ifdef __cplusplus
extern "C" {
#endif

// Kinds of access. An atomic read-modify-write (atomicAdd, atomicCAS, ...)
// is ZOR_CHECK_ATOMIC; atomics do not race with each other.
enum {
  ZOR_CHECK_READ = 0,
  ZOR_CHECK_WRITE = 1,
  ZOR_CHECK_ATOMIC = 2,
};

typedef struct zor_check_hooks zor_check_hooks;

// The block runner of a checked module calls
//   void __zor_check_block_stack(void* frame)
// at its entry, which the module passes on to `block_stack`: the frames of
// the block's threads on the worker's own stack lie below `frame`.
typedef void (*zor_check_block_stack_fn)(const void* frame);

// Answers 1 when the access may happen, 0 when it must not.
typedef int (*zor_check_access_fn)(const zor_check_hooks* module, const void* address, uint64_t size,
                                   uint32_t kind);

struct zor_check_hooks {
  uint32_t version;  // ZOR_CHECK_HOOKS_VERSION
  uint32_t reserved;
  // The module's own mapped image [image_begin, image_end): its globals and
  // constants. Set by the module when it is loaded.
  uintptr_t image_begin;
  uintptr_t image_end;
  // Set by the device; null allows everything.
  zor_check_access_fn access;
  zor_check_block_stack_fn block_stack;
};

#ifdef __cplusplus
}
#endif
