// State of the simulated CUDA driver.
//
// One process-wide State holds every driver object (contexts, streams,
// events, modules, functions, allocations), the settings and the test
// controls' faults and call log. All of it is guarded by State::mu: every
// entry point that reads or changes it takes the lock for its bookkeeping
// and releases it before running caller code (kernels, host functions) or
// loading module files. Two values are also readable without the lock, so
// that calls needing nothing else do not pay for it: `initialized` (set
// once, never cleared) and `controls_armed` (true while the call log is on
// or a fault is armed; written under the lock whenever those change).
// Each thread's context stack is its own and needs no lock.
//
// Handles given to callers are opaque numbers, never addresses of these
// objects: a tag for the kind of object in the high bits and a sequence
// number that is never reused. A stale or foreign handle therefore finds
// nothing in its table and is answered with an error status instead of
// touching freed memory. Device pointers, in contrast, are real addresses
// of host memory, because kernels run on the CPU and dereference them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver_abi/types.h"
#include "kernels/zor_kernel_abi.h"

namespace simdevice {

// Status values the simulated device returns (named as in status.def).
enum Status : CUresult {
#define ZOR_CU_STATUS(value, name, text) name = value,
#include "driver_abi/status.def"
#undef ZOR_CU_STATUS
};

inline constexpr int kMaxDevices = 16;
// Device attribute ids the driver defines: 1 up to this bound, exclusive.
inline constexpr int kAttributeIdEnd = 150;
inline constexpr int kDriverVersion = 12060;
inline constexpr uint64_t kDefaultDeviceMemory = uint64_t{8} << 30;
inline constexpr int kMaxLaunchThreads = 64;
// Worker threads per launch unless simdevice_set_launch_threads says
// otherwise: ZOR_SIMDEVICE_THREADS when it holds a whole number, else the
// machine's hardware concurrency; clamped to 1..kMaxLaunchThreads. Read
// once per process.
int default_launch_threads();
// `threads` clamped to 1..kMaxLaunchThreads.
int clamp_launch_threads(long threads);

// Handle tables: id -> object, ids never reused. An id is the table's tag
// in the high bits and a sequence number in the low 44.
//
// HandleTable keeps its objects in one open-addressed array (linear
// probing, power-of-two capacity, at most half full). Sequence numbers are
// consecutive, so the low bits alone spread them over the slots; creating,
// finding and destroying an object then costs no heap allocation and no
// division. Objects move when the array grows or a neighbour is erased:
// a T* is valid only until the next add or erase on the same table.
template <class T>
class HandleTable {
 public:
  explicit HandleTable(uint64_t tag) : tag_(tag << kSequenceBits) {}
  template <class H>
  H add(T value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    uint64_t id = tag_ | next_++;
    size_t i = probe_start(id);
    while (slots_[i].id != 0) i = (i + 1) & mask();
    slots_[i].id = id;
    slots_[i].value = std::move(value);
    ++size_;
    return reinterpret_cast<H>(static_cast<uintptr_t>(id));
  }
  template <class H>
  T* find(H handle) {
    size_t i = index_of(to_id(handle));
    return i == kNone ? nullptr : &slots_[i].value;
  }
  template <class H>
  bool erase(H handle) {
    size_t hole = index_of(to_id(handle));
    if (hole == kNone) return false;
    // Backward-shift deletion: pull later members of the probe run into
    // the hole, so that no lookup ever needs a tombstone.
    for (size_t i = (hole + 1) & mask(); slots_[i].id != 0; i = (i + 1) & mask()) {
      size_t home = probe_start(slots_[i].id);
      // Move slot i into the hole unless its home lies in (hole, i].
      bool home_after_hole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (home_after_hole) continue;
      slots_[hole].id = slots_[i].id;
      slots_[hole].value = std::move(slots_[i].value);
      hole = i;
    }
    slots_[hole].id = 0;
    slots_[hole].value = T{};  // releases what the object owned, now
    --size_;
    return true;
  }
  size_t size() const { return size_; }

 private:
  static constexpr int kSequenceBits = 44;
  static constexpr size_t kNone = SIZE_MAX;
  struct Slot {
    uint64_t id = 0;  // 0: empty (sequence numbers start at 1)
    T value{};
  };
  template <class H>
  static uint64_t to_id(H handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  }
  size_t mask() const { return slots_.size() - 1; }
  size_t probe_start(uint64_t id) const {
    return static_cast<size_t>(id & ((uint64_t{1} << kSequenceBits) - 1)) & mask();
  }
  size_t index_of(uint64_t id) const {
    if (size_ == 0 || id == 0) return kNone;
    for (size_t i = probe_start(id); slots_[i].id != 0; i = (i + 1) & mask())
      if (slots_[i].id == id) return i;
    return kNone;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    for (Slot& o : old) {
      if (o.id == 0) continue;
      size_t i = probe_start(o.id);
      while (slots_[i].id != 0) i = (i + 1) & mask();
      slots_[i].id = o.id;
      slots_[i].value = std::move(o.value);
    }
  }

