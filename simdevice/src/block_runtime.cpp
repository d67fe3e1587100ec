// The block runtime: blocks of GPU threads on one worker, as fibers once a
// barrier or warp operation needs them (see block_runtime.h).
//
// A fiber is a stack and a saved stack pointer; switching saves the
// callee-saved registers on the current stack and loads the other's
// (zor_fiber_switch below, a dozen instructions per architecture). It
// continues the other context with an indirect jump, not a return: a
// return to another stack is always mispredicted by the return-address
// predictor (measured here: 2.5-3.5 ns per switch with the jump, 9 ns with
// a return, 5.5-6.5 ns for Boost.Context's jump_fcontext, 230-600 ns for
// swapcontext). Scheduling is
// cooperative and round robin in thread order: a thread that must wait
// (at a barrier, at a warp operation whose lanes have not all arrived)
// switches to the next thread that can run; the last one to arrive
// completes the operation for everyone and runs on. A thread that the
// native loop has not reached yet starts on a fresh fiber when its turn
// comes.
//
// Stacks come from pools of one mapping each, handed from worker to
// worker, so a launch on new worker threads maps nothing once the process
// has run one.
#include "simdevice/src/block_runtime.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_FIBERS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ZOR_FIBERS_TSAN 1
#endif
#endif

#ifdef ZOR_FIBERS_ASAN
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
#endif
#ifdef ZOR_FIBERS_TSAN
extern "C" void* __tsan_get_current_fiber(void);
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

// zor_fiber_switch saves the callee-saved registers on the current stack,
// stores the stack pointer in *save, and continues the context whose stack
// pointer is `load`. fiber_start is where a fresh fiber begins: it calls
// the function and argument that fiber_frame leaves in its saved registers.
extern "C" void zor_fiber_switch(void** save, void* load);
extern "C" void zor_fiber_start();

#if defined(__x86_64__)
__asm__(R"(
  .text
  .globl zor_fiber_switch
  .hidden zor_fiber_switch
  .type zor_fiber_switch, @function
zor_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  popq %rax
  jmp *%rax
  .size zor_fiber_switch, .-zor_fiber_switch

  .globl zor_fiber_start
  .hidden zor_fiber_start
  .type zor_fiber_start, @function
zor_fiber_start:
  movq %r12, %rdi
  callq *%rbx
  ud2
  .size zor_fiber_start, .-zor_fiber_start
)");
#elif defined(__aarch64__)
__asm__(R"(
  .text
  .globl zor_fiber_switch
  .hidden zor_fiber_switch
  .type zor_fiber_switch, %function
zor_fiber_switch:
  sub sp, sp, #176
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mov x9, sp
  str x9, [x0]
  mov sp, x1
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #176
  br x30
  .size zor_fiber_switch, .-zor_fiber_switch

  .globl zor_fiber_start
  .hidden zor_fiber_start
  .type zor_fiber_start, %function
zor_fiber_start:
  mov x0, x20
  blr x19
  brk #0
  .size zor_fiber_start, .-zor_fiber_start
)");
#endif

