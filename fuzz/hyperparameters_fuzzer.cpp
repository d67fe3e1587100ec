// Fuzzes the hyperparameter text through the real plug-in's entry_point.
//
// The harness is the host: it exports the allocator entry points, loads
// the plug-in (built with coverage and sanitizers) once, and hands each
// input over as the hyperparameter text, in a block allocated with
// host_alloc(capacity, 1), together with fresh module and stream blocks.
// After every call it checks what the host relies on:
//   - the result is an error object (the retired algorithm refuses every
//     challenge) whose display text is one of the two messages the
//     boundary can return, and the right one: the retired algorithm's when
//     an independent read of the same text (the unmetered reader, linked
//     here) accepts it, the panic boundary's when it rejects it, with the
//     parse error's debug form in the panic report on standard error;
//   - the text block is released exactly once, with size = capacity and
//     alignment 1, and never when the capacity is 0;
//   - the module and the stream each lost exactly one counted reference
//     (or were destroyed and freed once when that was the last one);
//   - every block the plug-in allocated is released with the size and
//     alignment it was allocated with, and none is left once the host has
//     released the error object.
// Bytes between the text's length and its capacity are poisoned, so that
// reading past the text is an AddressSanitizer finding.
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "plugin/include/zor/abi.h"
#include "plugin/src/hyperparameters.h"

namespace {

constexpr std::string_view kRetired = "This algorithm is no longer compatible.";
constexpr std::string_view kPanicked = "Panic occurred calling solve_challenge";
constexpr std::string_view kPanicLocation = "zor-binary/src/entry_point:45:102";

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "hyperparameters_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

// ---- the host's allocator, with a ledger of the blocks it handed out.

struct Block {
  size_t size;
  size_t align;
};
std::unordered_map<void*, Block>& ledger() {
  static auto* blocks = new std::unordered_map<void*, Block>();
  return *blocks;
}

// The text block of the current call and what happened to it.
void* g_text = nullptr;
int g_text_releases = 0;
Block g_text_release{};

// Blocks of the current call's module and stream, allocated by the host
// (plain malloc, as the host's allocator is), freed by the plug-in if it
// holds the last reference.
void* g_module_block = nullptr;
void* g_stream_block = nullptr;
int g_module_frees = 0;
int g_stream_frees = 0;

void* allocate(size_t size, size_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0) return nullptr;
  ledger()[p] = Block{size, align};
  return p;
}

void release(void* ptr, size_t size, size_t align) {
  if (ptr == nullptr) fail("host_dealloc called with a null pointer");
  if (ptr == g_module_block) ++g_module_frees;
  if (ptr == g_stream_block) ++g_stream_frees;
  auto it = ledger().find(ptr);
  if (it == ledger().end()) fail("host_dealloc of a block the host never handed out (or a second release)");
  if (it->second.size != size || it->second.align != align) {
    fail("host_dealloc with another size or alignment than the allocation",
         "allocated " + std::to_string(it->second.size) + "/" + std::to_string(it->second.align) + ", released " +
             std::to_string(size) + "/" + std::to_string(align));
  }
  if (ptr == g_text) {
    ++g_text_releases;
    g_text_release = Block{size, align};
    ASAN_UNPOISON_MEMORY_REGION(ptr, size);
  }
  ledger().erase(it);
  std::free(ptr);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void* host_alloc(size_t size, size_t align) { return allocate(size, align); }
__attribute__((visibility("default"))) void* host_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  void* p = allocate(new_size, align);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
  release(ptr, old_size, align);
  return p;
}
__attribute__((visibility("default"))) void host_dealloc(void* ptr, size_t size, size_t align) {
  release(ptr, size, align);
}
[[noreturn]] __attribute__((visibility("default"))) void host_alloc_error(size_t size, size_t align) {
  fail("host_alloc_error", std::to_string(size) + "/" + std::to_string(align));
}
}  // extern "C"

