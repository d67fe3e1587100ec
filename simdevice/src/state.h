// State of the simulated CUDA driver.
//
// One process-wide State holds every driver object (contexts, streams,
// events, modules, functions, allocations), the settings and the test
// controls' faults and call log. Locks, narrowest first:
//   - Scheduler::mu (scheduler.h) guards the stream and event tables and
//     every stream's queue; it is held for bookkeeping and for brief work
//     run at once (a small copy or fill on an idle stream), never while a
//     kernel or host function runs. It may be held while taking
//     DeviceRanges::mu.
//   - DeviceRanges::mu (a reader/writer lock) guards device allocations and
//     registered module globals, so range lookups from kernels never wait
//     for anything but an allocation or free in progress.
//   - KernelTables::mu (a reader/writer lock) guards the module and
//     function tables: loading, unloading, creating a function and changing
//     its attributes write; launches and lookups read, so they never wait
//     for each other. It may be held while taking DeviceRanges::mu (an
//     unload drops its module's globals), never while taking
//     Scheduler::mu or State::mu.
//   - State::mu guards the rest: settings, faults, the call log and the
//     names of modules loaded without access checks. It may be held while
//     taking any lock above, never the other way round.
// Read without any lock: `initialized` (set once, never cleared), the
// primary contexts and their retain counts (atomics), the knobs below, and
// `controls_armed` (true while the call log is on or a fault is armed;
// written under State::mu whenever those change). Each thread's context
// stack is its own and needs no lock.
//
// Handles given to callers are opaque numbers, never addresses of these
// objects: a tag for the kind of object in the high bits and a sequence
// number that is never reused. A stale or foreign handle therefore finds
// nothing in its table and is answered with an error status instead of
// touching freed memory. Device pointers, in contrast, are real addresses
// of host memory, because kernels run on the CPU and dereference them.
//
// ---- For code that runs device work -------------------------------------
//
// Stream-ordered work (scheduler.h):
//   CUresult submit(CUstream stream, Task task, Submit how);
// queues `task` (any callable returning CUresult) on a stream: a created
// stream, or 0 / CU_STREAM_LEGACY (1) / CU_STREAM_PER_THREAD (2) of the
// calling thread's current context. It runs after everything queued on
// that stream before it, and after what the stream waits for (events,
// the legacy default stream's rules). The task must own what it reads:
// the caller's arguments (a kernelParams array, a host buffer the caller
// may reuse) are gone once the entry point returns. Call it without
// holding State::mu. Its status:
//   - the stream is bad or has no active context: that error, nothing runs;
//   - the task ran before submit returned (inline streams, Submit::kBlocking,
//     a cheap task on an idle stream): the task's own status;
//   - otherwise CUDA_SUCCESS, and a failing status of the task is reported
//     once, by the next synchronising call on that stream or its context
//     (cuStreamSynchronize, cuStreamQuery, cuEventSynchronize/cuEventQuery
//     of a later event, cuCtxSynchronize, a synchronous copy). Errors are
//     not sticky: later work still runs.
// Code that must see a task's status in both modes can write
//   CUresult r = submit(...); if (r == CUDA_SUCCESS) r = cuStreamSynchronize(stream);
//
// Kernel launches queue their grid through submit() (modules.cpp), so
// kLaunchesQueued (below) is true. A build whose launches run the grid on
// the calling thread sets it false: the exported launch entry points then
// first wait for the stream's earlier work (wait_for_stream), so that such
// kernels still keep stream order with queued copies and fills.
//
// Device ranges: find_device_range(p, n, &range) says whether [p, p + n)
// lies in one live allocation or module global, and which; it is safe
// while other threads allocate and free, and costs a thread-local compare
// when the range is the one the thread found last (else a shared lock).
//
// Settings every part reads: check_mode() (ZOR_SIMDEVICE_CHECK, control
// simdevice_set_check_mode), stream_mode() and perturb_seed() below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <type_traits>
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
// See "Kernel launches" above.
inline constexpr bool kLaunchesQueued = true;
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
  // The same for an object built where it stays: *out is a default T in
  // its slot, for the caller to fill in (no object is moved).
  template <class H>
  H add_in_place(T** out) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    uint64_t id = tag_ | next_++;
    size_t i = probe_start(id);
    while (slots_[i].id != 0) i = (i + 1) & mask();
    slots_[i].id = id;
    *out = &slots_[i].value;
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