namespace simdevice {
namespace {

#if defined(ZOR_FIBERS_ASAN) || defined(ZOR_FIBERS_TSAN)
constexpr size_t kStackBytes = 512 * 1024;
#else
constexpr size_t kStackBytes = 128 * 1024;
#endif
constexpr uint32_t kMaxThreads = 1024;
constexpr size_t kStackUsable = kStackBytes - 64 * 576;
constexpr uint32_t kWarp = 32;

// Builds the first frame of a fiber at the top of [base, base + bytes) so
// that switching to it calls entry(arg) on that stack.
void* fiber_frame(void* base, size_t bytes, void (*entry)(void*), void* arg) {
  auto top = (reinterpret_cast<uintptr_t>(base) + bytes) & ~uintptr_t{15};
#if defined(__x86_64__)
  // Popped in order r15, r14, r13, r12, rbx, rbp, then the return address;
  // fiber_start then finds a 16-byte aligned stack for its call.
  auto* frame = reinterpret_cast<uintptr_t*>(top - 16 - 7 * sizeof(uintptr_t));
  frame[0] = 0;                                       // r15
  frame[1] = 0;                                       // r14
  frame[2] = 0;                                       // r13
  frame[3] = reinterpret_cast<uintptr_t>(arg);        // r12
  frame[4] = reinterpret_cast<uintptr_t>(entry);      // rbx
  frame[5] = 0;                                       // rbp
  frame[6] = reinterpret_cast<uintptr_t>(&zor_fiber_start);
  return frame;
#elif defined(__aarch64__)
  // 176 bytes: x19..x30 (x19 = entry, x20 = arg, x30 = fiber_start), d8..d15.
  auto* frame = reinterpret_cast<uintptr_t*>(top - 176);
  std::memset(frame, 0, 176);
  frame[0] = reinterpret_cast<uintptr_t>(entry);
  frame[1] = reinterpret_cast<uintptr_t>(arg);
  frame[11] = reinterpret_cast<uintptr_t>(&zor_fiber_start);
  return frame;
#else
#error "fibers: no context switch for this architecture"
#endif
}

// kMaxThreads stacks in one mapping (reserved, not committed). A guard
// page below each stack would cost two mappings per stack, and processes
// that load the device many times over run out of mappings; instead the
// lowest bytes of each stack hold a pattern that is checked when its
// thread finishes (an overrun ends the process with a report, since it has
// overwritten the next stack).
constexpr size_t kCanaryWords = 8;
constexpr uint64_t kCanary = 0x7a6f722d73746b21ull;

class StackPool {
 public:
  StackPool() {
    size_t bytes = kStackBytes * kMaxThreads;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "zor simdevice: cannot map %zu bytes of fiber stacks\n", bytes);
      std::abort();
    }
    base_ = static_cast<unsigned char*>(p);
  }
  ~StackPool() { munmap(base_, kStackBytes * kMaxThreads); }
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  // Stack i: kStackUsable bytes from here. Stacks a power of two apart
  // would all fall into the same cache sets, and every switch would miss
  // the cache; each starts 9 cache lines further into its slot instead
  // (64 different sets).
  void* stack(uint32_t i) const { return base_ + i * kStackBytes + (i % 64) * 576; }
  void arm(uint32_t i) const {
    auto* words = static_cast<uint64_t*>(stack(i));
    for (size_t k = 0; k < kCanaryWords; ++k) words[k] = kCanary;
  }
  bool intact(uint32_t i) const {
    auto* words = static_cast<const uint64_t*>(stack(i));
    for (size_t k = 0; k < kCanaryWords; ++k)
      if (words[k] != kCanary) return false;
    return true;
  }
  // Gives the touched pages back while the pool is idle.
  void release_pages() const { madvise(base_, kStackBytes * kMaxThreads, MADV_DONTNEED); }

 private:
  unsigned char* base_ = nullptr;
};

// Pools not in use by any worker.
std::mutex pools_mu;
std::vector<std::unique_ptr<StackPool>>& idle_pools() {
  static auto* pools = new std::vector<std::unique_ptr<StackPool>>();
  return *pools;
}

enum class ThreadState : uint8_t { kNotStarted, kRunning, kReady, kAtBarrier, kAtWarp, kDone };

struct GpuThread {
  void* sp = nullptr;  // saved stack pointer while suspended
  uint32_t idx[3] = {};  // its threadIdx
  ThreadState state = ThreadState::kNotStarted;
  uint64_t value = 0;  // its value for the pending warp operation
  int32_t arg = 0;
  uint64_t result = 0;  // what its barrier or warp operation returns
#ifdef ZOR_FIBERS_ASAN
  void* fake_stack = nullptr;
#endif
};

// A warp operation that some lanes of a warp wait at.
struct WarpWait {
  uint32_t mask = 0;
  uint32_t op = 0;
  int32_t width = 0;
  uint32_t arrived = 0;  // lanes waiting
  zor_site site{};
};

struct Block : zor_block_header {
  LaunchRun* run = nullptr;
  GpuThreadContext ctx;  // thread_idx/thread_linear are read from the module's slot
  uint32_t* thread_idx_slot = nullptr;
  void (*run_thread)(void**) = nullptr;
  void** params = nullptr;
  uint32_t n = 0;
  uint32_t current = 0;     // the running thread, once fibers run
  uint32_t native = 0;      // the thread on the worker's own stack
  uint32_t done = 0;
  bool failed = false;
  uint64_t serial_base = 0, serial_count = 0;  // this worker's block serials
  // The pending block-wide barrier.
  uint32_t bar_arrived = 0;
  uint32_t bar_true = 0;
  uint32_t bar_kind = 0;
  zor_site bar_site{};
  std::vector<GpuThread> threads;
  std::vector<std::vector<WarpWait>> warps;
  std::unique_ptr<StackPool> pool;
  std::vector<unsigned char> dynamic_shared;  // the launch's, for modules without extern __shared__
#ifdef ZOR_FIBERS_TSAN
  void* tsan_native = nullptr;
  std::vector<void*> tsan_fibers;  // one per thread index, kept across blocks
#endif
#ifdef ZOR_FIBERS_ASAN
  const void* native_stack_bottom = nullptr;
  size_t native_stack_size = 0;
#endif
  ~Block() {
    if (pool) {
      pool->release_pages();
      std::lock_guard lock(pools_mu);
      idle_pools().push_back(std::move(pool));
    }
  }
};

