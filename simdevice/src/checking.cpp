#include "simdevice/src/checking.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "simdevice/src/block_runtime.h"
#include "simdevice/src/state.h"

// AddressSanitizer's interface, present only in its builds: with
// detect_stack_use_after_return, locals live on its "fake stack" instead of
// the thread's stack.
extern "C" __attribute__((weak)) void* __asan_get_current_fake_stack();
extern "C" __attribute__((weak)) void* __asan_addr_is_in_fake_stack(void* fake_stack, void* address, void** begin,
                                                                     void** end);

namespace simdevice::checking {
namespace {

constexpr uint32_t kNoThread = 0;  // thread ids below are thread_linear + 1

// What the detector knows of one shared byte in the current barrier epoch.
// Valid only while `block` and `epoch` are the running block's.
struct ByteHistory {
  uint32_t block = 0;  // WorkerChecks::history_serial of the block
  uint32_t epoch = 0;
  uint32_t writer = kNoThread;
  uint32_t readers[2] = {kNoThread, kNoThread};  // distinct
  uint32_t atomics[2] = {kNoThread, kNoThread};  // distinct
};

// One shared-memory range of the block (static or dynamic) and its history.
struct SharedShadow {
  uintptr_t begin = 0, end = 0;
  std::vector<ByteHistory> bytes;
  void cover(uintptr_t b, uintptr_t e) {
    if (b == begin && e == end) return;
    begin = b;
    end = e;
    bytes.assign(e - b, ByteHistory{});
  }
};

// The running block on this worker, as the detector tracks it.
struct WorkerChecks {
  uint64_t block_serial = 0;    // the block runtime's number of the running block
  uint32_t history_serial = 0;  // the histories' own number of it (below)
  bool failed = false;          // this block has failed: refuse the rest
  SharedShadow static_shared, dynamic_shared;
  uintptr_t stack_begin = 0, stack_end = 0;  // the worker's own stack
  // The frame of the block runner on the worker's stack: the frames of the
  // block's thread that runs there lie below it, the host's above.
  uintptr_t block_frame = 0;
};

thread_local WorkerChecks worker;

void enter_block(WorkerChecks& w, const GpuThreadContext& t) {
  if (w.block_serial == t.block_serial) return;
  w.block_serial = t.block_serial;
  w.failed = false;
  // Histories carry a 32-bit block number, so that a new block needs no
  // clearing; after 2^32 blocks on this worker they are cleared once.
  if (++w.history_serial == 0) {
    w.static_shared = {};
    w.dynamic_shared = {};
    w.history_serial = 1;
  }
  w.static_shared.cover(t.static_shared_begin, t.static_shared_end);
  w.dynamic_shared.cover(t.dynamic_shared_begin, t.dynamic_shared_end);
}

std::string thread_text(const GpuThreadContext& t, uint32_t linear) {
  uint32_t bx = t.block_dim[0], by = t.block_dim[1];
  char text[64];
  std::snprintf(text, sizeof text, "thread (%u, %u, %u)", linear % bx, (linear / bx) % by, linear / (bx * by));
  return text;
}

std::string block_text(const GpuThreadContext& t) {
  char text[128];
  std::snprintf(text, sizeof text, "kernel %s, block (%u, %u, %u)", t.kernel != nullptr ? t.kernel : "?",
                t.block_idx[0], t.block_idx[1], t.block_idx[2]);
  return text;
}

const char* kind_text(uint32_t kind) {
  switch (kind) {
    case ZOR_CHECK_READ: return "read";
    case ZOR_CHECK_WRITE: return "write";
    default: return "atomic";
  }
}

void fail(WorkerChecks& w, CUresult status, const std::string& report) {
  w.failed = true;
  fail_launch(status, report);
}

// ---- Races ------------------------------------------------------------------

// The first of `ids` that is set and is not `self`.
uint32_t other_than(const uint32_t (&ids)[2], uint32_t self) {
  for (uint32_t id : ids)
    if (id != kNoThread && id != self) return id;
  return kNoThread;
}

void remember(uint32_t (&ids)[2], uint32_t self) {
  if (ids[0] == self || ids[1] == self) return;
  if (ids[0] == kNoThread) ids[0] = self;
  else if (ids[1] == kNoThread) ids[1] = self;
}

// Checks and records an access of [p, p + size) inside `shadow`; false on a race.
bool check_race(WorkerChecks& w, SharedShadow& shadow, const char* space, const GpuThreadContext& t,
                uintptr_t p, uint64_t size, uint32_t kind) {
  uint32_t self = t.thread_linear + 1;
  uint32_t epoch = static_cast<uint32_t>(t.barrier_epoch);
  for (uint64_t i = 0; i < size; ++i) {
    ByteHistory& h = shadow.bytes[p - shadow.begin + i];
    if (h.block != w.history_serial || h.epoch != epoch) h = ByteHistory{w.history_serial, epoch};
    uint32_t other = kNoThread;
    const char* other_did = nullptr;
    if (h.writer != kNoThread && h.writer != self) {
      other = h.writer;
      other_did = "wrote";
    } else if (kind != ZOR_CHECK_ATOMIC && (other = other_than(h.atomics, self)) != kNoThread) {
      other_did = "accessed atomically";
    } else if (kind != ZOR_CHECK_READ && (other = other_than(h.readers, self)) != kNoThread) {
      other_did = "read";
    }
    if (other != kNoThread) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "zor simdevice: shared-memory data race in %s: %s %s %" PRIu64
                    " bytes at %p (%s shared memory offset %" PRIuPTR "), a byte that %s %s with no "
                    "barrier between (barrier epoch %" PRIu64 ")",
                    block_text(t).c_str(), thread_text(t, t.thread_linear).c_str(),
                    kind == ZOR_CHECK_READ ? "reads" : kind == ZOR_CHECK_WRITE ? "writes" : "atomically accesses",
                    size, reinterpret_cast<void*>(p), space, p + i - shadow.begin,
                    thread_text(t, other - 1).c_str(), other_did, t.barrier_epoch);
      fail(w, CUDA_ERROR_LAUNCH_FAILED, text);
      return false;
    }
    if (kind == ZOR_CHECK_WRITE) h.writer = self;
    else if (kind == ZOR_CHECK_READ) remember(h.readers, self);
    else remember(h.atomics, self);
  }
  return true;
}