// A map kept sorted by key in a row of short sorted arrays ("chunks" of at
// most kChunk entries, none empty). Device allocations and module globals
// are looked up by an address inside them, which needs order: a binary
// search over the chunks' last keys, then one within a chunk, finds it
// over contiguous keys, and adding or removing an entry moves at most a
// chunk's entries and allocates only when a chunk splits, instead of
// allocating or freeing a tree node for every entry. Iterators and element
// pointers are valid only until the next insertion or erasure.
template <class K, class V>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;

 private:
  static constexpr size_t kChunk = 256;
  using Chunk = std::vector<value_type>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = FlatMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using Owner = std::conditional_t<Const, const FlatMap, FlatMap>;

    Iter() = default;
    Iter(Owner* m, size_t chunk, size_t index) : m_(m), chunk_(chunk), index_(index) {}
    operator Iter<true>() const { return Iter<true>(m_, chunk_, index_); }  // NOLINT: as a container's
    reference operator*() const { return m_->chunks_[chunk_][index_]; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      if (++index_ == m_->chunks_[chunk_].size()) {
        ++chunk_;
        index_ = 0;
      }
      return *this;
    }
    Iter& operator--() {
      if (index_ == 0) {
        --chunk_;
        index_ = m_->chunks_[chunk_].size();
      }
      --index_;
      return *this;
    }
    Iter operator++(int) { Iter old = *this; ++*this; return old; }
    Iter operator--(int) { Iter old = *this; --*this; return old; }
    bool operator==(const Iter& o) const { return chunk_ == o.chunk_ && index_ == o.index_; }
    bool operator!=(const Iter& o) const { return !(*this == o); }

   private:
    friend class FlatMap;
    Owner* m_ = nullptr;
    size_t chunk_ = 0;
    size_t index_ = 0;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  iterator begin() { return iterator(this, 0, 0); }
  iterator end() { return iterator(this, chunks_.size(), 0); }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, chunks_.size(), 0); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The first entry whose key is above `key`.
  iterator upper_bound(K key) { return at(upper_position(key)); }
  const_iterator upper_bound(K key) const { return const_cast<FlatMap*>(this)->upper_bound(key); }
  iterator find(K key) {
    const auto [c, i] = lower_position(key);
    return c < chunks_.size() && chunks_[c][i].first == key ? iterator(this, c, i) : end();
  }
  const_iterator find(K key) const { return const_cast<FlatMap*>(this)->find(key); }
  size_t count(K key) const { return find(key) != end() ? 1 : 0; }

  // Inserts unless the key is present; .second tells which.
  std::pair<iterator, bool> emplace(K key, V value) {
    if (chunks_.empty()) {
      chunks_.push_back(new_chunk());
      chunks_[0].emplace_back(key, std::move(value));
      size_ = 1;
      return {begin(), true};
    }
    auto [c, i] = lower_position(key);
    if (c < chunks_.size() && chunks_[c][i].first == key) return {iterator(this, c, i), false};
    if (c == chunks_.size()) {  // above every key: at the end of the last chunk
      c = chunks_.size() - 1;
      i = chunks_[c].size();
    }
    Chunk& chunk = chunks_[c];
    chunk.emplace(chunk.begin() + static_cast<std::ptrdiff_t>(i), key, std::move(value));
    ++size_;
    if (chunk.size() > kChunk) {
      // Split in halves; the new entry is in one of them.
      const size_t half = chunk.size() / 2;
      Chunk upper = new_chunk();
      upper.assign(std::make_move_iterator(chunk.begin() + static_cast<std::ptrdiff_t>(half)),
                   std::make_move_iterator(chunk.end()));
      chunk.resize(half);
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
      if (i >= half) return {iterator(this, c + 1, i - half), true};
    }
    return {iterator(this, c, i), true};
  }
  V& operator[](K key) { return emplace(key, V{}).first->second; }
  // Erases the entry at `it`; returns the one after it.
  iterator erase(const_iterator it) {
    const size_t c = it.chunk_;
    Chunk& chunk = chunks_[c];
    chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(it.index_));
    --size_;
    if (chunk.empty()) {
      if (spare_.capacity() == 0) spare_ = std::move(chunk);
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
      return iterator(this, c, 0);
    }
    return at({c, it.index_});
  }
  size_t erase(K key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

 private:
  // Storage for a new chunk: an emptied chunk's when there is one, so that
  // a table that empties and fills again (the few buffers of each metered
  // launch) allocates nothing.
  Chunk new_chunk() {
    Chunk c = std::move(spare_);
    spare_ = Chunk();
    c.clear();
    if (c.capacity() == 0) c.reserve(kChunk + 1);
    return c;
  }

  using Position = std::pair<size_t, size_t>;  // chunk, index (chunks_.size(): the end)
  iterator at(Position p) {
    if (p.first < chunks_.size() && p.second == chunks_[p.first].size()) return iterator(this, p.first + 1, 0);
    return iterator(this, p.first, p.second);
  }
  // The first entry not below `key` (lower) or above it (upper).
  Position lower_position(K key) const {
    size_t lo = 0, hi = chunks_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (chunks_[mid].back().first < key) lo = mid + 1; else hi = mid;
    }
    if (lo == chunks_.size()) return {lo, 0};
    const Chunk& chunk = chunks_[lo];
    size_t a = 0, b = chunk.size();
    while (a < b) {
      const size_t mid = (a + b) / 2;
      if (chunk[mid].first < key) a = mid + 1; else b = mid;
    }
    return {lo, a};
  }
  Position upper_position(K key) const {
    size_t lo = 0, hi = chunks_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (key < chunks_[mid].back().first) hi = mid; else lo = mid + 1;
    }
    if (lo == chunks_.size()) return {lo, 0};
    const Chunk& chunk = chunks_[lo];
    size_t a = 0, b = chunk.size();
    while (a < b) {
      const size_t mid = (a + b) / 2;
      if (key < chunk[mid].first) b = mid; else a = mid + 1;
    }
    return {lo, a};
  }

  std::vector<Chunk> chunks_;
  Chunk spare_;
  size_t size_ = 0;
};