// The block running on this worker (null outside a kernel). The device
// is loaded many times over in tests and its thread-local storage is
// static, so it keeps only pointers there.
thread_local Block* running = nullptr;
thread_local std::unique_ptr<Block> worker_state;

Block& worker_block() {
  if (!worker_state) worker_state = std::make_unique<Block>();
  return *worker_state;
}

void linear_to_idx(const Block& b, uint32_t t, uint32_t out[3]) {
  out[0] = t % b.ctx.block_dim[0];
  out[1] = (t / b.ctx.block_dim[0]) % b.ctx.block_dim[1];
  out[2] = t / (b.ctx.block_dim[0] * b.ctx.block_dim[1]);
}

std::string thread_list(const Block& b, const std::vector<uint32_t>& ids) {
  std::string s;
  size_t shown = 0;
  for (uint32_t t : ids) {
    if (shown == 8) {
      s += " and " + std::to_string(ids.size() - shown) + " more";
      break;
    }
    uint32_t i[3];
    linear_to_idx(b, t, i);
    if (shown > 0) s += ", ";
    s += "(" + std::to_string(i[0]) + ", " + std::to_string(i[1]) + ", " + std::to_string(i[2]) + ")";
    ++shown;
  }
  return s;
}

std::string block_name(const Block& b) {
  return "kernel " + std::string(b.ctx.kernel ? b.ctx.kernel : "?") + ", block (" + std::to_string(b.ctx.block_idx[0]) +
         ", " + std::to_string(b.ctx.block_idx[1]) + ", " + std::to_string(b.ctx.block_idx[2]) + ")";
}

bool same_site(const zor_site& a, const zor_site& b) {
  return a.line == b.line && a.column == b.column &&
         (a.file == b.file || (a.file != nullptr && b.file != nullptr && std::strcmp(a.file, b.file) == 0));
}