  uint64_t tag_;
  uint64_t next_ = 1;
  size_t size_ = 0;
  std::vector<Slot> slots_;
};

// The same for objects whose address must stay valid for their lifetime
// (each object in its own node).
template <class T>
class StableHandleTable {
 public:
  explicit StableHandleTable(uint64_t tag) : tag_(tag << 44) {}
  template <class H>
  H add(T value) {
    uint64_t id = tag_ | next_++;
    items_.emplace(id, std::move(value));
    return reinterpret_cast<H>(static_cast<uintptr_t>(id));
  }
  template <class H>
  T* find(H handle) {
    auto it = items_.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
    return it == items_.end() ? nullptr : &it->second;
  }
  size_t size() const { return items_.size(); }
  std::unordered_map<uint64_t, T>& items() { return items_; }

 private:
  uint64_t tag_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, T> items_;
};

// A device's primary context. Created on first retain and kept for the
// life of the process, so its handle stays the same across retains.
struct Context {
  int device = 0;
  uint32_t retains = 0;  // active while above 0
  unsigned int flags = 0;
  uint64_t id = 0;
};

struct Stream {
  CUcontext context = nullptr;
  unsigned int flags = 0;
  int priority = 0;
  uint64_t id = 0;
};

struct Event {
  CUcontext context = nullptr;
  unsigned int flags = 0;
  bool recorded = false;
  std::chrono::steady_clock::time_point when{};
};

// A loaded module file; unloading it (dlclose) waits until no launch
// holds it any more.
struct ModuleImage {
  void* dl = nullptr;  // dlopen handle
  int fd = -1;         // memfd the object was loaded from
  const void* base = nullptr;  // load address, to tell its symbols from others'
  ~ModuleImage();
};

struct Module {
  CUcontext context = nullptr;
  std::shared_ptr<ModuleImage> image;
  std::map<std::string, CUfunction, std::less<>> functions;  // found by C string, no copy
  std::vector<uintptr_t> globals;  // registered global ranges (bases)
};

struct Function {
  CUmodule module = nullptr;
  std::shared_ptr<ModuleImage> image;
  const zor_kernel_desc* desc = nullptr;
  int max_dynamic_shared = 48 * 1024;
  int shared_carveout = -1;
  int cache_config = 0;
  std::map<int, int> other_attributes;  // settable attributes without effect here
};

struct Allocation {
  size_t bytes = 0;  // requested size (0 for the zero-byte stream-ordered kind)
  bool managed = false;
};

struct Fault {
  uint64_t remaining;  // calls until it fires; 0 = every call
  CUresult status;
};

struct LogEntry {
  int entry;  // index into the entry-point table
  uint64_t first_arg;
};

struct Settings {
  std::string device_name = "Zor Simulated Device";
  uint64_t device_memory = kDefaultDeviceMemory;
  int device_count = 1;
  int launch_threads = default_launch_threads();
  std::map<int, int> attribute_overrides;
};

struct State {
  std::mutex mu;
  std::atomic<bool> initialized{false};
  Settings settings;

  Context* primary[kMaxDevices] = {};  // point into `contexts`
  StableHandleTable<Context> contexts{1};
  HandleTable<Stream> streams{2};
  HandleTable<Event> events{3};
  HandleTable<Module> modules{4};
  HandleTable<Function> functions{5};

  // Device memory: base address -> allocation; module globals: base -> size.
  std::map<uintptr_t, Allocation> allocations;
  uint64_t allocated_bytes = 0;
  // Freed blocks of the smallest size, kept for the next allocations of
  // that size (not counted as device memory in use).
  std::vector<void*> spare_small_blocks;
  std::map<uintptr_t, size_t> globals;
  std::map<uintptr_t, size_t> host_allocations;

  std::unordered_map<int, std::vector<Fault>> faults;
  bool log_enabled = false;
  std::vector<LogEntry> log;
  // log_enabled || !faults.empty(); the caller holds mu.
  std::atomic<bool> controls_armed{false};
  void update_controls_armed() {
    controls_armed.store(log_enabled || !faults.empty(), std::memory_order_release);
  }
};

// Never destroyed: kernels or other threads may still call in while the
// process exits. Inline, since every entry point asks for it.
inline State& state() {
  static State* s = new State();
  return *s;
}

// The context object of a handle, or null. Every context is a device's
// primary context, so the few slots of State::primary are searched instead
// of the handle table.
inline Context* find_context(State& s, CUcontext handle) {
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  for (Context* c : s.primary) {
    if (c != nullptr && c->id == id) return c;
  }
  return nullptr;
}

// Names of the driver entry points, in driver.def order.
extern const char* const kEntryNames[];
extern const int kEntryCount;
int entry_index(const char* name);  // -1 when not an entry point

// Bookkeeping helpers; the caller holds State::mu.
int attribute_value(const State& s, int attribute);
// The calling thread's current context (top of its context stack).
CUcontext current_context();
std::vector<CUcontext>& context_stack();
// CUDA_SUCCESS when the driver is initialised and the thread has a current,
// active context (stored in *out when given).
inline CUresult need_init(const State& s) {
  return s.initialized.load(std::memory_order_acquire) ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
}
CUresult need_context(State& s, Context** out = nullptr, CUcontext* handle = nullptr);
// Resolves a stream handle (null and the two special default handles mean
// the default stream of the current context).
CUresult resolve_stream(State& s, CUstream stream, CUcontext* context_out);
// True when [p, p + n) lies in one live allocation or module global.
bool device_range_valid(const State& s, CUdeviceptr p, size_t n);

}  // namespace simdevice