struct Queue;  // a stream's work (scheduler.h)

// A device's primary context. Created on first retain and kept for the
// life of the process, so its handle and address stay the same across
// retains; `retains` is read without a lock.
struct Context {
  int device = 0;
  std::atomic<uint32_t> retains{0};  // active while above 0; changed under State::mu
  unsigned int flags = 0;            // State::mu
  uint64_t id = 0;
  std::shared_ptr<Queue> legacy;     // its legacy default stream; Scheduler::mu
};

struct Stream {
  CUcontext context = nullptr;
  unsigned int flags = 0;
  int priority = 0;
  uint64_t id = 0;
  std::shared_ptr<Queue> queue;
};

// A recorded event completes when its queue has finished `ticket`; a timing
// event's time is stamped by the queue when it gets there.
struct EventStamp {
  std::atomic<int64_t> ns{0};  // steady-clock nanoseconds, 0 until stamped
};
struct Event {
  CUcontext context = nullptr;
  unsigned int flags = 0;
  bool recorded = false;
  std::shared_ptr<Queue> queue;  // of the last record; null: complete
  uint64_t ticket = 0;
  std::shared_ptr<EventStamp> stamp;  // timing events
};

// A loaded module file; unloading it (dlclose) waits until no launch
// holds it any more.
struct ModuleImage {
  void* dl = nullptr;  // dlopen handle
  int fd = -1;         // memfd the object was loaded from
  const void* base = nullptr;  // load address, to tell its symbols from others'
  ~ModuleImage();
};

// A kernel of a loaded module, shared by the function table, its module
// and every launch of it until that launch is done (so that the module's
// image stays loaded while a queued launch still needs it). Fields marked
// fixed never change after creation and are read without a lock.
struct Function {
  CUfunction handle = nullptr;          // fixed
  CUmodule module = nullptr;            // fixed
  CUcontext context = nullptr;          // fixed: the module's context
  std::shared_ptr<ModuleImage> image;   // fixed
  const zor_kernel_desc* desc = nullptr;  // fixed, inside the image
  std::string name;                     // fixed; launches borrow it for messages
  bool unchecked = false;               // fixed: loaded without access checks
  // Written under KernelTables::mu, read by launches without it.
  std::atomic<int> max_dynamic_shared{48 * 1024};
  int shared_carveout = -1;             // KernelTables::mu
  int cache_config = 0;                 // KernelTables::mu
  std::map<int, int> other_attributes;  // KernelTables::mu: settable attributes without effect here
};

struct Module {
  CUcontext context = nullptr;
  std::shared_ptr<ModuleImage> image;
  // The functions made so far, sorted by name: a module has a few kernels,
  // so a binary search over a short array, by the caller's C string.
  std::vector<std::shared_ptr<Function>> functions;
  std::vector<uintptr_t> globals;  // registered global ranges (bases)
  bool unchecked = false;          // loaded without access checks
};

// Modules and functions by handle, behind one reader/writer lock (see the
// lock order above).
struct KernelTables {
  mutable std::shared_mutex mu;
  HandleTable<Module> modules{4};                      // mu
  HandleTable<std::shared_ptr<Function>> functions{5};  // mu
};

