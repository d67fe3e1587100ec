// Initialisation, errors, devices, primary contexts and the per-thread
// context stack of the simulated device.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "simdevice/src/entry_points.h"
#include "simdevice/src/scheduler.h"
#include "simdevice/src/state.h"

namespace simdevice {
namespace {

// CUdevice is signed, so negative ordinals must be refused here. The second upper bound keeps dev
// inside State::primary, which primary_of indexes directly, even if the settings ask for more than
// kMaxDevices.
bool device_valid(const State& s, CUdevice dev) {
  return dev >= 0 && dev < s.settings.device_count && dev < kMaxDevices;
}

// The primary context of a device, created on first use; the caller holds
// State::mu.
Context& primary_of(State& s, CUdevice dev, CUcontext* handle) {
  // Relaxed is enough for this load: the slot is filled below under State::mu, which the caller
  // already holds.
  Context* c = s.primary[dev].load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = new Context();  // kept for the life of the process
    c->device = dev;
    // Bit 44 is set over a running counter, so a handle is never null even for counter 0. Counter
    // 5 gives the handle 0x100000000005, and cuCtxGetId masks the bit off again to report 5.
    c->id = (uint64_t{1} << 44) | s.next_context_id++;
    // Stored with release once device and id are filled in, so a reader that loads the pointer
    // with acquire and without the lock never sees a half-built context.
    s.primary[dev].store(c, std::memory_order_release);
    // One past the highest device used so far, and it only grows: using device 2 and then device 0
    // leaves it at 3. Slots below it can still be null, as device 1 is here. It is raised after
    // the slot is stored, so an acquiring reader of the new end also finds the new pointer.
    if (s.primary_end.load(std::memory_order_relaxed) <= dev) s.primary_end.store(dev + 1, std::memory_order_release);
  }
  // The handle is the id in pointer form, not the address of the Context. It must never be
  // dereferenced, only looked up with find_context.
  if (handle != nullptr) *handle = reinterpret_cast<CUcontext>(static_cast<uintptr_t>(c->id));
  return *c;
}

// A context whose last retain has gone: its queued work runs to the end,
// and in checking mode the device memory it still holds is reported.
void context_destroyed(State& s, CUcontext handle, int device) {
  // Call this without State::mu: waiting for queued work can take long, and every entry point that
  // locks the state would stall meanwhile.
  Scheduler& sc = scheduler();
  {
    // The inner scope drops the scheduler's lock before the ranges lock is taken, so the two are
    // not held together here. Waiting first also means that work still queued has finished before
    // the allocations are counted.
    std::unique_lock lock(sc.mu);
    sc.wait_context(lock, handle);
  }
  if (!check_mode(s)) return;
  // A shared lock will do because the loop only reads the map. The leaked allocations are
  // reported, not freed.
  std::shared_lock lock(s.ranges.mu);
  size_t count = 0;
  uint64_t bytes = 0;
  for (const auto& [base, a] : s.ranges.allocations) {
    // The map holds the allocations of all contexts, so those of other devices are skipped.
    if (a.context != handle) continue;
    std::fprintf(stderr, "simdevice: leak: %zu bytes of device memory at 0x%llx still allocated when the context of device %d was destroyed\n",
                 a.bytes, static_cast<unsigned long long>(base), device);
    ++count;
    bytes += a.bytes;
  }
  if (count > 0)
    std::fprintf(stderr, "simdevice: leak: %zu allocations, %llu bytes in all\n", count,
                 static_cast<unsigned long long>(bytes));
}

// Scheduling flags: at most one of spin (1), yield (2), blocking sync (4);
// the remaining defined bits up to 0xff are accepted as they are.
bool context_flags_valid(unsigned int flags) {
  // Examples: 0x3 asks for spin and yield together and is refused; 0xc has blocking sync plus
  // another defined bit and passes; 0x100 is out of range.
  unsigned int sched = flags & 0x7u;
  return flags <= 0xffu && (sched == 0 || sched == 1 || sched == 2 || sched == 4);
}

// One row of the status table. The strings have static storage, so cuGetErrorName and
// cuGetErrorString can hand out the pointers without copying, and callers must not free them.
struct StatusText {
  CUresult value;
  const char* name;
  const char* text;
};
// The driver's own statuses. ZOR_ERROR_OUT_OF_FUEL is left out on purpose:
// a real driver does not know it, and the layer must never ask for it.
constexpr StatusText kStatuses[] = {
#define ZOR_CU_STATUS(value, name, text) {value, #name, text},
#include "driver_abi/status.def"
#undef ZOR_CU_STATUS
};

const StatusText* find_status(CUresult value) {
  // Tested before the table, so the result does not depend on whether status.def has a row for it.
  if (value == ZOR_ERROR_OUT_OF_FUEL) return nullptr;
  for (const auto& st : kStatuses)
    if (st.value == value) return &st;
  return nullptr;
}

}  // namespace

// ---- Initialisation, version, errors ---------------------------------------