std::string site_name(const zor_site& site) {
  std::string file = site.file != nullptr ? site.file : "?";
  if (size_t slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
  return "the barrier at " + file + ":" + std::to_string(site.line) + ":" + std::to_string(site.column);
}

void report_and_fail(Block& b, CUresult status, const std::string& text) {
  b.failed = true;
  fail_launch(status, text);
}

// ---- Switching ------------------------------------------------------------

void fiber_main(void* arg);

void set_current(Block& b, uint32_t t) {
  b.current = t;
  std::memcpy(b.thread_idx_slot, b.threads[t].idx, sizeof b.threads[t].idx);
}

// Switches from thread `from` (running) to thread `to`, starting it first
// when it has not run yet. Returns when `from` is switched to again.
void switch_to(Block& b, uint32_t from, uint32_t to) {
  GpuThread& f = b.threads[from];
  GpuThread& t = b.threads[to];
  void* stack_bottom = nullptr;
  size_t stack_size = 0;
  if (to != b.native) {
    stack_bottom = b.pool->stack(to);
    stack_size = kStackUsable;
  }
#ifdef ZOR_FIBERS_ASAN
  if (to == b.native) {
    stack_bottom = const_cast<void*>(b.native_stack_bottom);
    stack_size = b.native_stack_size;
  }
#endif
  (void)stack_bottom;
  (void)stack_size;
  if (t.state == ThreadState::kNotStarted) {
    b.pool->arm(to);
    t.sp = fiber_frame(b.pool->stack(to), kStackUsable, &fiber_main, &b);
#ifdef ZOR_FIBERS_TSAN
    if (b.tsan_fibers[to] == nullptr) b.tsan_fibers[to] = __tsan_create_fiber(0);
#endif
  }
  t.state = ThreadState::kRunning;
  set_current(b, to);
#ifdef ZOR_FIBERS_TSAN
  __tsan_switch_to_fiber(to == b.native ? b.tsan_native : b.tsan_fibers[to], 0);
#endif
#ifdef ZOR_FIBERS_ASAN
  // A finished fiber's fake stack is dropped (nullptr); the worker's own
  // stack goes on after its thread has finished (op_finish).
  bool gone = f.state == ThreadState::kDone && from != b.native;
  __sanitizer_start_switch_fiber(gone ? nullptr : &f.fake_stack, stack_bottom, stack_size);
#endif
  zor_fiber_switch(&f.sp, t.sp);
#ifdef ZOR_FIBERS_ASAN
  __sanitizer_finish_switch_fiber(f.fake_stack, nullptr, nullptr);
#endif
}

// The next thread after `from`, in cyclic order, that can run; n when none.
uint32_t next_runnable(const Block& b, uint32_t from) {
  uint32_t t = from;
  for (uint32_t k = 1; k <= b.n; ++k) {
    t = t + 1 == b.n ? 0 : t + 1;
    ThreadState s = b.threads[t].state;
    if (s == ThreadState::kReady || s == ThreadState::kNotStarted) return t;
  }
  return b.n;
}

// Fails the block: nobody can go on. The threads still waiting are dropped.
[[gnu::cold, gnu::noinline]] void fail_stuck(Block& b) {
  std::vector<uint32_t> at_barrier, at_warp, exited;
  for (uint32_t t = 0; t < b.n; ++t) {
    switch (b.threads[t].state) {
      case ThreadState::kAtBarrier: at_barrier.push_back(t); break;
      case ThreadState::kAtWarp: at_warp.push_back(t); break;
      case ThreadState::kDone: exited.push_back(t); break;
      default: break;
    }
  }
  std::string text = "zor simdevice: " + block_name(b) + " cannot go on:";
  if (!at_barrier.empty()) text += " threads " + thread_list(b, at_barrier) + " wait at a barrier;";
  if (!at_warp.empty()) text += " threads " + thread_list(b, at_warp) + " wait at a warp operation;";
  if (!exited.empty()) text += " threads " + thread_list(b, exited) + " have exited;";
  text += " no other thread will arrive (barrier divergence)";
  report_and_fail(b, CUDA_ERROR_LAUNCH_FAILED, text);
}

// The running thread `me` waits: run others until it is ready again. When
// nobody can run, the block has failed; the thread on the worker's own
// stack goes on (the barrier returns), the others stay suspended for good.
void wait_turn(Block& b, uint32_t me) {
  while (b.threads[me].state != ThreadState::kRunning) {
    uint32_t next = next_runnable(b, me);
    if (next == b.n) {
      if (!b.failed) fail_stuck(b);
      if (me == b.native) {
        b.threads[me].state = ThreadState::kRunning;
        set_current(b, me);
        return;
      }
      // Back to the worker's stack, which sees the failure.
      b.threads[b.native].state = ThreadState::kReady;
      next = b.native;
    }
    switch_to(b, me, next);
    // Whoever switched here has set our state to running.
  }
}

// ---- Reports of barrier divergence (cold) -------------------------------------

std::vector<uint32_t> threads_at_barrier(const Block& b) {
  std::vector<uint32_t> waiting;
  for (uint32_t i = 0; i < b.n; ++i)
    if (b.threads[i].state == ThreadState::kAtBarrier) waiting.push_back(i);
  return waiting;
}

// Threads before the one on the worker's stack exited without reaching the
// barrier it now waits at.
[[gnu::cold, gnu::noinline]] void report_exited_before(Block& b, const zor_site& site) {
  std::vector<uint32_t> exited;
  for (uint32_t t = 0; t < b.native; ++t) exited.push_back(t);
  report_and_fail(b, CUDA_ERROR_LAUNCH_FAILED,
                  "zor simdevice: barrier divergence in " + block_name(b) + ": threads " + thread_list(b, exited) +
                      " exited while thread " + thread_list(b, {b.native}) + " waits at " + site_name(site));
}

[[gnu::cold, gnu::noinline]] void report_other_barrier(Block& b, uint32_t me, const zor_site& site) {
  report_and_fail(b, CUDA_ERROR_LAUNCH_FAILED,
                  "zor simdevice: barrier divergence in " + block_name(b) + ": threads " +
                      thread_list(b, threads_at_barrier(b)) + " wait at " + site_name(b.bar_site) + " while thread " +
                      thread_list(b, {me}) + " waits at " + site_name(site));
}

[[gnu::cold, gnu::noinline]] void report_exited_while_waiting(Block& b, uint32_t me) {
  report_and_fail(b, CUDA_ERROR_LAUNCH_FAILED,
                  "zor simdevice: barrier divergence in " + block_name(b) + ": thread " + thread_list(b, {me}) +
                      " exited while threads " + thread_list(b, threads_at_barrier(b)) + " wait at " +
                      site_name(b.bar_site));
}

// ---- Barriers ---------------------------------------------------------------

uint32_t live_threads(const Block& b) { return b.n - b.done; }

void release_barrier(Block& b) {
  uint32_t result = 0;
  switch (b.bar_kind) {
    case ZOR_BARRIER_COUNT: result = b.bar_true; break;
    case ZOR_BARRIER_AND: result = b.bar_true == b.bar_arrived; break;
    case ZOR_BARRIER_OR: result = b.bar_true > 0; break;
    default: break;
  }
  for (auto& t : b.threads)
    if (t.state == ThreadState::kAtBarrier) {
      t.state = ThreadState::kReady;
      t.result = result;
    }
  b.bar_arrived = 0;
  b.bar_true = 0;
  ++b.ctx.barrier_epoch;
}

// ---- Warp operations ----------------------------------------------------------

uint32_t warp_lanes(const Block& b, uint32_t warp) {
  uint32_t count = std::min(kWarp, b.n - warp * kWarp);
  return count == kWarp ? ~0u : (1u << count) - 1;
}

uint32_t done_lanes(const Block& b, uint32_t warp) {
  uint32_t m = 0;
  uint32_t lanes = std::min(kWarp, b.n - warp * kWarp);
  for (uint32_t l = 0; l < lanes; ++l)
    if (b.threads[warp * kWarp + l].state == ThreadState::kDone) m |= 1u << l;
  return m;
}

// Computes every waiting lane's result of `w` and makes them ready.
void complete_warp(Block& b, uint32_t warp, const WarpWait& w) {
  uint32_t base = warp * kWarp;
  uint32_t width = static_cast<uint32_t>(w.width);
  if (width == 0 || width > kWarp || (width & (width - 1)) != 0) width = kWarp;
  uint64_t ballot = 0;
  for (uint32_t l = 0; l < kWarp; ++l)
    if ((w.arrived >> l & 1) && b.threads[base + l].value != 0) ballot |= 1u << l;
  for (uint32_t l = 0; l < kWarp; ++l) {
    if (!(w.arrived >> l & 1)) continue;
    GpuThread& me = b.threads[base + l];
    uint32_t seg = l & ~(width - 1);
    int64_t src = -1;
    switch (w.op) {
      case ZOR_WARP_SHFL: src = seg + (static_cast<uint32_t>(me.arg) & (width - 1)); break;
      case ZOR_WARP_SHFL_UP: src = static_cast<int64_t>(l) - me.arg; if (src < seg) src = l; break;
      case ZOR_WARP_SHFL_DOWN: src = static_cast<int64_t>(l) + me.arg; if (src >= seg + width) src = l; break;
      case ZOR_WARP_SHFL_XOR: src = l ^ (static_cast<uint32_t>(me.arg) & 31); if (src >= seg + width) src = l; break;
      default: break;
    }
    switch (w.op) {
      case ZOR_WARP_SHFL: case ZOR_WARP_SHFL_UP: case ZOR_WARP_SHFL_DOWN: case ZOR_WARP_SHFL_XOR:
        // A lane that takes no part gives nothing: the caller keeps its value.
        me.result = (w.arrived >> src & 1) ? b.threads[base + src].value : me.value;
        break;
      case ZOR_WARP_BALLOT: me.result = ballot; break;
      case ZOR_WARP_ANY: me.result = ballot != 0; break;
      case ZOR_WARP_ALL: me.result = ballot == (w.arrived & w.mask); break;
      default: me.result = 0; break;
    }
    me.state = ThreadState::kReady;
  }
}

// Completes the warp operations of `warp` that have all their lanes
// (exited lanes take no part). In the checking mode an exited lane of a
// waiting operation's mask fails the block.
void settle_warp(Block& b, uint32_t warp) {
  auto& waits = b.warps[warp];
  uint32_t gone = done_lanes(b, warp);
  for (size_t i = 0; i < waits.size();) {
    WarpWait& w = waits[i];
    uint32_t need = w.mask & warp_lanes(b, warp);
    if (b.run->check && (need & gone) != 0) {
      std::vector<uint32_t> waiting, exited;
      for (uint32_t l = 0; l < kWarp; ++l) {
        if (w.arrived >> l & 1) waiting.push_back(warp * kWarp + l);
        if ((need & gone) >> l & 1) exited.push_back(warp * kWarp + l);
      }
      report_and_fail(b, CUDA_ERROR_LAUNCH_FAILED,
                      "zor simdevice: barrier divergence in " + block_name(b) + ": threads " + thread_list(b, exited) +
                          " exited while threads " + thread_list(b, waiting) + " wait at a warp operation of mask " +
                          std::to_string(w.mask) + " that includes them");
      return;
    }
    need &= ~gone;
    if ((w.arrived & need) == need) {
      WarpWait done = w;
      waits.erase(waits.begin() + static_cast<long>(i));
      complete_warp(b, warp, done);
    } else {
      ++i;
    }
  }
}

// Makes the block's threads fibers: the running thread stays on the
// worker's stack, the threads before it have finished, the ones after it
// start when their turn comes.
void take_over(Block& b) {
  uint32_t me = b.ctx.thread_linear = b.thread_idx_slot[0] + b.thread_idx_slot[1] * b.ctx.block_dim[0] +
                                      b.thread_idx_slot[2] * b.ctx.block_dim[0] * b.ctx.block_dim[1];
  b.fibers = 1;
  b.native = me;
  b.current = me;
  b.done = me;
  b.threads.assign(b.n, GpuThread{});
  uint32_t t = 0;
  for (uint32_t z = 0; z < b.ctx.block_dim[2]; ++z)
    for (uint32_t y = 0; y < b.ctx.block_dim[1]; ++y)
      for (uint32_t x = 0; x < b.ctx.block_dim[0]; ++x, ++t) {
        GpuThread& g = b.threads[t];
        g.idx[0] = x, g.idx[1] = y, g.idx[2] = z;
        if (t < me) g.state = ThreadState::kDone;
      }
  b.threads[me].state = ThreadState::kRunning;
  b.warps.assign((b.n + kWarp - 1) / kWarp, {});
  if (!b.pool) {
    std::lock_guard lock(pools_mu);
    if (!idle_pools().empty()) {
      b.pool = std::move(idle_pools().back());
      idle_pools().pop_back();
    }
  }
  if (!b.pool) b.pool = std::make_unique<StackPool>();
#ifdef ZOR_FIBERS_TSAN
  b.tsan_native = __tsan_get_current_fiber();
  if (b.tsan_fibers.size() < b.n) b.tsan_fibers.resize(b.n, nullptr);
#endif
#ifdef ZOR_FIBERS_ASAN
  if (b.native_stack_bottom == nullptr) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    b.native_stack_bottom = addr;
    b.native_stack_size = size;
  }
#endif
}

