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
// with the host and with each other. A thread that must wait for a queue
// (a synchronisation, a synchronous copy) runs that queue's next task
// itself when no worker has taken it yet, so that waiting right after
// queuing costs no thread switch. In inline mode every task runs on the
// submitting thread before submit returns.
//
// Schedule perturbation (a seed): one worker, which holds each task back
// for a seeded time and picks among the ready queues with a seeded
// generator; now and then the submitting thread waits for its task
// instead. Nothing runs on a waiting host thread. Stream semantics still
// hold; a program that relies on timing instead of a synchronisation sees
// its work early or late.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "simdevice/src/state.h"

namespace simdevice {

// A move-only callable returning CUresult.
class Task {
 public:
  Task() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F f) : impl_(new Model<F>(std::move(f))) {}  // NOLINT: implicit on purpose
  CUresult operator()() { return impl_ ? impl_->run() : CUresult{CUDA_SUCCESS}; }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual CUresult run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F fn) : f(std::move(fn)) {}
    CUresult run() override { return f(); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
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

// ---- Internals, for streams.cpp and memory.cpp --------------------------

struct Dep {
  std::shared_ptr<Queue> queue;
  uint64_t ticket;
};

struct Item {
  Task task;
  uint64_t ticket = 0;
  std::vector<Dep> deps;
  std::chrono::steady_clock::time_point not_before{};  // perturbation hold
};

enum class QueueKind { kCreated, kLegacy, kPerThread };

struct Queue {
  CUcontext context = nullptr;
  QueueKind kind = QueueKind::kCreated;
  bool blocking = true;  // takes part in the legacy default stream's rules
  std::deque<Item> items;     // waiting, in order
  uint64_t submitted = 0;     // tickets handed out
  uint64_t completed = 0;     // last ticket finished
  bool busy = false;          // its head task is running
  bool released = false;      // its handle is gone: dropped once drained
  CUresult error = CUDA_SUCCESS;  // first unreported failure of its tasks
  std::thread::id owner{};    // per-thread default stream: its thread
  bool idle() const { return !busy && items.empty(); }
};

void scheduler_after_fork();

class Scheduler {
 public:
  std::mutex mu;

  // The queue of a stream handle in the current context, or an error.
  CUresult queue_of(State& s, CUstream stream, std::shared_ptr<Queue>* out);
  // A new queue for a created stream.
  std::shared_ptr<Queue> new_queue(CUcontext ctx, bool blocking);
  // Drops the handle's hold on a queue; it goes once drained.
  void release(const std::shared_ptr<Queue>& q);

  // The work a new task on q must wait for besides q's own order.
  std::vector<Dep> implicit_deps(const Queue& q);
  // Appends a task; returns its ticket. mu held.
  uint64_t push(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Queue>& q, Task task,
                std::vector<Dep> deps);
  // Runs a task on the calling thread as the next of q (q idle, deps done).
  CUresult run_here(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Queue>& q, Task& task);
  // Waits until q has finished `ticket`; helps by running q's tasks.
  void wait(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Queue>& q, uint64_t ticket);
  // Waits until every queue of ctx is drained (all contexts for null).
  void wait_context(std::unique_lock<std::mutex>& lock, CUcontext ctx);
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

 private:
  bool ready(const Queue& q, std::chrono::steady_clock::time_point now) const;
  void finish(const std::shared_ptr<Queue>& q, uint64_t ticket, CUresult status);
  void start_workers(std::unique_lock<std::mutex>& lock);
  void worker_main();
  static uint64_t next_random(uint64_t& state);
  std::shared_ptr<Queue> pick(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point* wake);

  std::condition_variable work_cv_;  // workers: something may be ready
  std::condition_variable done_cv_;  // waiters: a task finished
  std::vector<std::shared_ptr<Queue>> queues_;  // every queue with a handle or work
  std::vector<std::shared_ptr<Queue>> legacy_;  // by device
  int workers_ = 0;
  int idle_workers_ = 0;
  int waiters_ = 0;
  size_t next_pick_ = 0;
  uint64_t perturb_seed_ = 0;  // of the running workers
  // Two generators, so that the host's draws (at submission, in the host's
  // order) and the worker's (choices among ready queues) do not interleave
  // by timing.
  uint64_t host_rng_ = 0;
  uint64_t pick_rng_ = 0;
  friend void scheduler_after_fork();
};

Scheduler& scheduler();

}  // namespace simdevice
