// Finding, opening and resolving NVIDIA's libraries at run time.
//
// No NVIDIA library is linked in. Each bound library is found by trying a
// fixed list of candidate file names with dlopen, and all of its entry points
// are then resolved at once into an immutable table (`Lib`). The table lives
// in a process-wide LibSlot that is filled on first use and never released:
// the library file stays open for the life of the process.
//
// Invariants: a ready slot holds a complete table; a load that panics leaves
// the slot not loaded (a later call tries again).
// Thread-safety: LibSlot::get is safe from any thread; concurrent first use
// runs the load exactly once while the other callers wait. Each slot has its
// own guard, so libraries load independently.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gantry::driver::sys {

// The 13 candidate file names for one base name, in the order they are tried.
std::vector<std::string> get_lib_name_candidates(std::string_view base);

// Raises the "Unable to dynamically load ..." panic naming `base` and every
// name that was tried.
[[noreturn]] void panic_no_lib_found(std::string_view base, const std::vector<std::string>& candidates);

// Builds the full candidate list of all `bases` (in order) first, then
// dlopens each name with RTLD_LAZY until one opens and returns its handle.
// Failures to open are silent; when none opens, panic_no_lib_found is raised
// with the first base name.
void* open_library(std::initializer_list<std::string_view> bases);

// Resolves one entry point of an opened library. A symbol the loader cannot
// find raises the panic "Expected symbol in library: <loader's description>".
void* resolve_symbol(void* handle, const char* name);

// A process-wide, load-once slot for one library table.
template <class Lib>
class LibSlot {
 public:
  constexpr LibSlot() = default;
  LibSlot(const LibSlot&) = delete;
  LibSlot& operator=(const LibSlot&) = delete;

  // Returns the table, running `load()` (which returns a Lib) first if this
  // is the first successful use. Fast path: one acquire load.
  template <class Load>
  const Lib& get(Load&& load) {
    const Lib* lib = ready_.load(std::memory_order_acquire);
    if (lib != nullptr) [[likely]] return *lib;
    return load_slow(load);
  }

  // True once a table has been stored.
  bool loaded() const { return ready_.load(std::memory_order_acquire) != nullptr; }

 private:
  template <class Load>
  [[gnu::noinline]] const Lib& load_slow(Load& load) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Lib* lib = ready_.load(std::memory_order_acquire);
    if (lib == nullptr) {
      // Deliberately leaked: the table and its library stay for the process.
      lib = new Lib(load());
      ready_.store(lib, std::memory_order_release);
    }
    return *lib;
  }

  std::atomic<const Lib*> ready_{nullptr};
  std::mutex mutex_;
};

}  // namespace gantry::driver::sys