// A thread's body has returned.
void thread_exit(Block& b, uint32_t me) {
  GpuThread& t = b.threads[me];
  t.state = ThreadState::kDone;
  ++b.done;
  if (b.failed) return;
  if (b.bar_arrived > 0) {
    if (b.run->check) {
      report_exited_while_waiting(b, me);
      return;
    }
    if (b.bar_arrived == live_threads(b)) release_barrier(b);
  }
  settle_warp(b, me / kWarp);
}

// A fiber that overran its stack has overwritten the stack below it.
void check_stack(const Block& b, uint32_t t) {
  if (b.pool->intact(t)) return;
  std::fprintf(stderr,
               "zor simdevice: %s, thread %s overran its stack of %zu KiB (large local arrays?); "
               "the process cannot go on\n",
               block_name(b).c_str(), thread_list(b, {t}).c_str(), kStackUsable / 1024);
  std::abort();
}

void fiber_main(void* arg) {
  Block& b = *static_cast<Block*>(arg);
#ifdef ZOR_FIBERS_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  uint32_t me = b.current;
  if (!b.failed) b.run_thread(b.params);
  check_stack(b, me);
  thread_exit(b, me);
  uint32_t next = next_runnable(b, me);
  if (next == b.n) {
    // Everyone else is done or stuck: back to the worker's stack.
    if (b.done < b.n && !b.failed) fail_stuck(b);
    next = b.native;
  }
  switch_to(b, me, next);
  __builtin_trap();  // a finished fiber is never switched to again
}

