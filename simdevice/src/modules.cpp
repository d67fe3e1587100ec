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
// and ends when all have run or one has failed the launch; the lock is
// not held while kernels run, and the module stays loaded until the launch
// is done. A launch is queued on its stream (scheduler.h) with its own
// copy of the parameters, as the driver copies them.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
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

// Under the device lock: the unchecked modules, and the seals of those
// already named. Never destroyed, since modules may be unloaded from other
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
  std::lock_guard lock(s.mu);
  CUcontext ctx = nullptr;
  if (CUresult r = need_context(s, nullptr, &ctx)) return r;
  Module m;
  m.context = ctx;
  m.image = std::move(image);
  *module = s.modules.add<CUmodule>(std::move(m));
  if (unchecked) {
    if (checking) name_unchecked(*unchecked);
    unchecked_modules().emplace(*module, std::move(*unchecked));
  }
  return CUDA_SUCCESS;
}

CUresult precheck(CUmodule* module) {
  if (module == nullptr) return CUDA_ERROR_INVALID_VALUE;
  State& s = state();
  std::lock_guard lock(s.mu);
  return need_context(s);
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

bool dims_valid(const State& s, const unsigned int grid[3], const unsigned int block[3]) {
  for (int i = 0; i < 3; ++i)
    if (grid[i] == 0 || block[i] == 0) return false;
  uint64_t threads = uint64_t{block[0]} * block[1] * block[2];
  return block[0] <= static_cast<unsigned>(attribute_value(s, 2)) &&
         block[1] <= static_cast<unsigned>(attribute_value(s, 3)) &&
         block[2] <= static_cast<unsigned>(attribute_value(s, 4)) &&
         threads <= static_cast<uint64_t>(attribute_value(s, 1)) &&
         grid[0] <= static_cast<unsigned>(attribute_value(s, 5)) &&
         grid[1] <= static_cast<unsigned>(attribute_value(s, 6)) &&
         grid[2] <= static_cast<unsigned>(attribute_value(s, 7));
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

// A launch with its own copies of the parameters (the driver copies them
// when the kernel is queued) and of the kernel's name.
struct OwnedLaunch {
  LaunchRun run;
  std::shared_ptr<ModuleImage> keep;
  std::string kernel;
  std::vector<unsigned char> values;
  std::vector<void*> params;
};

CUresult launch(CUfunction f, const unsigned int grid[3], const unsigned int block[3],
                unsigned int shared_bytes, CUstream stream, void** kernel_params, void** extra) {
  auto owned = std::make_unique<OwnedLaunch>();
  int threads = 1;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    CUcontext current = nullptr;
    if (CUresult r = need_context(s, nullptr, &current)) return r;
    Function* fn = s.functions.find(f);
    if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
    const Module* m = s.modules.find(fn->module);
    if (m == nullptr || m->context != current) return CUDA_ERROR_INVALID_HANDLE;
    CUcontext stream_ctx = nullptr;
    if (CUresult r = resolve_stream(s, stream, &stream_ctx)) return r;
    if (stream_ctx != current) return CUDA_ERROR_INVALID_HANDLE;
    if (!dims_valid(s, grid, block)) return CUDA_ERROR_INVALID_VALUE;
    if (shared_bytes > static_cast<unsigned>(fn->max_dynamic_shared)) return CUDA_ERROR_INVALID_VALUE;
    if (extra != nullptr) return kernel_params != nullptr ? CUDA_ERROR_INVALID_VALUE : CUDA_ERROR_NOT_SUPPORTED;
    const zor_kernel_desc* desc = fn->desc;
    if (desc->param_count > 0) {
      if (kernel_params == nullptr) return CUDA_ERROR_INVALID_VALUE;
      for (uint32_t i = 0; i < desc->param_count; ++i)
        if (kernel_params[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
    }
    for (const auto& [name, handle] : m->functions)
      if (handle == f) owned->kernel = name;
    // Copy the parameters, each at its alignment.
    std::vector<size_t> offsets(desc->param_count);
    size_t bytes = 0;
    for (uint32_t i = 0; i < desc->param_count; ++i) {
      size_t align = std::max<size_t>(1, desc->param_aligns[i]);
      bytes = (bytes + align - 1) / align * align;
      offsets[i] = bytes;
      bytes += desc->param_sizes[i];
    }
    owned->values.resize(bytes + 64);
    auto base = reinterpret_cast<uintptr_t>(owned->values.data());
    size_t shift = (64 - base % 64) % 64;  // parameters aligned up to 64 bytes
    owned->params.resize(desc->param_count + 1);
    for (uint32_t i = 0; i < desc->param_count; ++i) {
      unsigned char* at = owned->values.data() + shift + offsets[i];
      std::memcpy(at, kernel_params[i], desc->param_sizes[i]);
      owned->params[i] = at;
    }
    owned->keep = fn->image;
    owned->run.desc = desc;
    owned->run.module_dl = fn->image->dl;
    owned->run.check = check_mode(s);
    if (owned->run.check)
      if (auto it = unchecked_modules().find(fn->module); it != unchecked_modules().end()) name_unchecked(it->second);
    threads = s.settings.launch_threads;
  }
  LaunchRun& run = owned->run;
  run.kernel = owned->kernel.c_str();
  for (int i = 0; i < 3; ++i) {
    run.grid[i] = grid[i];
    run.block[i] = block[i];
  }
  run.dynamic_shared_bytes = shared_bytes;
  run.params = owned->params.data();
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
  std::shared_ptr<ModuleImage> image;  // dropped after the lock is released
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  Module* m = s.modules.find(module);
  if (m == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  for (auto& [name, f] : m->functions) s.functions.erase(f);
  for (uintptr_t base : m->globals) s.globals.erase(base);
  image = std::move(m->image);
  s.modules.erase(module);
  unchecked_modules().erase(module);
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
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Module* m = s.modules.find(module);
  if (m == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  if (auto it = m->functions.find(name); it != m->functions.end()) {
    *hfunc = it->second;
    return CUDA_SUCCESS;
  }
  auto* desc = static_cast<const zor_kernel_desc*>(
      module_symbol(*m->image, std::string(ZOR_KERNEL_SYMBOL_PREFIX) + name, nullptr));
  if (desc == nullptr || desc->abi_version != ZOR_KERNEL_ABI_VERSION || desc->run_block == nullptr ||
      (desc->param_count > 0 && (desc->param_sizes == nullptr || desc->param_aligns == nullptr)))
    return CUDA_ERROR_NOT_FOUND;
  Function fn;
  fn.module = module;
  fn.image = m->image;
  fn.desc = desc;
  CUfunction h = s.functions.add<CUfunction>(std::move(fn));
  m->functions.emplace(name, h);
  *hfunc = h;
  return CUDA_SUCCESS;
}

CUresult impl::cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule module, const char* name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Module* m = s.modules.find(module);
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

CUresult impl::cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (hmod == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Function* fn = s.functions.find(hfunc);
  if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  *hmod = fn->module;
  return CUDA_SUCCESS;
}

CUresult impl::cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Function* fn = s.functions.find(hfunc);
  if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case 0: *pi = attribute_value(s, 1); break;  // max threads per block
    case 1: case 2: case 3: *pi = 0; break;        // static shared, const, local bytes
    case 4: *pi = 32; break;                       // registers
    case 5: case 6: *pi = attribute_value(s, 75) * 10 + attribute_value(s, 76); break;  // PTX, binary version
    case 7: *pi = 0; break;                        // cache mode CA
    case 8: *pi = fn->max_dynamic_shared; break;
    case 9: *pi = fn->shared_carveout; break;
    default:
      if (attrib < 10 || attrib > 15) return CUDA_ERROR_INVALID_VALUE;
      *pi = fn->other_attributes.count(attrib) ? fn->other_attributes[attrib] : 0;
  }
  return CUDA_SUCCESS;
}

CUresult impl::cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  Function* fn = s.functions.find(hfunc);
  if (fn == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case 8:
      if (value < 0 || value > attribute_value(s, 97)) return CUDA_ERROR_INVALID_VALUE;
      fn->max_dynamic_shared = value;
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
  std::lock_guard lock(s.mu);
  if (CUresult r = need_init(s)) return r;
  Function* fn = s.functions.find(hfunc);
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
