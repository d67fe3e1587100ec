// Stream-ordered work of the simulated device.
//
// Every stream has a Queue: tasks run one after another in submission
// order, each after the work it depends on (events waited for, and the
// legacy default stream's rules: its work waits for every blocking stream
// of its context, and their work waits for it; streams created with
// CU_STREAM_NON_BLOCKING take no part). Each task has a ticket, its
// position in the queue; `completed` is the last ticket finished, so an
// event is just (queue, ticket) and completes when the queue gets there.
//
// In asynchronous mode a few worker threads run the queues, concurrently
// with the host and with each other (started with the first queued task;
// ended before a fork() and started again after it on either side). A
// thread that must wait for a queue (a synchronisation, a synchronous
// copy) runs that queue's next task itself when no worker has taken it
// yet, so that waiting right after queuing costs no thread switch. In
// inline mode every task runs on the submitting thread before submit
// returns.
//
// Hand-overs avoid sleeping where the other side answers within
// microseconds: one idle worker at a time spins on the work epoch (bumped
// under the lock by a push onto an idle queue and by a finish that leaves
// work for others) before it sleeps, so that a task on an idle queue
// needs no wake-up, and a waiting thread spins on its queue's `completed`
// before it sleeps, so that the worker finishing needs no wake-up either.
// Both spins are bounded (kIdleSpin after the device's last finished task,
// kWaitSpin per wait; scheduler.cpp): a device with nothing to do sleeps
// within them.
//
// Schedule perturbation (a seed): each task is held back for a seeded
// number (one to three) of the host's later steps (a call that submits work
// or queries a stream or event), and runs, on the host's thread, at the step
// where its hold ends or in a wait that needs the device to make progress;
// among the ready queues the next is chosen by a seeded generator, and now
// and then the submitting thread waits for its task at once. What a program
// sees without synchronising then depends on the seed and on its own calls,
// never on timing: the same seed gives the same result again, on a loaded
// machine too. A task held for kPerturbFallback (scheduler.cpp) without the
// host stepping runs on a worker, so that a host polling memory without any
// call still sees its work. Stream semantics hold throughout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <type_traits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "simdevice/src/state.h"

namespace simdevice {

// A move-only callable returning CUresult. Callables of up to 64 bytes
// (every task the device itself makes) are stored in place, without a heap
// allocation.
class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F f) {  // NOLINT: implicit on purpose
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      new (buf_) Fn(std::move(f));
      ops_ = &kInlineOps<Fn>;
    } else {
      *reinterpret_cast<Fn**>(buf_) = new Fn(std::move(f));
      ops_ = &kHeapOps<Fn>;
    }
  }
  Task(Task&& o) noexcept { take(o); }
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }
  CUresult operator()() { return ops_ != nullptr ? ops_->run(buf_) : CUresult{CUDA_SUCCESS}; }
  explicit operator bool() const { return ops_ != nullptr; }

 private:
  static constexpr size_t kInline = 64;
  struct Ops {
    CUresult (*run)(void*);
    void (*move)(void* dst, void* src);  // move-constructs into dst, destroys src
    void (*destroy)(void*);
  };
  template <class Fn>
  static constexpr Ops kInlineOps = {
      [](void* p) { return (*static_cast<Fn*>(p))(); },
      [](void* dst, void* src) {
        new (dst) Fn(std::move(*static_cast<Fn*>(src)));
        static_cast<Fn*>(src)->~Fn();
      },
      [](void* p) { static_cast<Fn*>(p)->~Fn(); }};
  template <class Fn>
  static constexpr Ops kHeapOps = {
      [](void* p) { return (**static_cast<Fn**>(p))(); },
      [](void* dst, void* src) { *static_cast<Fn**>(dst) = *static_cast<Fn**>(src); },
      [](void* p) { delete *static_cast<Fn**>(p); }};
  void take(Task& o) {
    if (o.ops_ != nullptr) o.ops_->move(buf_, o.buf_);
    ops_ = std::exchange(o.ops_, nullptr);
  }
  void reset() {
    if (ops_ != nullptr) ops_->destroy(buf_);
    ops_ = nullptr;
  }
  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

enum class Submit {
  kQueued,    // runs in stream order on a worker (kernels, host functions)
  kCheap,     // the same, but runs at once on the caller when the stream is
              // idle and nothing is perturbed (small copies and fills)
  kBlocking,  // waits for the stream's earlier work, then runs on the caller
              // (copies to pageable host memory, synchronous copies)
};