// ---- The ops a module calls ---------------------------------------------------

void op_begin(zor_block_header* h, const zor_block_start* start) {
  Block& b = *static_cast<Block*>(h);
  b.fibers = 0;
  b.thread_idx_slot = static_cast<uint32_t*>(start->thread_idx);
  b.run_thread = start->run_thread;
  b.params = start->params;
  b.failed = b.run->failed();
  b.bar_arrived = 0;
  b.bar_true = 0;
  b.ctx.barrier_epoch = 0;
  // Unique across workers without a shared counter per block: the
  // worker's number in the high bits, its own count below.
  if (b.serial_base == 0) {
    static std::atomic<uint64_t> workers{0};
    b.serial_base = (workers.fetch_add(1, std::memory_order_relaxed) + 1) << 40;
  }
  b.ctx.block_serial = b.serial_base | (++b.serial_count & ((uint64_t{1} << 40) - 1));
  if (b.run->check) {
    auto dyn = reinterpret_cast<uintptr_t>(start->dynamic_shared);
    b.ctx.dynamic_shared_begin = dyn;
    b.ctx.dynamic_shared_end = dyn + b.run->dynamic_shared_bytes;
    // The module's thread-local block of this worker holds its __shared__ variables.
    void* tls = nullptr;
    b.ctx.static_shared_begin = b.ctx.static_shared_end = 0;
    struct link_map* map = nullptr;
    if (dlinfo(b.run->module_dl, RTLD_DI_TLS_DATA, &tls) == 0 && tls != nullptr &&
        dlinfo(b.run->module_dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
      struct Find {
        const char* name;
        size_t memsz;
      } find{map->l_name, 0};
      dl_iterate_phdr(
          [](dl_phdr_info* info, size_t, void* data) {
            auto* f = static_cast<Find*>(data);
            if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, f->name) != 0) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i)
              if (info->dlpi_phdr[i].p_type == PT_TLS) f->memsz = info->dlpi_phdr[i].p_memsz;
            return 1;
          },
          &find);
      b.ctx.static_shared_begin = reinterpret_cast<uintptr_t>(tls);
      b.ctx.static_shared_end = b.ctx.static_shared_begin + find.memsz;
    }
  }
}

