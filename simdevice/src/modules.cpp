// Modules, functions and kernel launches of the simulated device.
//
// A module is a CPU kernel module (see kernels/zor_kernel_abi.h). Loading
// by path reads the file; loading from memory takes the image bytes. Either
// way the bytes must form a sealed kernel module: the dynamic loader itself
// does not survive damaged ELF files (it crashes or exits the process), so
// nothing unsealed reaches it. The checked bytes are written to a fresh
// memfd and opened from there, so every load is a separate instance with
// its own globals (the dynamic loader would otherwise share one instance
// per file). The loader runs outside the device lock, since it runs the
// module's initialisers.
//
// In the checking mode a module that carries its checked build (see
// elf_image.h) is loaded as that build, from a file or from memory alike.
// A module loaded without one is named on standard error, once per module
// (by its seal), as running without access checks: at its loading when the
// checking mode is on then, otherwise at its first launch in the mode.
//
// A launch runs every block of the grid exactly once, spread over a few
// worker threads (each block's threads on one worker, block_runtime.h),
// and ends when all have run or one has failed the launch; the module
// stays loaded until the launch is done. A launch is queued on its stream
// (scheduler.h) with its own copy of the parameters, as the driver copies
// them. Launches and repeated lookups of a function only read the module
// and function tables (KernelTables::mu shared), so they never wait for
// each other nor for the device's other settings.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "simdevice/src/block_runtime.h"
#include "simdevice/src/checking.h"
#include "simdevice/src/elf_image.h"
#include "simdevice/src/entry_points.h"
#include "simdevice/src/scheduler.h"
#include "simdevice/src/state.h"