// See state.h for the contract.
CUresult submit(CUstream stream, Task task, Submit how = Submit::kQueued);

// Work that can run in two ways: at once on the caller (run_now, called
// with Scheduler::mu held, so it must be short and take no lock but
// DeviceRanges::mu), or queued (queued() makes the task, for example one
// that owns a copy of the caller's bytes).
struct Work {
  bool brief = true;  // false: run_now runs without the lock (long work)
  virtual CUresult run_now() = 0;
  virtual Task queued() = 0;
  // Checked once the stream is known to be good, before anything runs or
  // is queued (argument checks that must come after the stream's).
  virtual CUresult check() { return CUDA_SUCCESS; }
  // Checked before the work is queued (not when it runs at once, where
  // run_now reports its own errors).
  virtual CUresult check_queued() { return CUDA_SUCCESS; }
 protected:
  ~Work() = default;
};
CUresult submit_work(CUstream stream, Work& work, Submit how);

// Waits until the stream's earlier work (and what it waits for) has run,
// so that work run on the caller outside the queue keeps stream order. A
// bad stream is left for the caller to report.
void wait_for_stream(CUstream stream);

// ---- Internals, for streams.cpp and memory.cpp --------------------------

struct Dep {
  std::shared_ptr<Queue> queue;
  uint64_t ticket;
};

struct Item {
  Task task;
  uint64_t ticket = 0;
  std::vector<Dep> deps;
  // Perturbation: the host step from which it may run, and the time from
  // which a worker may run it regardless.
  uint64_t release_step = 0;
  std::chrono::steady_clock::time_point not_before{};
};

enum class QueueKind { kCreated, kLegacy, kPerThread };

// A FIFO of items that allocates only when it grows (a stream's queue is
// usually empty or short).
class ItemQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  Item& front() { return items_[head_]; }
  const Item& front() const { return items_[head_]; }
  void push_back(Item item) { items_.push_back(std::move(item)); }
  void pop_front() {
    items_[head_] = Item{};
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }

 private:
  std::vector<Item> items_;
  size_t head_ = 0;
};

struct Queue {
  CUcontext context = nullptr;
  QueueKind kind = QueueKind::kCreated;
  bool blocking = true;  // takes part in the legacy default stream's rules
  ItemQueue items;            // waiting, in order
  uint64_t submitted = 0;     // tickets handed out
  // Last ticket finished: written under Scheduler::mu, read without it
  // by a spinning waiter.
  std::atomic<uint64_t> completed{0};
  bool busy = false;          // its head task is running
  bool released = false;      // its handle is gone: dropped once drained
  CUresult error = CUDA_SUCCESS;  // first unreported failure of its tasks
  std::thread::id owner{};    // per-thread default stream: its thread
  uint64_t wanted = 0;        // smallest ticket a sleeping waiter awaits; 0: none
  bool idle() const { return !busy && items.empty(); }
};

// fork() handlers: before, the workers finish their current task and end,
// so that the process forks with no thread of the device's running; after,
// each side starts new workers when it has work for them.
void scheduler_before_fork();
void scheduler_after_fork(bool child);
// Ends the stream workers (at exit and unload); queued work gets new
// workers if more is submitted.
void scheduler_end_workers();
void end_workers_and_lock(class Scheduler& sc);

// The scheduler's lock: held for short stretches by the host's calls and
// by the workers between tasks, so a thread that finds it taken tries
// again for a few hundred pauses before it sleeps on the mutex (sleeping
// and being woken cost microseconds, far more than the holder needs).
class SpinMutex {
 public:
  void lock() {
    if (m_.try_lock()) return;
    for (int i = 0; i < kTries; ++i) {
      relax();
      if (m_.try_lock()) return;
    }
    m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  // One pause instruction, for spin loops.
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
  }

 private:
  static constexpr int kTries = 256;
  std::mutex m_;
};

class Scheduler {
 public:
  using Lock = std::unique_lock<SpinMutex>;
  SpinMutex mu;

  // The queue of a stream handle in the current context, or an error. *out
  // points at the queue's owner (a context, a stream table slot, this
  // scheduler's list): valid while mu stays held, so copy it before
  // anything that waits.
  CUresult queue_of(State& s, CUstream stream, const std::shared_ptr<Queue>** out);
  // A new queue for a created stream.
  std::shared_ptr<Queue> new_queue(CUcontext ctx, bool blocking);
  // Drops the handle's hold on a queue; it goes once drained.
  void release(const std::shared_ptr<Queue>& q);

