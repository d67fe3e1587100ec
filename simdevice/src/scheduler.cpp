// Queues, workers and schedule perturbation of the simulated device's
// streams (see scheduler.h).
#include "simdevice/src/scheduler.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace simdevice {
namespace {

using Clock = std::chrono::steady_clock;

// Stream workers: how many queues run at once. Each kernel spreads its
// blocks over the launch workers itself, so a few are enough.
int stream_workers() {
  static const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  return n;
}

// How long the workers spin for new work after the device's last task
// (all of them together: one spins at a time, until kIdleSpin after the
// last task finished), and a waiting thread for the task it waits for,
// before sleeping. Long enough to cover the gaps between the calls of a
// burst of short work, short enough that an idle device costs nothing for
// long.
constexpr auto kIdleSpin = std::chrono::microseconds(50);
constexpr auto kWaitSpin = std::chrono::microseconds(50);
// The first part of a spin is pause instructions alone, which answer
// fastest; past it every round also yields the processor, so that on a
// loaded machine the spinner gives way to the thread it waits for.
constexpr auto kPauseOnly = std::chrono::microseconds(5);
// Perturbation: how long a held task waits for the host's steps before a
// worker runs it anyway. Far longer than a host takes from queueing work to
// reading what it forgot to wait for, even on a loaded machine.
constexpr auto kPerturbFallback = std::chrono::milliseconds(100);

// Spins until done() or the budget runs out; returns done().
template <class F>
bool spin_until(F&& done, Clock::duration budget) {
  const auto start = Clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      SpinMutex::relax();
    }
    const auto spent = Clock::now() - start;
    if (spent >= budget) return done();
    if (spent >= kPauseOnly) sched_yield();
  }
}

bool all_done(const std::vector<Dep>& deps) {
  for (const Dep& d : deps)
    if (!Scheduler::done(d)) return false;
  return true;
}

}  // namespace

Scheduler& scheduler() {
  // Never destroyed, like State: late callers may outlive exit. Its workers
  // end when the process exits or the device is unloaded (the guard below
  // is registered after the first use, so its destructor runs before the
  // exit handlers that were there earlier, such as a leak checker's, which
  // must not find device threads idling on their stacks).
  static Scheduler* s = [] {
    auto* made = new Scheduler();
    pthread_atfork(scheduler_before_fork, [] { scheduler_after_fork(false); },
                   [] { scheduler_after_fork(true); });
    return made;
  }();
  static struct WorkersEndAtExit {
    ~WorkersEndAtExit() { scheduler_end_workers(); }
  } workers_end_at_exit;
  return *s;
}

void scheduler_end_workers() {
  Scheduler& sc = scheduler();
  end_workers_and_lock(sc);
  sc.stopping_ = false;
  sc.idle_workers_ = 0;
  sc.spinning_ = 0;
  sc.mu.unlock();
}

// Ends every worker and returns with the scheduler's lock held.
void end_workers_and_lock(Scheduler& sc) {
  for (;;) {
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(sc.mu);
      sc.stopping_ = true;
      sc.announce_work();
      sc.work_cv_.notify_all();
      ending.swap(sc.workers_);
    }
    for (auto& t : ending) t.join();
    sc.mu.lock();
    if (sc.workers_.empty()) return;  // none started meanwhile
    sc.mu.unlock();
  }
}

void scheduler_before_fork() {
  Scheduler& sc = scheduler();
  end_workers_and_lock(sc);  // the lock is held across fork(), released on both sides
  sc.stopping_ = false;
  sc.idle_workers_ = 0;
  sc.spinning_ = 0;
}

void scheduler_after_fork(bool) {
  Scheduler& sc = scheduler();
  // Work still queued gets new workers on either side.
  if (sc.pending_items_ > 0) {
    std::unique_lock lock(sc.mu, std::adopt_lock);
    sc.start_workers(lock);
    lock.release();
  }
  sc.mu.unlock();
}