namespace {

struct Plugin {
  zor::abi::EntryPointFn entry_point = nullptr;
  int64_t* fuel = nullptr;
};
Plugin g_plugin;

// Standard error of the call goes to this memory file, so that the panic
// report can be checked and the fuzzer's own output stays readable.
int g_stderr_copy = -1;
int g_capture = -1;

std::string display(const zor::abi::ErrorObject* e) {
  const zor::abi::DynError view = e->ops->as_error(e);
  if (view.table == nullptr || view.table->display == nullptr) fail("as_error gave no display operation");
  std::string out;
  view.table->display(
      view.payload, [](void* ctx, const char* b, size_t n) { static_cast<std::string*>(ctx)->append(b, n); }, &out);
  return out;
}

void begin_capture() {
  if (ftruncate(g_capture, 0) != 0 || lseek(g_capture, 0, SEEK_SET) != 0) fail("cannot reset the capture file");
  std::fflush(stderr);
  dup2(g_capture, STDERR_FILENO);
}

std::string end_capture() {
  std::fflush(stderr);
  dup2(g_stderr_copy, STDERR_FILENO);
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(g_capture, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// A shared block as the host builds it: the counts, then an object of
// zero bytes (no context, null handle), which the plug-in may destroy.
template <class T>
gantry::Shared<T>* make_block(uint64_t strong) {
  auto* block = static_cast<gantry::Shared<T>*>(std::malloc(sizeof(gantry::Shared<T>)));
  std::memset(static_cast<void*>(block), 0, sizeof(gantry::Shared<T>));
  ::new (&block->strong) std::atomic<uint64_t>(strong);
  ::new (&block->weak) std::atomic<uint64_t>(1);
  return block;
}

// The plug-in frees a block whose last reference it drops through its
// operator delete, that is host_dealloc: register the host's block there.
template <class T>
gantry::Shared<T>* make_registered_block(uint64_t strong) {
  gantry::Shared<T>* block = make_block<T>(strong);
  ledger()[block] = Block{sizeof(gantry::Shared<T>), alignof(gantry::Shared<T>)};
  return block;
}

template <class T>
void check_reference_dropped(gantry::Shared<T>* block, uint64_t strong_before, int frees, const char* what) {
  if (strong_before == 1) {
    if (frees != 1) fail(what, "the last reference was dropped but the block was not freed exactly once");
    return;
  }
  if (frees != 0) fail(what, "block freed while the host still holds a reference");
  const uint64_t strong = block->strong.load();
  const uint64_t weak = block->weak.load();
  if (strong != strong_before - 1 || weak != 1) {
    fail(what, "expected one counted reference fewer, got strong " + std::to_string(strong) + " (was " +
                   std::to_string(strong_before) + "), weak " + std::to_string(weak));
  }
  ledger().erase(block);
  std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  void* handle = dlopen(ZOR_FUZZ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail("cannot load the plug-in", dlerror());
  g_plugin.entry_point = reinterpret_cast<zor::abi::EntryPointFn>(dlsym(handle, "entry_point"));
  g_plugin.fuel = static_cast<int64_t*>(dlsym(handle, "__fuel_remaining"));
  if (g_plugin.entry_point == nullptr || g_plugin.fuel == nullptr) fail("the plug-in lacks entry_point or its fuel");
  g_stderr_copy = dup(STDERR_FILENO);
  g_capture = memfd_create("hyperparameters-fuzzer-stderr", MFD_CLOEXEC);
  if (g_stderr_copy < 0 || g_capture < 0) fail("cannot set up the capture of standard error");
  // Sanitizer reports go to the real standard error even mid-call.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_stderr_copy)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Vary what does not change the text from input to input, but
  // reproducibly: slack after the text, and whether the plug-in holds the
  // last reference to the module and the stream.
  unsigned mix = 0;
  for (size_t i = 0; i < size; ++i) mix = mix * 31 + data[i];
  const uint64_t capacity = size == 0 ? 0 : size + (mix & 7);
  const uint64_t module_strong = 1 + ((mix >> 3) & 1);
  const uint64_t stream_strong = 1 + ((mix >> 4) & 1);

  zor::abi::HyperparameterText text{capacity, reinterpret_cast<uint8_t*>(uintptr_t{1}), size};
  g_text = nullptr;
  g_text_releases = 0;
  if (capacity != 0) {
    text.data = static_cast<uint8_t*>(host_alloc(capacity, 1));
    std::memcpy(text.data, data, size);
    ASAN_POISON_MEMORY_REGION(text.data + size, capacity - size);
    g_text = text.data;
  }
  auto* module = make_registered_block<gantry::CudaModule>(module_strong);
  auto* stream = make_registered_block<gantry::CudaStream>(stream_strong);
  g_module_block = module;
  g_stream_block = stream;
  g_module_frees = g_stream_frees = 0;

  alignas(8) static unsigned char challenge[sizeof(zor::abi::Challenge)] = {};
  alignas(8) static unsigned char prop[64] = {};
  static int save_object = 0;
  static const zor::abi::SaveSolutionOps save_ops{nullptr, 0, 1, nullptr};

  *g_plugin.fuel = int64_t{1} << 40;
  zor::abi::HyperparameterText handed = text;
  begin_capture();
  zor::abi::ErrorObject* result =
      g_plugin.entry_point(reinterpret_cast<const zor::abi::Challenge*>(challenge), &save_object, &save_ops,
                           &handed, module, stream, prop);
  const std::string report = end_capture();

  if (capacity == 0) {
    if (g_text_releases != 0) fail("a text of capacity 0 was released");
  } else if (g_text_releases != 1) {
    fail("the text block was not released exactly once", std::to_string(g_text_releases) + " releases");
  } else if (g_text_release.size != capacity || g_text_release.align != 1) {
    fail("the text block was released with the wrong size or alignment");
  }
  check_reference_dropped(module, module_strong, g_module_frees, "module");
  check_reference_dropped(stream, stream_strong, g_stream_frees, "stream");
  g_module_block = g_stream_block = nullptr;

  if (result == nullptr) fail("entry_point returned success; the retired algorithm refuses every challenge");
  const std::string message = display(result);
  const auto expected = zor::parse_hyperparameters(
      std::string_view(reinterpret_cast<const char*>(size == 0 ? nullptr : data), size));
  if (expected.ok()) {
    if (message != kRetired) fail("a text the reader accepts did not reach the algorithm", message);
    if (!report.empty()) fail("standard error written on the way to the algorithm", report);
  } else {
    if (message != kPanicked) fail("a text the reader rejects did not end in the panic error", message);
    if (report.find(kPanicLocation) == std::string::npos) fail("the panic report lacks its location", report);
    const std::string debug = zor::debug_form(expected.error());
    if (report.find(debug) == std::string::npos) fail("the panic report lacks the parse error", debug + " in " + report);
  }
  result->ops->release(result);
  if (!ledger().empty()) {
    fail("blocks left after the error object was released",
         std::to_string(ledger().size()) + " blocks, the first of " + std::to_string(ledger().begin()->second.size) +
             " bytes");
  }
  return 0;
}