namespace simdevice {
namespace {

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Looks up an exported symbol of the module itself (not of the objects it
// depends on).
void* module_symbol(const ModuleImage& image, const std::string& name, size_t* size) {
  void* p = dlsym(image.dl, name.c_str());
  if (p == nullptr) return nullptr;
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(p, &info, &entry, RTLD_DL_SYMENT) == 0 ||
      info.dli_fbase != image.base || entry == nullptr)
    return nullptr;
  if (size != nullptr) *size = static_cast<const ElfW(Sym)*>(entry)->st_size;
  return p;
}

// Opens validated image bytes as a new module instance.
CUresult open_image(const unsigned char* bytes, size_t size, std::shared_ptr<ModuleImage>* out) {
  auto image = std::make_shared<ModuleImage>();
  image->fd = memfd_create("zor-kernel-module", MFD_CLOEXEC);
  if (image->fd < 0) return CUDA_ERROR_OPERATING_SYSTEM;
  // The loader wants the identification padding zero; it holds the head
  // digest, which has served its purpose by now.
  unsigned char ident[EI_NIDENT];
  std::memcpy(ident, bytes, sizeof ident);
  std::memset(ident + kHeadDigestAt, 0, kHeadDigestBytes);
  if (!write_all(image->fd, ident, sizeof ident) || !write_all(image->fd, bytes + sizeof ident, size - sizeof ident))
    return CUDA_ERROR_OPERATING_SYSTEM;
  // The memfd stays open while the module is loaded, so its /proc path
  // names no other loaded object.
  std::string path = "/proc/self/fd/" + std::to_string(image->fd);
  image->dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (image->dl == nullptr) return CUDA_ERROR_INVALID_IMAGE;
  // Only objects built as kernel modules are accepted.
  // The object's own base address, from its dynamic section.
  struct link_map* map = nullptr;
  Dl_info self{};
  if (dlinfo(image->dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr ||
      dladdr(map->l_ld, &self) == 0)
    return CUDA_ERROR_INVALID_IMAGE;
  image->base = self.dli_fbase;
  size_t marker_size = 0;
  void* marker = module_symbol(*image, ZOR_MODULE_MARKER_SYMBOL, &marker_size);
  if (marker == nullptr || marker_size < sizeof(uint32_t)) return CUDA_ERROR_INVALID_IMAGE;
  if (uint32_t version = *static_cast<const uint32_t*>(marker); version != ZOR_KERNEL_ABI_VERSION) {
    std::fprintf(stderr,
                 "zor simdevice: the kernel module was built for kernel ABI %u, this device runs ABI %u: "
                 "rebuild it with this release's kernels/zor_kernel.h\n",
                 version, ZOR_KERNEL_ABI_VERSION);
    return CUDA_ERROR_INVALID_IMAGE;
  }
  *out = std::move(image);
  return CUDA_SUCCESS;
}

// A module loaded without access checks, and why, until it is unloaded.
struct UncheckedModule {
  std::string name;
  std::string seal;   // body digest in hex: one module however often loaded
  bool has_checked_build = false;  // loaded while the checking mode was off
};

// Under State::mu: the unchecked modules, and the seals of those already
// named. Never destroyed, since modules may be unloaded from other
// libraries' exit handlers.
std::map<CUmodule, UncheckedModule>& unchecked_modules() {
  static auto* modules = new std::map<CUmodule, UncheckedModule>;
  return *modules;
}
std::set<std::string>& named_unchecked() {
  static auto* seals = new std::set<std::string>;
  return *seals;
}

// Says once per module that the checking mode runs it without access checks.
void name_unchecked(const UncheckedModule& m) {
  if (!named_unchecked().insert(m.seal).second) return;
  std::fprintf(stderr, "zor simdevice: checking mode: kernel module %s %s, so it runs without access checks\n",
               m.name.c_str(),
               m.has_checked_build
                   ? "was loaded before the checking mode was switched on (load it again to check it)"
                   : "carries no checked build (zor_add_kernel_module builds one into it; by hand, "
                     "seal_module.py --checked)");
}

CUresult register_module(CUmodule* module, std::shared_ptr<ModuleImage> image, bool checking,
                         std::optional<UncheckedModule> unchecked) {
  State& s = state();
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  Module m;
  m.context = ctx;
  m.image = std::move(image);
  m.unchecked = unchecked.has_value();
  CUmodule handle = nullptr;
  {
    std::unique_lock lock(s.kernels.mu);
    handle = s.kernels.modules.add<CUmodule>(std::move(m));
  }
  // Nobody knows the handle before this returns, so no launch can look
  // for its entry yet.
  if (unchecked) {
    std::lock_guard lock(s.mu);
    if (checking) name_unchecked(*unchecked);
    unchecked_modules().emplace(handle, std::move(*unchecked));
  }
  *module = handle;
  return CUDA_SUCCESS;
}

CUresult precheck(CUmodule* module) {
  if (module == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return need_context(state());
}

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Loads a sealed module, or in the checking mode the checked build it
// carries. `name` names it in messages (nullptr: loaded from memory).
CUresult load_bytes(CUmodule* module, const unsigned char* bytes, size_t available, const char* name) {
  auto sealed = read_sealed_module(bytes, available);
  if (!sealed) return CUDA_ERROR_INVALID_IMAGE;
  const bool checking = check_mode(state());
  const unsigned char* load = bytes;
  size_t load_size = sealed->extent;
  const bool use_checked = checking && sealed->checked_bytes != 0;
  if (use_checked) {
    // Covered by the module's seal, and a sealed module of its own.
    auto inner = sealed_module_extent(bytes + sealed->checked_at, sealed->checked_bytes);
    if (!inner || *inner != sealed->checked_bytes) return CUDA_ERROR_INVALID_IMAGE;
    load = bytes + sealed->checked_at;
    load_size = sealed->checked_bytes;
  }
  std::shared_ptr<ModuleImage> image;
  if (CUresult r = open_image(load, load_size, &image)) return r;
  // A checked module's accesses go to the checks.
  const bool checked = checking::attach(image->dl);
  if (use_checked && !checked) return CUDA_ERROR_INVALID_IMAGE;  // no hook table: not a checked build
  std::optional<UncheckedModule> unchecked;
  if (!checked) {
    unchecked.emplace();
    unchecked->seal = hex(sealed->digest, sizeof sealed->digest);
    unchecked->name = name != nullptr ? name : "loaded from memory (seal " + unchecked->seal.substr(0, 16) + ")";
    unchecked->has_checked_build = sealed->checked_bytes != 0;
  }
  return register_module(module, std::move(image), checking, std::move(unchecked));
}

bool dims_valid(const LaunchLimits& limits, const unsigned int grid[3], const unsigned int block[3]) {
  for (int i = 0; i < 3; ++i)
    if (grid[i] == 0 || block[i] == 0) return false;
  auto limit = [&limits](int attribute) {
    return static_cast<unsigned>(limits.attribute[attribute].load(std::memory_order_relaxed));
  };
  uint64_t threads = uint64_t{block[0]} * block[1] * block[2];
  return block[0] <= limit(2) && block[1] <= limit(3) && block[2] <= limit(4) && threads <= limit(1) &&
         grid[0] <= limit(5) && grid[1] <= limit(6) && grid[2] <= limit(7);
}

// The module's function of that name, or null; the caller holds
// KernelTables::mu.
std::vector<std::shared_ptr<Function>>::const_iterator function_at(const Module& m, std::string_view name) {
  return std::lower_bound(m.functions.begin(), m.functions.end(), name,
                          [](const std::shared_ptr<Function>& f, std::string_view n) { return f->name < n; });
}
const Function* find_function(const Module& m, std::string_view name) {
  auto it = function_at(m, name);
  return it != m.functions.end() && (*it)->name == name ? it->get() : nullptr;
}

// Runs every block of a launch, spread over `threads` workers that take
// the next block until none is left (or the launch has failed).
void run_grid(LaunchRun& run, int threads) {
  uint64_t total = uint64_t{run.grid[0]} * run.grid[1] * run.grid[2];
  uint64_t helpers = std::min<uint64_t>(total, static_cast<uint64_t>(threads)) - 1;
  if (helpers == 0) {
    // One worker alone: no threads to start, no shared counter.
    for (uint64_t b = 0; b < total && !run.failed(); ++b) run_block(run, b);
    return;
  }
  std::atomic<uint64_t> next{0};
  auto worker = [&] {
    for (uint64_t b = next.fetch_add(1); b < total && !run.failed(); b = next.fetch_add(1)) run_block(run, b);
  };
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (uint64_t i = 0; i < helpers; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

// The function of a handle, held for a launch, or null for a handle that
// names no function of a loaded module.
std::shared_ptr<Function> launch_function(State& s, CUfunction f) {
  std::shared_lock lock(s.kernels.mu);
  const std::shared_ptr<Function>* found = s.kernels.functions.find(f);
  return found != nullptr ? *found : nullptr;
}

// A launch with its own copy of the parameters (the driver copies them
// when the kernel is queued), made in one allocation: the launch, the
// array of parameter pointers, then the parameters' bytes from a 64-byte
// boundary, each at its alignment. It holds its function, which keeps the
// module loaded until the launch is done and lends the launch its name.
struct OwnedLaunch {
  LaunchRun run;
  std::shared_ptr<const Function> function;
};
struct FreeLaunch {
  void operator()(OwnedLaunch* launch) const noexcept {
    launch->~OwnedLaunch();
    ::operator delete(launch);
  }
};
using LaunchPtr = std::unique_ptr<OwnedLaunch, FreeLaunch>;

constexpr size_t kParamBlockAlign = 64;
size_t align_up(size_t n, size_t align) { return (n + align - 1) / align * align; }

// The caller has checked that kernel_params holds every parameter.
LaunchPtr new_launch(std::shared_ptr<const Function> fn, void* const* kernel_params) {
  const zor_kernel_desc* desc = fn->desc;
  const uint32_t count = desc->param_count;
  auto param_align = [desc](uint32_t i) { return std::max<size_t>(1, desc->param_aligns[i]); };
  size_t bytes = 0;
  for (uint32_t i = 0; i < count; ++i) bytes = align_up(bytes, param_align(i)) + desc->param_sizes[i];
  const size_t pointers_at = align_up(sizeof(OwnedLaunch), alignof(void*));
  const size_t values_at = pointers_at + (size_t{count} + 1) * sizeof(void*);
  // The ordinary allocator, with room to move the parameters up to their
  // boundary: glibc's over-aligned allocation (memalign) took about three
  // times the instructions of an ordinary one per launch.
  const size_t slack = count > 0 ? kParamBlockAlign - 1 : 0;
  auto* block = static_cast<unsigned char*>(::operator new(values_at + slack + bytes));
  LaunchPtr owned(new (block) OwnedLaunch{});
  auto** params = reinterpret_cast<void**>(block + pointers_at);
  auto* values = reinterpret_cast<unsigned char*>(
      align_up(reinterpret_cast<uintptr_t>(block + values_at), kParamBlockAlign));
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    at = align_up(at, param_align(i));
    std::memcpy(values + at, kernel_params[i], desc->param_sizes[i]);
    params[i] = values + at;
    at += desc->param_sizes[i];
  }
  params[count] = nullptr;
  LaunchRun& run = owned->run;
  run.kernel = fn->name.c_str();
  run.desc = desc;
  run.module_dl = fn->image->dl;
  run.params = params;
  owned->function = std::move(fn);
  return owned;
}

CUresult launch(CUfunction f, const unsigned int grid[3], const unsigned int block[3],
                unsigned int shared_bytes, CUstream stream, void** kernel_params, void** extra) {
  State& s = state();
  CUcontext current = nullptr;
  if (CUresult r = need_context(s, nullptr, &current)) return r;
  std::shared_ptr<Function> fn = launch_function(s, f);
  if (fn == nullptr || fn->context != current) return CUDA_ERROR_INVALID_HANDLE;
  CUcontext stream_ctx = nullptr;
  if (CUresult r = resolve_stream(s, stream, &stream_ctx)) return r;
  if (stream_ctx != current) return CUDA_ERROR_INVALID_HANDLE;
  if (!dims_valid(s.knobs.launch, grid, block)) return CUDA_ERROR_INVALID_VALUE;
  if (shared_bytes > static_cast<unsigned>(fn->max_dynamic_shared.load(std::memory_order_relaxed)))
    return CUDA_ERROR_INVALID_VALUE;
  if (extra != nullptr) return kernel_params != nullptr ? CUDA_ERROR_INVALID_VALUE : CUDA_ERROR_NOT_SUPPORTED;
  const zor_kernel_desc* desc = fn->desc;
  if (desc->param_count > 0) {
    if (kernel_params == nullptr) return CUDA_ERROR_INVALID_VALUE;
    for (uint32_t i = 0; i < desc->param_count; ++i)
      if (kernel_params[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
  }
  const CUmodule module = fn->module;
  const bool unchecked = fn->unchecked;
  LaunchPtr owned = new_launch(std::move(fn), kernel_params);
  LaunchRun& run = owned->run;
  run.check = check_mode(s);
  if (run.check && unchecked) {
    std::lock_guard lock(s.mu);
    if (auto it = unchecked_modules().find(module); it != unchecked_modules().end()) name_unchecked(it->second);
  }
  for (int i = 0; i < 3; ++i) {
    run.grid[i] = grid[i];
    run.block[i] = block[i];
  }
  run.dynamic_shared_bytes = shared_bytes;
  const int threads = s.knobs.launch.threads.load(std::memory_order_relaxed);
  return submit(stream, [owned = std::move(owned), threads]() mutable {
    run_grid(owned->run, threads);
    return owned->run.status.load();
  });
}
}  // namespace

// ---- Loading ----------------------------------------------------------------------

CUresult impl::cuModuleLoad(CUmodule* module, const char* fname) {
  if (CUresult r = precheck(module)) return r;
  if (fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
  int fd = open(fname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CUDA_ERROR_FILE_NOT_FOUND;
  struct stat st {};
  std::vector<unsigned char> bytes;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxImageBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == bytes.size();
  }
  close(fd);
  if (!ok) return CUDA_ERROR_INVALID_IMAGE;
  return load_bytes(module, bytes.data(), bytes.size(), fname);
}

CUresult impl::cuModuleLoadData(CUmodule* module, const void* image) {
  if (CUresult r = precheck(module)) return r;
  if (image == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return load_bytes(module, static_cast<const unsigned char*>(image), SIZE_MAX, nullptr);
}

CUresult impl::cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int num_options,
                                  CUjit_option* options, void** option_values) {
  // Compiler options have no meaning for CPU modules.
  if (num_options > 0 && (options == nullptr || option_values == nullptr)) return CUDA_ERROR_INVALID_VALUE;
  return impl::cuModuleLoadData(module, image);
}

CUresult impl::cuModuleUnload(CUmodule module) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  // Dropped once the lock is released: the last reference to the image
  // unloads it, unless a queued launch still holds its function.
  std::shared_ptr<ModuleImage> image;
  std::vector<std::shared_ptr<Function>> functions;
  bool unchecked = false;
  {
    std::unique_lock lock(s.kernels.mu);
    Module* m = s.kernels.modules.find(module);
    if (m == nullptr) return CUDA_ERROR_INVALID_HANDLE;
    functions = std::move(m->functions);
    for (const auto& f : functions) s.kernels.functions.erase(f->handle);
    for (uintptr_t base : m->globals) s.globals.erase(base);
    image = std::move(m->image);
    unchecked = m->unchecked;
    s.kernels.modules.erase(module);
  }
  if (unchecked) {
    std::lock_guard lock(s.mu);
    unchecked_modules().erase(module);
  }
  return CUDA_SUCCESS;
}

CUresult impl::cuModuleGetLoadingMode(CUmoduleLoadingMode* mode) {
  if (mode == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *mode = 1;  // eager loading
  return CUDA_SUCCESS;
}

// ---- Functions and globals --------------------------------------------------------

CUresult impl::cuModuleGetFunction(CUfunction* hfunc, CUmodule module, const char* name) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  const std::string_view key(name);
  KernelTables& k = s.kernels;
  std::shared_ptr<ModuleImage> image;  // released after the lock below
  {
    std::shared_lock lock(k.mu);
    const Module* m = k.modules.find(module);
    if (m == nullptr) return CUDA_ERROR_INVALID_HANDLE;
    if (const Function* fn = find_function(*m, key)) {
      *hfunc = fn->handle;
      return CUDA_SUCCESS;
    }
    image = m->image;
  }
  // The first lookup of the name: the kernel's descriptor, found without
  // the lock (the module is kept loaded by `image`).
  auto* desc = static_cast<const zor_kernel_desc*>(
      module_symbol(*image, std::string(ZOR_KERNEL_SYMBOL_PREFIX) + name, nullptr));
  if (desc == nullptr || desc->abi_version != ZOR_KERNEL_ABI_VERSION || desc->run_block == nullptr ||
      (desc->param_count > 0 && (desc->param_sizes == nullptr || desc->param_aligns == nullptr)))
    return CUDA_ERROR_NOT_FOUND;
  std::unique_lock lock(k.mu);
  Module* m = k.modules.find(module);
  if (m == nullptr) return CUDA_ERROR_INVALID_HANDLE;  // unloaded meanwhile
  auto at = function_at(*m, key);
  if (at != m->functions.end() && (*at)->name == key) {  // another thread made it meanwhile
    *hfunc = (*at)->handle;
    return CUDA_SUCCESS;
  }
  auto fn = std::make_shared<Function>();
  fn->module = module;
  fn->context = m->context;
  fn->image = m->image;
  fn->desc = desc;
  fn->name = key;
  fn->unchecked = m->unchecked;
  fn->handle = k.functions.add<CUfunction>(fn);
  *hfunc = fn->handle;
  m->functions.insert(at, std::move(fn));
  return CUDA_SUCCESS;
}

CUresult impl::cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule module, const char* name) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::unique_lock lock(s.kernels.mu);
  Module* m = s.kernels.modules.find(module);
  if (m == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  void* p = module_symbol(*m->image, std::string(ZOR_GLOBAL_SYMBOL_PREFIX) + name, nullptr);
  size_t size_bytes = 0;
  auto* size = static_cast<const uint64_t*>(
      module_symbol(*m->image, std::string(ZOR_GLOBAL_SIZE_SYMBOL_PREFIX) + name, &size_bytes));
  if (p == nullptr || size == nullptr || size_bytes < sizeof(uint64_t) || *size == 0)
    return CUDA_ERROR_NOT_FOUND;
  auto base = reinterpret_cast<uintptr_t>(p);
  // Registered so that copies to and from the global are accepted.
  if (s.globals.emplace(base, *size).second) m->globals.push_back(base);
  if (dptr != nullptr) *dptr = base;
  if (bytes != nullptr) *bytes = *size;
  return CUDA_SUCCESS;
}

namespace {
// The function of a handle, or null; the caller holds KernelTables::mu.
Function* find_function(KernelTables& k, CUfunction handle) {
  std::shared_ptr<Function>* found = k.functions.find(handle);
  return found != nullptr ? found->get() : nullptr;
}
}  // namespace

CUresult impl::cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  if (hmod == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::shared_lock lock(s.kernels.mu);
  const Function* fn = find_function(s.kernels, hfunc);
  if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  *hmod = fn->module;
  return CUDA_SUCCESS;
}

CUresult impl::cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard settings_lock(s.mu);  // attribute_value
  std::shared_lock lock(s.kernels.mu);
  const Function* fn = find_function(s.kernels, hfunc);
  if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case 0: *pi = attribute_value(s, 1); break;  // max threads per block
    case 1: case 2: case 3: *pi = 0; break;        // static shared, const, local bytes
    case 4: *pi = 32; break;                       // registers
    case 5: case 6: *pi = attribute_value(s, 75) * 10 + attribute_value(s, 76); break;  // PTX, binary version
    case 7: *pi = 0; break;                        // cache mode CA
    case 8: *pi = fn->max_dynamic_shared.load(std::memory_order_relaxed); break;
    case 9: *pi = fn->shared_carveout; break;
    default: {
      if (attrib < 10 || attrib > 15) return CUDA_ERROR_INVALID_VALUE;
      auto it = fn->other_attributes.find(attrib);
      *pi = it != fn->other_attributes.end() ? it->second : 0;
    }
  }
  return CUDA_SUCCESS;
}

CUresult impl::cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  std::lock_guard settings_lock(s.mu);  // attribute_value
  std::unique_lock lock(s.kernels.mu);
  Function* fn = find_function(s.kernels, hfunc);
  if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case 8:
      if (value < 0 || value > attribute_value(s, 97)) return CUDA_ERROR_INVALID_VALUE;
      fn->max_dynamic_shared.store(value, std::memory_order_relaxed);
      return CUDA_SUCCESS;
    case 9:
      if (value < -1 || value > 100) return CUDA_ERROR_INVALID_VALUE;
      fn->shared_carveout = value;
      return CUDA_SUCCESS;
    default:
      // 0 to 7 are read-only; 10 to 15 are cluster settings kept as given.
      if (attrib < 10 || attrib > 15) return CUDA_ERROR_INVALID_VALUE;
      fn->other_attributes[attrib] = value;
      return CUDA_SUCCESS;
  }
}

CUresult impl::cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  State& s = state();
  if (CUresult r = need_init(s)) return r;
  std::unique_lock lock(s.kernels.mu);
  Function* fn = find_function(s.kernels, hfunc);
  if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  if (config < 0 || config > 3) return CUDA_ERROR_INVALID_VALUE;
  fn->cache_config = config;
  return CUDA_SUCCESS;
}