struct Allocation {
  size_t bytes = 0;  // requested size (0 for the zero-byte stream-ordered kind)
  bool managed = false;
  CUcontext context = nullptr;  // null for module globals
};

// A live device range: an allocation or a registered module global.
struct DeviceRange {
  uintptr_t base = 0;
  size_t bytes = 0;
  bool global = false;
};

// Device allocations and module globals by base address, behind one
// reader/writer lock (lookups share it).
class DeviceRanges {
 public:
  // Module globals (registered by cuModuleGetGlobal, dropped on unload):
  // the interface of a map from base to size. `.second` tells whether the
  // base was new.
  std::pair<uintptr_t, bool> emplace(uintptr_t base, size_t bytes);
  void erase(uintptr_t base);

  mutable std::shared_mutex mu;
  FlatMap<uintptr_t, Allocation> allocations;  // mu
  FlatMap<uintptr_t, size_t> globals;          // mu
  uint64_t allocated_bytes = 0;                 // mu
  // Raised (under mu) whenever a range goes away, so that a thread's cached
  // answer of find_device_range stays valid while it is unchanged.
  std::atomic<uint64_t> generation{1};
};

// The live allocation or module global holding all of [p, p + n) (n may
// be 0: p then lies in the range or at its end), stored in *out when given.
// Thread-safe. Each thread remembers the last range it found: a lookup in
// the same range while no range has gone away takes no lock; others take
// DeviceRanges::mu shared.
bool find_device_range(CUdeviceptr p, size_t n, DeviceRange* out = nullptr);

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
  int device_count = 1;
  int launch_threads = default_launch_threads();
  std::map<int, int> attribute_overrides;
};

// How queued stream work runs: on the device's workers, concurrently with
// the host (kAsync), or at once on the submitting thread (kInline, for
// debugging). Default: ZOR_SIMDEVICE_STREAMS ("inline" or "async"), else
// async.
enum class StreamMode : int { kAsync = 0, kInline = 1 };
StreamMode default_stream_mode();
// Seed of schedule perturbation, 0 for none: ZOR_SIMDEVICE_PERTURB when it
// holds a whole number, else 0.
uint64_t default_perturb_seed();
// Checking mode: ZOR_SIMDEVICE_CHECK set to anything but "" or "0".
bool default_check_mode();

// What a launch checks and uses from the settings, mirrored by the
// controls that change them: the device's limits on blocks and grids
// (attributes 1 to 7) and the launch worker count.
struct LaunchLimits {
  static constexpr int kEnd = 8;  // attribute ids below this
  std::atomic<int> attribute[kEnd] = {};
  std::atomic<int> threads{default_launch_threads()};
  LaunchLimits() { reset(); }
  void reset();  // the device's defaults
};

// Settings read on hot paths without a lock.
struct Knobs {
  std::atomic<uint64_t> device_memory{kDefaultDeviceMemory};
  std::atomic<int> stream_mode{static_cast<int>(default_stream_mode())};
  std::atomic<uint64_t> perturb_seed{default_perturb_seed()};
  std::atomic<bool> check{default_check_mode()};
  std::atomic<bool> memory_pools{true};  // attribute 115 (simdevice_set_attribute)
  LaunchLimits launch;
  void reset() {
    memory_pools.store(true, std::memory_order_relaxed);
    device_memory.store(kDefaultDeviceMemory, std::memory_order_relaxed);
    stream_mode.store(static_cast<int>(default_stream_mode()), std::memory_order_relaxed);
    perturb_seed.store(default_perturb_seed(), std::memory_order_relaxed);
    check.store(default_check_mode(), std::memory_order_relaxed);
    launch.reset();
  }
};

struct State {
  std::mutex mu;
  std::atomic<bool> initialized{false};
  Settings settings;  // mu
  Knobs knobs;

  // One primary context per device, created under mu, never freed.
  std::atomic<Context*> primary[kMaxDevices] = {};
  std::atomic<int> primary_end{0};  // 1 + the highest device with a context
  uint64_t next_context_id = 1;  // mu
  HandleTable<Stream> streams{2};  // Scheduler::mu
  HandleTable<Event> events{3};    // Scheduler::mu
  KernelTables kernels;

  // Device memory and module globals (allocations: base -> allocation;
  // globals: base -> size), under their own lock.
  DeviceRanges ranges;
  DeviceRanges& globals = ranges;  // module globals, as modules.cpp registers them
  // Freed blocks of the smallest size, kept for the next allocations of
  // that size (not counted as device memory in use); ranges.mu.
  std::vector<void*> spare_small_blocks;
  std::mutex host_mu;
  FlatMap<uintptr_t, size_t> host_allocations;  // host_mu
  std::atomic<size_t> host_allocation_count{0};  // its size, read without host_mu