CUresult impl::cuInit(unsigned int flags) {
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  State& s = state();
  std::lock_guard lock(s.mu);
  // Fails before the flag is set, so a process without devices stays uninitialised and a repeated
  // cuInit gets the same answer.
  if (s.settings.device_count == 0) return CUDA_ERROR_NO_DEVICE;
  s.initialized = true;
  return CUDA_SUCCESS;
}

// Needs neither cuInit nor the lock, since the answer is a constant.
CUresult impl::cuDriverGetVersion(int* driver_version) {
  if (driver_version == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *driver_version = kDriverVersion;
  return CUDA_SUCCESS;
}

CUresult impl::cuGetErrorName(CUresult error, const char** str) {
  if (str == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // An unknown status still writes to the caller's pointer: it becomes null, along with the error
  // return.
  const StatusText* st = find_status(error);
  *str = st != nullptr ? st->name : nullptr;
  return st != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult impl::cuGetErrorString(CUresult error, const char** str) {
  if (str == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const StatusText* st = find_status(error);
  *str = st != nullptr ? st->text : nullptr;
  return st != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// ---- Devices -----------------------------------------------------------------

CUresult impl::cuDeviceGet(CUdevice* device, int ordinal) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // CUDA_SUCCESS is zero, so the branch is taken only on failure. The check comes before the
  // argument checks here and in the calls below, so an uninitialised caller gets that error even
  // when its arguments are bad too.
  if (CUresult r = need_init(s)) return r;
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult impl::cuDeviceGetCount(int* count) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = s.settings.device_count;
  return CUDA_SUCCESS;
}

CUresult impl::cuDeviceGetName(char* name, int len, CUdevice dev) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // As strncpy: a name shorter than the buffer comes with its NUL, a longer
  // one fills the buffer without a terminator.
  const std::string& text = s.settings.device_name;
  // With the name "abc", a 10-byte buffer receives 4 bytes including the NUL and keeps the rest of
  // its contents; a 3-byte buffer receives just the three letters.
  size_t n = std::min(text.size() + 1, static_cast<size_t>(len));
  std::memcpy(name, text.c_str(), n);
  return CUDA_SUCCESS;
}

CUresult impl::cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // The array also holds a NUL, so the copy length is given as 14 rather than sizeof. Two bytes of
  // the 16 remain for the ordinal, which is what tells the devices apart; the UUID is the same in
  // every process.
  static constexpr char kPrefix[] = "zor-simdevice-";  // 14 bytes
  std::memcpy(uuid->bytes, kPrefix, 14);
  uuid->bytes[14] = 0;
  uuid->bytes[15] = static_cast<char>(dev);
  return CUDA_SUCCESS;
}

CUresult impl::cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) { return impl::cuDeviceGetUuid(uuid, dev); }

CUresult impl::cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  *bytes = s.knobs.device_memory.load(std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult impl::cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  // Attribute ids start at 1 and kAttributeIdEnd is exclusive. A bad id is reported ahead of a bad
  // device when both are wrong.
  if (pi == nullptr || attrib < 1 || attrib >= kAttributeIdEnd) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  *pi = attribute_value(s, attrib);
  return CUDA_SUCCESS;
}

// Takes both numbers from attribute_value, so the result agrees with cuDeviceGetAttribute for ids
// 75 and 76.
CUresult impl::cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  *major = attribute_value(s, 75);
  *minor = attribute_value(s, 76);
  return CUDA_SUCCESS;
}

CUresult impl::cuDeviceGetPCIBusId(char* pci_bus_id, int len, CUdevice dev) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (pci_bus_id == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // The bus number is the ordinal plus one in hex: device 0 gives 0000:01:00.0 and device 15 gives
  // 0000:10:00.0. The full text needs 13 bytes; a shorter buffer gets a truncated string that,
  // unlike the device name, still ends in a NUL.
  std::snprintf(pci_bus_id, static_cast<size_t>(len), "0000:%02x:00.0", static_cast<unsigned>(dev + 1));
  return CUDA_SUCCESS;
}

// ---- Primary contexts ----------------------------------------------------------

CUresult impl::cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // The first retain creates the context; later ones return the same handle. Retaining does not
  // make it current on the calling thread.
  Context& c = primary_of(s, dev, pctx);
  c.retains.fetch_add(1, std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult impl::cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  State& s = state();
  CUcontext handle = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (CUresult r = need_init(s)) return r;
    if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
    Context& c = primary_of(s, dev, &handle);
    // Without this test an unmatched release would take the count below zero and upset the
    // last-release test that follows.
    if (c.retains.load(std::memory_order_relaxed) == 0) return CUDA_ERROR_INVALID_CONTEXT;
    // fetch_sub returns the count before the subtraction: 2 means another retain remains and the
    // call is done, 1 means this was the last.
    if (c.retains.fetch_sub(1, std::memory_order_relaxed) != 1) return CUDA_SUCCESS;
  }
  // Runs after the scope above has released State::mu. The Context object stays in its slot, so a
  // later retain returns the same handle.
  context_destroyed(s, handle, dev);
  return CUDA_SUCCESS;
}