// ---- Bounds -------------------------------------------------------------------

bool inside(uintptr_t p, uint64_t size, uintptr_t begin, uintptr_t end) {
  return p >= begin && p <= end && size <= end - p;
}

bool overlaps(uintptr_t p, uint64_t size, uintptr_t begin, uintptr_t end) {
  return begin < end && p < end && (size == 0 ? p >= begin : p + size > begin);
}

// A fiber's stack: the checking call's frame and up to this far above it
// (fiber stacks are at most this large; what lies above the frames of the
// fiber that runs is its own unused stack or another fiber's).
constexpr uintptr_t kFiberStackBytes = uintptr_t{512} << 10;

void find_worker_stack(WorkerChecks& w) {
  pthread_attr_t attr;
  void* base = nullptr;
  size_t bytes = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &bytes);
    pthread_attr_destroy(&attr);
  }
  w.stack_begin = reinterpret_cast<uintptr_t>(base);
  w.stack_end = w.stack_begin + bytes;
}

// Whether [p, p + size) lies in the running GPU thread's own frames (its
// locals passed by address). On the worker's own stack that is between
// this call's frame and the block runner's; on a fiber, the fiber's stack.
bool on_stack(WorkerChecks& w, uintptr_t p, uint64_t size) {
  if (__asan_get_current_fake_stack != nullptr && __asan_addr_is_in_fake_stack != nullptr) {
    void* fake = __asan_get_current_fake_stack();
    if (fake != nullptr && __asan_addr_is_in_fake_stack(fake, reinterpret_cast<void*>(p), nullptr, nullptr) != nullptr)
      return true;
  }
  if (w.stack_end == 0) find_worker_stack(w);
  auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame >= w.stack_begin && frame < w.stack_end)
    return w.block_frame > frame && inside(p, size, frame, w.block_frame);
  return inside(p, size, frame, frame + kFiberStackBytes);
}

