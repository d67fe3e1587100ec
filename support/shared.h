// Shared<T> and Arc<T>: the reference-counted heap block shared with the host.
//
// Memory form (fixed, the host builds and reads the same blocks):
//   offset 0  strong count (u64)
//   offset 8  weak count   (u64; all strong references together hold one)
//   offset 16 the object T
// A block starts at strong = 1, weak = 1. Dropping the last strong reference
// destroys T; dropping the last weak reference frees the block. The block is
// allocated and freed through the global operator new/delete of whoever runs
// the code (inside the plug-in those go to the host's allocator entry points,
// in the host to malloc); both are malloc-compatible, so a block made on one
// side may be freed on the other.
//
// Arc<T> is one pointer wide (its memory form is the block pointer), move-only
// with an explicit clone(). It may be null ("no reference").
// Thread-safety: counts are atomic; T's own thread-safety is T's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace gantry {

template <class T>
struct Shared {
  std::atomic<uint64_t> strong;
  std::atomic<uint64_t> weak;
  T value;
};

template <class T>
class Arc {
 public:
  Arc() noexcept = default;
  Arc(const Arc&) = delete;
  Arc& operator=(const Arc&) = delete;
  Arc(Arc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Arc& operator=(Arc&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  // Moved-from and null references are common (buffers, events and
  // results hand theirs on), so the null test stays inline and only a
  // real release is a call.
  ~Arc() {
    if (p_ != nullptr) release(std::exchange(p_, nullptr));
  }

  // Builds a new block holding T(args...), with one strong reference.
  template <class... Args>
  static Arc make(Args&&... args) {
    void* mem = ::operator new(sizeof(Shared<T>), std::align_val_t(alignof(Shared<T>)));
    auto* block = static_cast<Shared<T>*>(mem);
    ::new (&block->strong) std::atomic<uint64_t>(1);
    ::new (&block->weak) std::atomic<uint64_t>(1);
    ::new (&block->value) T(std::forward<Args>(args)...);
    return adopt(block);
  }
  // Takes over one counted reference held in raw form (e.g. from the host).
  static Arc adopt(Shared<T>* block) noexcept {
    Arc a;
    a.p_ = block;
    return a;
  }
  // Gives up the reference without releasing it.
  Shared<T>* into_raw() noexcept { return std::exchange(p_, nullptr); }

  // A new counted reference to the same object. A count that would
  // overflow stops the process.
  Arc clone() const noexcept {
    if (p_ != nullptr) {
      uint64_t old = p_->strong.fetch_add(1, std::memory_order_relaxed);
      if (old > (UINT64_MAX >> 1)) std::abort();
    }
    return adopt(p_);
  }

  // Drops this reference (release ordering); the last one destroys T
  // (after an acquire fence), then drops the block's weak reference.
  void reset() noexcept {
    if (p_ != nullptr) release(std::exchange(p_, nullptr));
  }

  T* get() const noexcept { return p_ ? &p_->value : nullptr; }
  T* operator->() const noexcept { return &p_->value; }
  T& operator*() const noexcept { return p_->value; }
  Shared<T>* block() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool same_object(const Arc& o) const noexcept { return p_ == o.p_; }

 private:
  // Drops one strong reference of the non-null block `b`.
  [[gnu::noinline]] static void release(Shared<T>* b) noexcept {
    if (b->strong.fetch_sub(1, std::memory_order_release) != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);
    b->value.~T();
    if (b->weak.fetch_sub(1, std::memory_order_release) != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);
    ::operator delete(static_cast<void*>(b), sizeof(Shared<T>),
                      std::align_val_t(alignof(Shared<T>)));
  }

  Shared<T>* p_ = nullptr;
};

static_assert(offsetof(Shared<uint64_t>, strong) == 0);
static_assert(offsetof(Shared<uint64_t>, weak) == 8);
static_assert(offsetof(Shared<uint64_t>, value) == 16);
static_assert(sizeof(Arc<int>) == sizeof(void*));

}  // namespace gantry