CUresult Scheduler::queue_of(State& s, CUstream stream, const std::shared_ptr<Queue>** out) {
  const uintptr_t raw = reinterpret_cast<uintptr_t>(stream);
  if (raw <= 2) {
    Context* c = nullptr;
    CUcontext ctx = nullptr;
    if (CUresult r = need_context(s, &c, &ctx)) return r;
    if (raw != 2) {
      if (c->legacy == nullptr) {
        c->legacy = std::make_shared<Queue>();
        c->legacy->context = ctx;
        c->legacy->kind = QueueKind::kLegacy;
        queues_.push_back(c->legacy);
      }
      *out = &c->legacy;
      return CUDA_SUCCESS;
    }
    const auto self = std::this_thread::get_id();
    for (auto& q : queues_) {
      if (q->context == ctx && q->kind == QueueKind::kPerThread && q->owner == self) {
        *out = &q;
        return CUDA_SUCCESS;
      }
    }
    auto q = std::make_shared<Queue>();
    q->context = ctx;
    q->kind = QueueKind::kPerThread;
    q->owner = self;
    queues_.push_back(std::move(q));
    *out = &queues_.back();
    return CUDA_SUCCESS;
  }
  if (CUresult r = need_init(s)) return r;
  Stream* st = s.streams.find(stream);
  if (st == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  Context* c = find_context(s, st->context);
  if (c == nullptr || c->retains.load(std::memory_order_relaxed) == 0) return CUDA_ERROR_INVALID_CONTEXT;
  *out = &st->queue;
  return CUDA_SUCCESS;
}

std::shared_ptr<Queue> Scheduler::new_queue(CUcontext ctx, bool blocking) {
  auto q = std::make_shared<Queue>();
  q->context = ctx;
  q->blocking = blocking;
  queues_.push_back(q);
  return q;
}

void Scheduler::release(const std::shared_ptr<Queue>& q) {
  q->released = true;
  if (q->idle()) queues_.erase(std::remove(queues_.begin(), queues_.end(), q), queues_.end());
}

std::vector<Dep> Scheduler::implicit_deps(const Queue& q) {
  std::vector<Dep> deps;
  if (!q.blocking) return deps;
  for (auto& other : queues_) {
    if (other.get() == &q || other->context != q.context || !other->blocking) continue;
    if (other->completed >= other->submitted) continue;
    // The legacy default stream waits for every blocking stream; a
    // blocking stream waits for the legacy default stream only.
    if (q.kind == QueueKind::kLegacy || other->kind == QueueKind::kLegacy)
      deps.push_back(Dep{other, other->submitted});
  }
  return deps;
}

uint64_t Scheduler::next_random(uint64_t& state) {
  // splitmix64: a fixed sequence for each seed.
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool Scheduler::perturbed() {
  const uint64_t seed = perturb_seed(state());
  if (seed != perturb_seed_) {
    perturb_seed_ = seed;
    host_rng_ = seed;
    pick_rng_ = ~seed;
  }
  return seed != 0;
}

uint64_t Scheduler::push(Lock& lock, const std::shared_ptr<Queue>& q, Task task,
                         std::vector<Dep> deps) {
  Item item;
  item.task = std::move(task);
  item.ticket = ++q->submitted;
  item.deps = std::move(deps);
  if (perturbed()) {
    item.release_step = host_steps_ + 1 + next_random(host_rng_) % 3;
    item.not_before = Clock::now() + kPerturbFallback;
  }
  // A worker on this queue's earlier work takes the new task when it is
  // done; only a task on an idle queue needs a worker woken for it.
  const bool was_idle = q->idle();
  q->items.push_back(std::move(item));
  ++pending_items_;
  if (workers_.empty()) start_workers(lock);
  if (was_idle) {
    announce_work();
    if (spinning_ == 0 && idle_workers_ > 0) work_cv_.notify_one();
  }
  return q->submitted;
}

CUresult Scheduler::run_here(Lock& lock, const std::shared_ptr<Queue>& q, Work& work) {
  const uint64_t ticket = ++q->submitted;
  if (work.brief) {
    // Nobody can be waiting for a ticket of an idle queue that is not yet
    // handed out, so finishing needs no wake-up.
    CUresult r = work.run_now();
    q->completed.store(ticket, std::memory_order_release);
    return r;
  }
  q->busy = true;
  lock.unlock();
  CUresult r = work.run_now();
  lock.lock();
  finish(q, ticket, CUDA_SUCCESS);  // its status goes to the caller
  return r;
}

void Scheduler::finish(const std::shared_ptr<Queue>& q, uint64_t ticket, CUresult status, bool by_worker) {
  last_finish_ = Clock::now();
  q->busy = false;
  q->completed.store(ticket, std::memory_order_release);
  if (status != CUDA_SUCCESS && q->error == CUDA_SUCCESS) q->error = status;
  if (q->released && q->idle())
    queues_.erase(std::remove(queues_.begin(), queues_.end(), q), queues_.end());
  // Waiters sleep until the smallest ticket one of them awaits is done.
  if (q->wanted != 0 && q->completed >= q->wanted) {
    q->wanted = 0;
    done_cv_.notify_all();
  }
  // Finishing may make another queue's task ready; this queue's next task
  // is taken by whoever finished this one (a worker looks again at once).
  const bool others = pending_items_ > q->items.size();
  const bool behind = !by_worker && !q->items.empty();  // tasks queued behind one the host ran
  if (!others && !behind) return;
  announce_work();
  if (spinning_ == 0 && idle_workers_ > 0) {
    if (others) {
      work_cv_.notify_all();
    } else {
      work_cv_.notify_one();
    }
  }
}

bool Scheduler::ready(const Queue& q, Clock::time_point now) const {
  return !q.busy && !q.items.empty() && all_done(q.items.front().deps) &&
         q.items.front().not_before <= now;
}

std::shared_ptr<Queue> Scheduler::pick(Clock::time_point now, Clock::time_point* wake) {
  if (perturbed()) {
    // One task at a time, chosen among the ready queues by the seed.
    for (auto& q : queues_)
      if (q->busy) return nullptr;
    std::vector<size_t> ready_now;
    for (size_t i = 0; i < queues_.size(); ++i) {
      const Queue& q = *queues_[i];
      if (q.items.empty() || !all_done(q.items.front().deps)) continue;
      if (q.items.front().not_before > now) {
        *wake = std::min(*wake, q.items.front().not_before);
        continue;
      }
      ready_now.push_back(i);
    }
    if (ready_now.empty()) return nullptr;
    if (ready_now.size() == 1) return queues_[ready_now[0]];
    return queues_[ready_now[next_random(pick_rng_) % ready_now.size()]];
  }
  const size_t n = queues_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (next_pick_ + k) % n;
    if (ready(*queues_[i], now)) {
      next_pick_ = i + 1;
      return queues_[i];
    }
  }
  return nullptr;
}

std::shared_ptr<Queue> Scheduler::pick_on_host(bool any_hold) {
  std::vector<size_t> ready_now;
  for (size_t i = 0; i < queues_.size(); ++i) {
    const Queue& q = *queues_[i];
    if (q.busy) return nullptr;  // one task at a time
    if (q.items.empty() || !all_done(q.items.front().deps)) continue;
    if (!any_hold && q.items.front().release_step > host_steps_) continue;
    ready_now.push_back(i);
  }
  if (ready_now.empty()) return nullptr;
  if (ready_now.size() == 1) return queues_[ready_now[0]];
  return queues_[ready_now[next_random(host_rng_) % ready_now.size()]];
}

void Scheduler::run_head_here(Lock& lock, const std::shared_ptr<Queue>& q) {
  Item item = std::move(q->items.front());
  q->items.pop_front();
  --pending_items_;
  q->busy = true;
  lock.unlock();
  CUresult r = item.task();
  const uint64_t ticket = item.ticket;
  item = Item{};  // the task's captures go before the lock is taken
  lock.lock();
  finish(q, ticket, r);
}

void Scheduler::host_step(Lock& lock) {
  if (!perturbed()) return;
  ++host_steps_;
  // q is kept: finishing may drop a released queue from the list.
  while (std::shared_ptr<Queue> q = pick_on_host(false)) run_head_here(lock, q);
}

void Scheduler::start_workers(Lock&) {
  const int n = stream_workers();
  for (int i = 0; i < n; ++i) workers_.emplace_back([this] { worker_main(); });
}

void Scheduler::worker_main() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping_) return;
    auto wake = Clock::time_point::max();
    const auto now = Clock::now();
    std::shared_ptr<Queue> q = pick(now, &wake);
    if (q == nullptr) {
      const auto spin_end = last_finish_ + kIdleSpin;
      if (spinning_ == 0 && now < spin_end && wake == Clock::time_point::max() && !perturbed()) {
        // Spin a while before sleeping: the host's next task comes soon
        // after the last one in a burst of short work.
        ++spinning_;
        const uint64_t seen = work_epoch_.value.load(std::memory_order_relaxed);
        lock.unlock();
        spin_until([&] { return work_epoch_.value.load(std::memory_order_acquire) != seen; }, spin_end - now);
        lock.lock();
        --spinning_;
        continue;
      }
      ++idle_workers_;
      if (wake == Clock::time_point::max()) {
        work_cv_.wait(lock);
      } else {
        work_cv_.wait_until(lock, wake);
      }
      --idle_workers_;
      continue;
    }
    Item item = std::move(q->items.front());
    q->items.pop_front();
    --pending_items_;
    q->busy = true;
    // Others' work that this worker leaves behind needs a worker of its own.
    if (spinning_ == 0 && idle_workers_ > 0 && pending_items_ > q->items.size()) work_cv_.notify_one();
    lock.unlock();
    CUresult r = item.task();
    const uint64_t ticket = item.ticket;
    item = Item{};  // the task's captures go before the lock is taken
    lock.lock();
    finish(q, ticket, r, true);
  }
}