// "nearest allocation 0x... of N bytes: the access starts M bytes past its end"
std::string nearest_allocation(uintptr_t p) {
  const DeviceRanges& r = state().ranges;
  std::shared_lock lock(r.mu);
  const Allocation* best = nullptr;
  uintptr_t best_base = 0, best_distance = UINTPTR_MAX;
  auto consider = [&](uintptr_t base, const Allocation& a) {
    uintptr_t distance = p < base ? base - p : (p >= base + a.bytes ? p - (base + a.bytes) : 0);
    if (distance < best_distance) {
      best = &a;
      best_base = base;
      best_distance = distance;
    }
  };
  auto after = r.allocations.upper_bound(p);
  if (after != r.allocations.end()) consider(after->first, after->second);
  if (after != r.allocations.begin()) {
    auto before = std::prev(after);
    consider(before->first, before->second);
  }
  if (best == nullptr) return "no device memory is allocated";
  char text[192];
  if (p < best_base)
    std::snprintf(text, sizeof text, "the nearest allocation is %p (%zu bytes); the access starts %" PRIuPTR
                  " bytes before it", reinterpret_cast<void*>(best_base), best->bytes, best_base - p);
  else
    std::snprintf(text, sizeof text, "the nearest allocation is %p (%zu bytes); the access starts at offset %"
                  PRIuPTR ", %" PRIuPTR " bytes past its end", reinterpret_cast<void*>(best_base), best->bytes,
                  p - best_base, p - best_base - best->bytes);
  return text;
}

void report_out_of_bounds(WorkerChecks& w, const GpuThreadContext& t, uintptr_t p, uint64_t size,
                          uint32_t kind, const char* where) {
  char text[640];
  std::snprintf(text, sizeof text,
                "zor simdevice: out-of-bounds %s memory access in %s, %s: %s of %" PRIu64 " bytes at %p; %s",
                where, block_text(t).c_str(), thread_text(t, t.thread_linear).c_str(), kind_text(kind), size,
                reinterpret_cast<void*>(p), nearest_allocation(p).c_str());
  fail(w, CUDA_ERROR_ILLEGAL_ADDRESS, text);
}

}  // namespace

int check_access(const zor_check_hooks* module, const void* address, uint64_t size, uint32_t kind) {
  if (!check_mode(state())) return 1;
  GpuThreadContext t;
  if (!current_gpu_thread(&t)) return 1;
  WorkerChecks& w = worker;
  enter_block(w, t);
  if (w.failed) return 0;
  auto p = reinterpret_cast<uintptr_t>(address);
  // Dynamic shared memory first: its storage is the last of the module's
  // thread-local variables, inside the static range, and only the launch's
  // size of it may be used.
  SharedShadow& dynamic = w.dynamic_shared;
  uintptr_t dynamic_storage_end = inside(dynamic.begin, 0, w.static_shared.begin, w.static_shared.end)
                                      ? w.static_shared.end
                                      : dynamic.end;
  if (dynamic.begin != 0 && overlaps(p, size, dynamic.begin, dynamic_storage_end)) {
    if (!inside(p, size, dynamic.begin, dynamic.end)) {
      report_out_of_bounds(w, t, p, size, kind, "dynamic shared");
      return 0;
    }
    // A race is reported, but the access stays within the block's memory.
    check_race(w, dynamic, "dynamic", t, p, size, kind);
    return 1;
  }
  SharedShadow& shared = w.static_shared;
  if (overlaps(p, size, shared.begin, shared.end)) {
    if (!inside(p, size, shared.begin, shared.end)) {
      report_out_of_bounds(w, t, p, size, kind, "static shared");
      return 0;
    }
    check_race(w, shared, "static", t, p, size, kind);
    return 1;
  }
  if (module != nullptr && inside(p, size, module->image_begin, module->image_end)) return 1;
  if (find_device_range(static_cast<CUdeviceptr>(p), size)) return 1;
  if (on_stack(w, p, size)) return 1;
  report_out_of_bounds(w, t, p, size, kind, "global");
  return 0;
}

void note_block_stack(const void* frame) { worker.block_frame = reinterpret_cast<uintptr_t>(frame); }

bool attach(void* module_dl) {
  auto* hooks = static_cast<zor_check_hooks*>(dlsym(module_dl, ZOR_CHECK_HOOKS_SYMBOL));
  if (hooks == nullptr || hooks->version != ZOR_CHECK_HOOKS_VERSION) return false;
  __atomic_store_n(&hooks->block_stack, &note_block_stack, __ATOMIC_RELEASE);
  __atomic_store_n(&hooks->access, &check_access, __ATOMIC_RELEASE);
  return true;
}

}  // namespace simdevice::checking