  std::unordered_map<int, std::vector<Fault>> faults;
  bool log_enabled = false;
  std::vector<LogEntry> log;
  // log_enabled || !faults.empty(); the caller holds mu.
  std::atomic<bool> controls_armed{false};
  void update_controls_armed() {
    controls_armed.store(log_enabled || !faults.empty(), std::memory_order_release);
  }
};

inline bool check_mode(const State& s) { return s.knobs.check.load(std::memory_order_relaxed); }
inline StreamMode stream_mode(const State& s) {
  return static_cast<StreamMode>(s.knobs.stream_mode.load(std::memory_order_relaxed));
}
inline uint64_t perturb_seed(const State& s) { return s.knobs.perturb_seed.load(std::memory_order_relaxed); }

// The device's one State lives in static storage, built by a constructor
// of this library that runs before its other initialisers, so before any
// entry point can be called, and never destroyed: kernels or other threads
// may still call in while the process exits. Every entry point asks for
// it, so reaching it takes no guard and no load.
extern unsigned char state_storage[];
inline State& state() { return *std::launder(reinterpret_cast<State*>(state_storage)); }

// The context object of a handle, or null. Every context is a device's
// primary context, so the few slots of State::primary are searched instead
// of a handle table. No lock needed.
inline Context* find_context(State& s, CUcontext handle) {
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  const int end = s.primary_end.load(std::memory_order_acquire);
  for (int i = 0; i < end; ++i) {
    Context* c = s.primary[i].load(std::memory_order_acquire);
    if (c != nullptr && c->id == id) return c;
  }
  return nullptr;
}

// Names of the driver entry points, in driver.def order.
extern const char* const kEntryNames[];
extern const int kEntryCount;
int entry_index(const char* name);  // -1 when not an entry point

// The top of the thread's context stack is read by nearly every call, so
// it sits in initial-exec TLS: one load from the thread pointer, no
// __tls_get_addr. glibc keeps surplus static TLS for libraries opened with
// dlopen that use it, which the device's few words fit in many times over.
// SIMDEVICE_GENERAL_DYNAMIC_TLS builds them the ordinary way instead.
#if defined(SIMDEVICE_GENERAL_DYNAMIC_TLS)
#define SIMDEVICE_FAST_TLS
#else
#define SIMDEVICE_FAST_TLS __attribute__((tls_model("initial-exec")))
#endif
// The thread's current context, as its object (contexts are never freed;
// the handle is the object's id), so that calls needing a current context
// find it without searching. One word: tests load many private copies of
// the device into one process, and each copy's initial-exec TLS comes out
// of the same small surplus.
extern SIMDEVICE_FAST_TLS constinit thread_local Context* tls_current_context;

// Helpers that need no lock unless they say so.
int attribute_value(const State& s, int attribute);  // the caller holds State::mu
// The calling thread's current context (top of its context stack).
inline CUcontext current_context() {
  const Context* c = tls_current_context;
  return c == nullptr ? nullptr : reinterpret_cast<CUcontext>(static_cast<uintptr_t>(c->id));
}
// The calling thread's context stack: push, pop, replace the top.
void push_context(CUcontext ctx);
bool pop_context(CUcontext* out);
void set_top_context(CUcontext ctx);
// CUDA_SUCCESS when the driver is initialised and the thread has a current,
// active context (stored in *out when given).
inline CUresult need_init(const State& s) {
  return s.initialized.load(std::memory_order_acquire) ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
}
inline CUresult need_context(State& s, Context** out = nullptr, CUcontext* handle = nullptr) {
  if (!s.initialized.load(std::memory_order_acquire)) return CUDA_ERROR_NOT_INITIALIZED;
  Context* c = tls_current_context;
  if (c == nullptr || c->retains.load(std::memory_order_relaxed) == 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (out != nullptr) *out = c;
  if (handle != nullptr) *handle = reinterpret_cast<CUcontext>(static_cast<uintptr_t>(c->id));
  return CUDA_SUCCESS;
}
// Resolves a stream handle (null and the two special default handles mean
// the default stream of the current context). Takes Scheduler::mu for a
// created stream; the caller may hold State::mu.
CUresult resolve_stream(State& s, CUstream stream, CUcontext* context_out);
// True when [p, p + n) lies in one live allocation or module global.
inline bool device_range_valid(const State&, CUdeviceptr p, size_t n) { return find_device_range(p, n); }

}  // namespace simdevice