  // The work a new task on q must wait for besides q's own order.
  std::vector<Dep> implicit_deps(const Queue& q);
  // Appends a task; returns its ticket. mu held.
  uint64_t push(Lock& lock, const std::shared_ptr<Queue>& q, Task task,
                std::vector<Dep> deps);
  // Runs work on the calling thread as the next of q (q idle, deps done):
  // brief work under the lock, other work with the lock released.
  CUresult run_here(Lock& lock, const std::shared_ptr<Queue>& q, Work& work);
  // Waits until q has finished `ticket`; helps by running q's tasks.
  void wait(Lock& lock, const std::shared_ptr<Queue>& q, uint64_t ticket);
  // Waits until every queue of ctx is drained (all contexts for null).
  void wait_context(Lock& lock, CUcontext ctx);
  // The first unreported error of q (or of any queue of ctx), cleared.
  CUresult take_error(Queue& q);
  CUresult take_context_error(CUcontext ctx);
  // Waits until every queue is drained.
  void drain_all();

  static bool done(const Dep& d) { return d.queue->completed >= d.ticket; }
  // Whether schedule perturbation is on (its generators restart from the
  // seed whenever the seed changes). mu held.
  bool perturbed();
  // Makes the next perturbed schedule start from the seed again. mu held.
  void restart_perturbation() { perturb_seed_ = 0; }
  // True one time in n, from the perturbation's generator (mu held).
  bool coin(uint64_t n) { return next_random(host_rng_) % n == 0; }
  // Perturbed: one step of the host's progress; runs, on the calling
  // thread, the held tasks whose hold ends at it. Nothing otherwise. mu held.
  void host_step(Lock& lock);

 private:
  bool ready(const Queue& q, std::chrono::steady_clock::time_point now) const;
  // Records a finished task; `by_worker`: the caller is a worker, which
  // looks for the queue's next task itself.
  void finish(const std::shared_ptr<Queue>& q, uint64_t ticket, CUresult status, bool by_worker = false);
  // A spinning worker sees the change; a sleeping one is woken only when
  // nobody spins.
  void announce_work() { work_epoch_.value.fetch_add(1, std::memory_order_release); }
  void start_workers(Lock& lock);
  void worker_main();
  static uint64_t next_random(uint64_t& state);
  std::shared_ptr<Queue> pick(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point* wake);
  // Perturbed, on a host thread: a queue whose head may run now (any ready
  // one with `any_hold`, else one whose hold has ended), by the host's
  // generator; none while a task runs.
  std::shared_ptr<Queue> pick_on_host(bool any_hold);
  // Runs q's head task on the calling thread.
  void run_head_here(Lock& lock, const std::shared_ptr<Queue>& q);

  std::condition_variable_any work_cv_;  // workers: something may be ready
  std::condition_variable_any done_cv_;  // waiters: a task finished
  std::vector<std::shared_ptr<Queue>> queues_;  // every queue with a handle or work
  std::vector<std::shared_ptr<Queue>> legacy_;  // by device
  std::vector<std::thread> workers_;
  bool stopping_ = false;  // workers end at their next look for work
  int idle_workers_ = 0;  // asleep on work_cv_
  int spinning_ = 0;      // idle, spinning on work_epoch_ (at most one)
  // When the last task finished: idle workers spin until kIdleSpin after
  // it, then sleep.
  std::chrono::steady_clock::time_point last_finish_{};
  // Bumped under mu whenever a worker may find something new to run (a
  // push, a finish, stopping), so that a spinning worker sees it without
  // the lock. On a cache line of its own: the spinner reads it all the
  // time, and the fields written under mu must not share its line.
  struct alignas(64) Epoch {
    std::atomic<uint64_t> value{0};
  } work_epoch_;
  int waiters_ = 0;
  size_t pending_items_ = 0;  // queued, not started
  size_t next_pick_ = 0;
  uint64_t perturb_seed_ = 0;  // of the running workers
  uint64_t host_steps_ = 0;    // perturbation: the host's steps so far
  // Two generators, so that the host's draws (at submission, in the host's
  // order) and the worker's (choices among ready queues) do not interleave
  // by timing.
  uint64_t host_rng_ = 0;
  uint64_t pick_rng_ = 0;
  friend void scheduler_before_fork();
  friend void scheduler_after_fork(bool child);
  friend void scheduler_end_workers();
  friend void end_workers_and_lock(Scheduler& sc);
};

Scheduler& scheduler();

}  // namespace simdevice