void op_finish(zor_block_header* h) {
  Block& b = *static_cast<Block*>(h);
  // The thread on the worker's stack has returned from its body.
  thread_exit(b, b.native);
  for (;;) {
    if (b.done == b.n || b.failed) break;
    uint32_t next = next_runnable(b, b.native);
    if (next == b.n) {
      fail_stuck(b);
      break;
    }
    switch_to(b, b.native, next);
  }
}

uint32_t op_barrier(zor_block_header* h, uint32_t kind, uint32_t predicate, zor_site site) {
  Block& b = *static_cast<Block*>(h);
  if (b.failed) return 0;
  if (!b.fibers) {
    take_over(b);
    if (b.native > 0 && b.run->check) {
      report_exited_before(b, site);
      return 0;
    }
  }
  uint32_t me = b.current;
  if (b.bar_arrived == 0) {
    b.bar_kind = kind;
    b.bar_site = site;
  } else if (b.run->check && (!same_site(site, b.bar_site) || kind != b.bar_kind)) {
    report_other_barrier(b, me, site);
    return 0;
  }
  GpuThread& t = b.threads[me];
  t.state = ThreadState::kAtBarrier;
  ++b.bar_arrived;
  b.bar_true += predicate != 0;
  if (b.bar_arrived == live_threads(b)) {
    release_barrier(b);
    t.state = ThreadState::kRunning;
    return static_cast<uint32_t>(t.result);
  }
  wait_turn(b, me);
  return b.failed ? 0 : static_cast<uint32_t>(b.threads[me].result);
}

uint64_t op_warp(zor_block_header* h, uint32_t op, uint32_t mask, uint64_t value, int32_t arg, int32_t width,
                 zor_site site) {
  Block& b = *static_cast<Block*>(h);
  if (b.failed) return value;
  if (!b.fibers) take_over(b);
  uint32_t me = b.current;
  uint32_t warp = me / kWarp, lane = me % kWarp;
  if (b.run->check && !(mask >> lane & 1)) {
    report_and_fail(b, CUDA_ERROR_LAUNCH_FAILED,
                    "zor simdevice: " + block_name(b) + ": thread " + thread_list(b, {me}) +
                        " calls a warp operation whose mask " + std::to_string(mask) + " leaves out its own lane");
    return value;
  }
  mask |= 1u << lane;
  auto& waits = b.warps[warp];
  WarpWait* w = nullptr;
  for (auto& x : waits)
    if (x.mask == mask && !(x.arrived >> lane & 1)) w = &x;
  if (w == nullptr) {
    waits.push_back(WarpWait{mask, op, width, 0, site});
    w = &waits.back();
  } else if (b.run->check && w->op != op) {
    report_and_fail(b, CUDA_ERROR_LAUNCH_FAILED,
                    "zor simdevice: barrier divergence in " + block_name(b) + ": lanes of warp " +
                        std::to_string(warp) + " meet at different warp operations (thread " + thread_list(b, {me}) +
                        ")");
    return value;
  }
  GpuThread& t = b.threads[me];
  t.value = value;
  t.arg = arg;
  t.state = ThreadState::kAtWarp;
  w->arrived |= 1u << lane;
  settle_warp(b, warp);
  if (b.failed) return value;
  if (t.state == ThreadState::kReady) {
    t.state = ThreadState::kRunning;
    return t.result;
  }
  wait_turn(b, me);
  return b.failed ? value : b.threads[me].result;
}