void Scheduler::wait(Lock& lock, const std::shared_ptr<Queue>& q, uint64_t ticket) {
  bool spun = false;
  while (q->completed < ticket) {
    if (perturbed()) {
      // The device makes progress on the waiting thread, in the seed's
      // order, holds or not; a task a worker took past its fallback hold is
      // waited for.
      if (std::shared_ptr<Queue> next = pick_on_host(true)) {
        run_head_here(lock, next);
      } else {
        ++waiters_;
        done_cv_.wait_for(lock, std::chrono::milliseconds(1));
        --waiters_;
      }
      continue;
    }
    if (!q->busy && !q->items.empty() && all_done(q->items.front().deps) &&
        q->items.front().ticket <= ticket) {
      // No worker has taken it yet: run it here instead of waiting for one.
      run_head_here(lock, q);
      continue;
    }
    if (!spun) {
      // Spin a while before sleeping: short work is done within it, and
      // then the worker finishing it need not wake anyone.
      spun = true;
      lock.unlock();
      spin_until([&] { return q->completed.load(std::memory_order_acquire) >= ticket; }, kWaitSpin);
      lock.lock();
      continue;
    }
    ++waiters_;
    if (q->wanted == 0 || ticket < q->wanted) q->wanted = ticket;
    done_cv_.wait(lock);
    --waiters_;
  }
}