// ---- Launches ---------------------------------------------------------------------

CUresult impl::cuLaunchKernel(CUfunction f, unsigned int grid_dim_x, unsigned int grid_dim_y,
                              unsigned int grid_dim_z, unsigned int block_dim_x, unsigned int block_dim_y,
                              unsigned int block_dim_z, unsigned int shared_mem_bytes, CUstream stream,
                              void** kernel_params, void** extra) {
  const unsigned int grid[3] = {grid_dim_x, grid_dim_y, grid_dim_z};
  const unsigned int block[3] = {block_dim_x, block_dim_y, block_dim_z};
  return launch(f, grid, block, shared_mem_bytes, stream, kernel_params, extra);
}

CUresult impl::cuLaunchCooperativeKernel(CUfunction f, unsigned int grid_dim_x, unsigned int grid_dim_y,
                                         unsigned int grid_dim_z, unsigned int block_dim_x,
                                         unsigned int block_dim_y, unsigned int block_dim_z,
                                         unsigned int shared_mem_bytes, CUstream stream, void** kernel_params) {
  const unsigned int grid[3] = {grid_dim_x, grid_dim_y, grid_dim_z};
  const unsigned int block[3] = {block_dim_x, block_dim_y, block_dim_z};
  return launch(f, grid, block, shared_mem_bytes, stream, kernel_params, nullptr);
}

CUresult impl::cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernel_params, void** extra) {
  if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // Launch attributes (clusters, priorities, ...) are not simulated.
  if (config->numAttrs != 0) return CUDA_ERROR_NOT_SUPPORTED;
  const unsigned int grid[3] = {config->gridDimX, config->gridDimY, config->gridDimZ};
  const unsigned int block[3] = {config->blockDimX, config->blockDimY, config->blockDimZ};
  return launch(f, grid, block, config->sharedMemBytes, config->hStream, kernel_params, extra);
}

}  // namespace simdevice