CUresult impl::cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // May create the context just to read it, but creation adds no retain, so such a context is
  // reported as inactive.
  Context& c = primary_of(s, dev, nullptr);
  *flags = c.flags;
  *active = c.retains.load(std::memory_order_relaxed) > 0 ? 1 : 0;
  return CUDA_SUCCESS;
}

CUresult impl::cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (!device_valid(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  if (!context_flags_valid(flags)) return CUDA_ERROR_INVALID_VALUE;
  // Works before the first retain as well, because the flags live in the Context that a later
  // retain will return.
  primary_of(s, dev, nullptr).flags = flags;
  return CUDA_SUCCESS;
}

// ---- The calling thread's contexts ----------------------------------------------

CUresult impl::cuCtxGetCurrent(CUcontext* pctx) {
  // Reads only the thread's own stack and the set-once init flag: no lock.
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pctx = current_context();
  return CUDA_SUCCESS;
}

// The context stack is the thread's own and contexts are never freed, so
// none of these takes a lock.
CUresult impl::cuCtxSetCurrent(CUcontext ctx) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  if (ctx == nullptr) {
    // A null context pops the top of the thread's stack, if any.
    pop_context(nullptr);
    return CUDA_SUCCESS;
  }
  // Checked before the stack is touched, so a bad handle leaves the current context as it was.
  if (find_context(s, ctx) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  // Replaces the top instead of growing the stack: with A below B, setting C leaves A below C.
  // Only an empty stack gets a new entry.
  if (current_context() == nullptr) {
    push_context(ctx);
  } else {
    set_top_context(ctx);
  }
  return CUDA_SUCCESS;
}

CUresult impl::cuCtxPushCurrent_v2(CUcontext ctx) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  // Null is refused here, unlike in cuCtxSetCurrent. That keeps null entries off the stack, so a
  // null current_context can be read as an empty stack.
  if (ctx == nullptr || find_context(s, ctx) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  push_context(ctx);
  return CUDA_SUCCESS;
}

CUresult impl::cuCtxPopCurrent_v2(CUcontext* pctx) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  // Popping an empty stack is an error here, while cuCtxSetCurrent with null ignores it.
  return pop_context(pctx) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

CUresult impl::cuCtxSynchronize() {
  State& s = state();
  CUcontext ctx = nullptr;
  // Resolves the context without taking State::mu, so other threads can keep calling in while this
  // one waits.
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  // Waits for every stream of the context; the first error of their work
  // not yet reported comes back here.
  Scheduler& sc = scheduler();
  std::unique_lock lock(sc.mu);
  sc.wait_context(lock, ctx);
  return sc.take_context_error(ctx);
}

CUresult impl::cuCtxGetDevice(CUdevice* device) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Context* c = nullptr;
  // The context is resolved before the output pointer is checked, so a thread with no current
  // context gets the context error even when it passes null.
  if (CUresult r = need_context(s, &c)) return r;
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *device = c->device;
  return CUDA_SUCCESS;
}

CUresult impl::cuCtxGetFlags(unsigned int* flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Context* c = nullptr;
  if (CUresult r = need_context(s, &c)) return r;
  if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *flags = c->flags;
  return CUDA_SUCCESS;
}

CUresult impl::cuCtxSetFlags(unsigned int flags) {
  State& s = state();
  std::lock_guard lock(s.mu);
  Context* c = nullptr;
  if (CUresult r = need_context(s, &c)) return r;
  if (!context_flags_valid(flags)) return CUDA_ERROR_INVALID_VALUE;
  // Changes the shared Context, not this thread's stack entry, so other threads with the same
  // context current see the new flags.
  c->flags = flags;
  return CUDA_SUCCESS;
}

CUresult impl::cuCtxGetId(CUcontext ctx, unsigned long long* ctx_id) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (ctx_id == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (ctx == nullptr) ctx = current_context();
  // Stays null when the caller passed null and the thread has no current context; the next test
  // turns that into an error.
  Context* c = ctx == nullptr ? nullptr : find_context(s, ctx);
  // A fully released context can still be found, since contexts are never freed, so the retain
  // count decides whether it is alive.
  if (c == nullptr || c->retains.load(std::memory_order_relaxed) == 0) return CUDA_ERROR_INVALID_CONTEXT;
  *ctx_id = c->id & ((uint64_t{1} << 44) - 1);
  return CUDA_SUCCESS;
}

CUresult impl::cuCtxGetApiVersion(CUcontext ctx, unsigned int* version) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (version == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (ctx == nullptr) ctx = current_context();
  Context* c = ctx == nullptr ? nullptr : find_context(s, ctx);
  if (c == nullptr || c->retains.load(std::memory_order_relaxed) == 0) return CUDA_ERROR_INVALID_CONTEXT;
  *version = kDriverVersion;
  return CUDA_SUCCESS;
}

CUresult impl::cuCtxGetStreamPriorityRange(int* least_priority, int* greatest_priority) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_context(s)) return r;
  // Each output is optional and a null one is skipped. Lower numbers mean higher priority, so the
  // range runs from 0 down to -5.
  if (least_priority != nullptr) *least_priority = 0;
  if (greatest_priority != nullptr) *greatest_priority = -5;
  return CUDA_SUCCESS;
}

}  // namespace simdevice