const zor_block_ops kOps = {&op_begin, &op_finish, &op_barrier, &op_warp};

}  // namespace

// ---- Launch side ------------------------------------------------------------------

void run_block(LaunchRun& run, uint64_t block_linear) {
  Block& b = worker_block();
  b.run = &run;
  b.n = run.block[0] * run.block[1] * run.block[2];
  b.done = 0;
  b.ctx.kernel = run.kernel;
  for (int i = 0; i < 3; ++i) {
    b.ctx.grid_dim[i] = run.grid[i];
    b.ctx.block_dim[i] = run.block[i];
  }
  b.ctx.block_linear = block_linear;
  uint32_t idx[3];
  if (run.grid[1] == 1 && run.grid[2] == 1) {
    // A one-dimensional grid needs no division (three of them cost about
    // as much as a short block's threads).
    idx[0] = static_cast<uint32_t>(block_linear);
    idx[1] = idx[2] = 0;
  } else {
    idx[0] = static_cast<uint32_t>(block_linear % run.grid[0]);
    idx[1] = static_cast<uint32_t>((block_linear / run.grid[0]) % run.grid[1]);
    idx[2] = static_cast<uint32_t>(block_linear / (uint64_t{run.grid[0]} * run.grid[1]));
  }

  std::vector<unsigned char>& dynamic = b.dynamic_shared;
  if (dynamic.size() < run.dynamic_shared_bytes) dynamic.resize(run.dynamic_shared_bytes);
  zor_launch_dims d{};
  for (int i = 0; i < 3; ++i) {
    d.grid_dim[i] = run.grid[i];
    d.block_dim[i] = run.block[i];
    d.block_idx[i] = b.ctx.block_idx[i] = idx[i];
  }
  d.dynamic_shared_bytes = run.dynamic_shared_bytes;
  d.dynamic_shared = dynamic.empty() ? nullptr : dynamic.data();
  d.block = &b;
  d.ops = &kOps;
  b.thread_idx_slot = nullptr;
  Block* outer = running;
  running = &b;
  run.desc->run_block(&d, run.params);
  running = outer;
  b.fibers = 0;
}

bool current_gpu_thread(GpuThreadContext* out) {
  Block* b = running;
  if (b == nullptr || b->thread_idx_slot == nullptr) return false;
  *out = b->ctx;
  for (int i = 0; i < 3; ++i) out->thread_idx[i] = b->thread_idx_slot[i];
  out->thread_linear = out->thread_idx[0] + out->thread_idx[1] * out->block_dim[0] +
                       out->thread_idx[2] * out->block_dim[0] * out->block_dim[1];
  return true;
}

std::string describe_current_gpu_thread() {
  GpuThreadContext c;
  if (!current_gpu_thread(&c)) return "no kernel";
  return "kernel " + std::string(c.kernel ? c.kernel : "?") + ", block (" + std::to_string(c.block_idx[0]) + ", " +
         std::to_string(c.block_idx[1]) + ", " + std::to_string(c.block_idx[2]) + "), thread (" +
         std::to_string(c.thread_idx[0]) + ", " + std::to_string(c.thread_idx[1]) + ", " +
         std::to_string(c.thread_idx[2]) + ")";
}

void fail_launch(CUresult status, const std::string& report) {
  static std::mutex report_mu;
  {
    std::lock_guard lock(report_mu);
    std::fputs(report.c_str(), stderr);
    if (report.empty() || report.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  Block* b = running;
  if (b == nullptr) return;
  b->failed = true;
  CUresult expected = CUDA_SUCCESS;
  b->run->status.compare_exchange_strong(expected, status);
}

}  // namespace simdevice