void Scheduler::wait_context(Lock& lock, CUcontext ctx) {
  for (;;) {
    std::shared_ptr<Queue> pending;
    for (auto& q : queues_) {
      if ((ctx == nullptr || q->context == ctx) && q->completed < q->submitted) {
        pending = q;
        break;
      }
    }
    if (pending == nullptr) return;
    wait(lock, pending, pending->submitted);
  }
}

CUresult Scheduler::take_error(Queue& q) { return std::exchange(q.error, CUDA_SUCCESS); }

CUresult Scheduler::take_context_error(CUcontext ctx) {
  CUresult first = CUDA_SUCCESS;
  for (auto& q : queues_) {
    if (q->context != ctx) continue;
    CUresult r = take_error(*q);
    if (first == CUDA_SUCCESS) first = r;
  }
  return first;
}

void Scheduler::drain_all() {
  std::unique_lock lock(mu);
  wait_context(lock, nullptr);
}

void wait_for_stream(CUstream stream) {
  State& s = state();
  Scheduler& sc = scheduler();
  std::unique_lock lock(sc.mu);
  const std::shared_ptr<Queue>* owner = nullptr;
  if (sc.queue_of(s, stream, &owner) != CUDA_SUCCESS) return;
  std::shared_ptr<Queue> q = *owner;
  sc.host_step(lock);
  for (;;) {
    std::vector<Dep> deps = sc.implicit_deps(*q);
    if (q->idle() && all_done(deps)) return;
    if (!q->idle()) {
      sc.wait(lock, q, q->submitted);
    } else {
      for (const Dep& d : deps) sc.wait(lock, d.queue, d.ticket);
    }
  }
}

namespace {
struct TaskWork final : Work {
  explicit TaskWork(Task t, bool is_brief) : task(std::move(t)) { brief = is_brief; }
  CUresult run_now() override { return task(); }
  Task queued() override { return std::move(task); }
  Task task;
};
}  // namespace

CUresult submit(CUstream stream, Task task, Submit how) {
  TaskWork work(std::move(task), how == Submit::kCheap);
  return submit_work(stream, work, how);
}

CUresult submit_work(CUstream stream, Work& work, Submit how) {
  State& s = state();
  Scheduler& sc = scheduler();
  std::unique_lock lock(sc.mu);
  const std::shared_ptr<Queue>* owner = nullptr;
  if (CUresult r = sc.queue_of(s, stream, &owner)) return r;
  if (CUresult r = work.check()) return r;
  if (sc.perturbed()) {
    // The step may run tasks, and with them drop queues: look again.
    sc.host_step(lock);
    if (CUresult r = sc.queue_of(s, stream, &owner)) return r;
  }
  const bool inline_mode = stream_mode(s) == StreamMode::kInline;
  if (inline_mode || how == Submit::kBlocking) {
    if (work.brief && (*owner)->idle() && sc.implicit_deps(**owner).empty()) {
      // Nothing to wait for: run now.
      const CUresult earlier = how == Submit::kBlocking ? sc.take_error(**owner) : CUDA_SUCCESS;
      const CUresult r = sc.run_here(lock, *owner, work);
      return earlier != CUDA_SUCCESS ? earlier : r;
    }
    std::shared_ptr<Queue> q = *owner;  // kept across the waits
    // Wait for the stream's earlier work and what it depends on, then run
    // here as the stream's next task.
    for (;;) {
      std::vector<Dep> deps = sc.implicit_deps(*q);
      if (q->idle() && all_done(deps)) break;
      if (!q->idle()) {
        sc.wait(lock, q, q->submitted);
      } else {
        for (const Dep& d : deps) sc.wait(lock, d.queue, d.ticket);
      }
    }
    const CUresult earlier = how == Submit::kBlocking ? sc.take_error(*q) : CUDA_SUCCESS;
    const CUresult r = sc.run_here(lock, q, work);
    return earlier != CUDA_SUCCESS ? earlier : r;
  }
  const std::shared_ptr<Queue>& q = *owner;
  std::vector<Dep> deps = sc.implicit_deps(*q);
  if (how == Submit::kCheap && q->idle() && deps.empty() && !sc.perturbed()) {
    if (work.brief) return sc.run_here(lock, q, work);
    std::shared_ptr<Queue> kept = q;
    return sc.run_here(lock, kept, work);
  }
  if (CUresult r = work.check_queued()) return r;
  std::shared_ptr<Queue> kept = q;
  const uint64_t ticket = sc.push(lock, kept, work.queued(), std::move(deps));
  // Perturbed: now and then the host waits for the task it queued, so that
  // the host's and the device's order vary as well.
  if (sc.perturbed() && sc.coin(4)) sc.wait(lock, kept, ticket);
  return CUDA_SUCCESS;
}

}  // namespace simdevice
