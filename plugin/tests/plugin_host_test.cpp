// Drives real plug-ins the way the host does: loads them with dlopen,
// provides the allocator entry points, hands over hyperparameter text and
// shared module/stream blocks, and checks what comes back, what was
// released and what was written to standard output and error.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/include/zor/abi.h"
#include "plugin/src/error_object.h"

// ---- the host's allocator entry points, malloc-based, with a record of
// every call the plug-in makes.

namespace {
// One call of the allocator entry points, in the order they happened. A
// reallocation is logged as a release of the old block and an allocation.
struct AllocatorCall {
  bool alloc;
  void* ptr;
  size_t size;
  size_t align;
};
std::mutex g_mutex;
std::vector<AllocatorCall> g_log;

void* aligned_block(size_t size, size_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max(align, sizeof(void*)), size) != 0) return nullptr;
  return p;
}
void log_call(bool alloc, void* ptr, size_t size, size_t align) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.push_back({alloc, ptr, size, align});
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void* host_alloc(size_t size, size_t align) {
  void* p = aligned_block(size, align);
  if (p != nullptr) log_call(true, p, size, align);
  return p;
}
__attribute__((visibility("default"))) void* host_realloc(void* ptr, size_t old_size, size_t align,
                                                          size_t new_size) {
  void* p = aligned_block(new_size, align);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, std::min(old_size, new_size));
  log_call(false, ptr, old_size, align);
  std::free(ptr);
  log_call(true, p, new_size, align);
  return p;
}
__attribute__((visibility("default"))) void host_dealloc(void* ptr, size_t size, size_t align) {
  log_call(false, ptr, size, align);
  std::free(ptr);
}
[[noreturn]] __attribute__((visibility("default"))) void host_alloc_error(size_t size, size_t align) {
  std::fprintf(stderr, "host_alloc_error(%zu, %zu)\n", size, align);
  std::abort();
}
}  // extern "C"

namespace {

using zor::abi::ErrorObject;

constexpr std::string_view kRetired = "This algorithm is no longer compatible.";
constexpr std::string_view kPanicked = "Panic occurred calling solve_challenge";
constexpr std::string_view kPanicLocation = "zor-binary/src/entry_point:45:102";

void clear_records() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.clear();
}

// The block now (or last) living at `ptr`: its allocation, and every
// release of it (addresses are reused once a block is freed).
struct BlockHistory {
  std::optional<AllocatorCall> allocation;
  std::vector<AllocatorCall> releases;
};
BlockHistory history_of(const void* ptr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  BlockHistory h;
  size_t from = 0;
  for (size_t i = g_log.size(); i-- > 0;) {
    if (g_log[i].alloc && g_log[i].ptr == ptr) {
      h.allocation = g_log[i];
      from = i + 1;
      break;
    }
  }
  for (size_t i = from; i < g_log.size(); ++i) {
    if (!g_log[i].alloc && g_log[i].ptr == ptr) h.releases.push_back(g_log[i]);
  }
  return h;
}
// Releases of `ptr` logged at or after `index`, before it was allocated again.
std::vector<AllocatorCall> releases_since(const void* ptr, size_t index) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<AllocatorCall> out;
  for (size_t i = index; i < g_log.size(); ++i) {
    if (g_log[i].ptr != ptr) continue;
    if (g_log[i].alloc) break;
    out.push_back(g_log[i]);
  }
  return out;
}
// Log index of the first release of `ptr` at or after `from`, or the log's
// size when there is none.
size_t first_release(size_t from, const void* ptr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = from; i < g_log.size(); ++i) {
    if (!g_log[i].alloc && g_log[i].ptr == ptr) return i;
  }
  return g_log.size();
}
// Log index of the latest allocation at `ptr` (the block living there now).
size_t last_allocation(const void* ptr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = g_log.size(); i-- > 0;) {
    if (g_log[i].alloc && g_log[i].ptr == ptr) return i;
  }
  return g_log.size();
}
size_t log_size() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_log.size();
}

// A loaded plug-in and its exported functions.
class Plugin {
 public:
  explicit Plugin(const char* path) : path_(path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    entry_point = reinterpret_cast<zor::abi::EntryPointFn>(dlsym(handle_, "entry_point"));
    help = reinterpret_cast<zor::abi::HelpFn>(dlsym(handle_, "help"));
  }
  ~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr && entry_point != nullptr && help != nullptr; }
  const std::string& error() const { return error_; }
  const char* path() const { return path_; }
  void* symbol(const char* name) const { return dlsym(handle_, name); }

  zor::abi::EntryPointFn entry_point = nullptr;
  zor::abi::HelpFn help = nullptr;

 private:
  const char* path_;
  void* handle_ = nullptr;
  std::string error_;
};

Plugin& sable_probe() {
  static Plugin plugin(ZOR_SABLE_PROBE_PATH);
  return plugin;
}
Plugin& recording_plugin() {
  static Plugin plugin(ZOR_RECORDING_PLUGIN_PATH);
  return plugin;
}

// A shared block as the host builds it: counts, then an object whose bytes
// are all zero (no context, null handle). The test frees it by hand without
// running the object's destructor, unless the plug-in released the last
// reference and freed it.
template <class T>
class HostBlock {
 public:
  explicit HostBlock(uint64_t strong) {
    block_ = static_cast<gantry::Shared<T>*>(aligned_block(sizeof(gantry::Shared<T>), alignof(gantry::Shared<T>)));
    std::memset(static_cast<void*>(block_), 0, sizeof(gantry::Shared<T>));
    ::new (&block_->strong) std::atomic<uint64_t>(strong);
    ::new (&block_->weak) std::atomic<uint64_t>(1);
  }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  ~HostBlock() {
    if (!freed_by_plugin_) std::free(block_);
  }
  gantry::Shared<T>* get() const { return block_; }
  uint64_t strong() const { return block_->strong.load(); }
  uint64_t weak() const { return block_->weak.load(); }
  void mark_freed_by_plugin() { freed_by_plugin_ = true; }

 private:
  gantry::Shared<T>* block_;
  bool freed_by_plugin_ = false;
};

// Redirects a file descriptor to a temporary file while alive.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  ~CapturedFd() { finish(); }
  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
      std::rewind(file_);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

std::string display(const ErrorObject* e) {
  const zor::abi::DynError view = e->ops->as_error(e);
  std::string out;
  view.table->display(
      view.payload, [](void* ctx, const char* b, size_t n) { static_cast<std::string*>(ctx)->append(b, n); }, &out);
  return out;
}

// The hyperparameter text as the host hands it over.
struct Text {
  std::optional<std::string> bytes;  // nullopt: no hyperparameters
  std::optional<uint64_t> capacity;  // default: length + 5, to tell capacity from length
};

struct Call {
  ErrorObject* result = nullptr;
  std::string stderr_text;
  zor::abi::HyperparameterText record{};
  size_t text_logged_at = 0;  // log index just after the text's allocation
};

alignas(8) unsigned char g_challenge[sizeof(zor::abi::Challenge)] = {};
alignas(8) unsigned char g_prop[64] = {};
int g_save_object = 0;
const zor::abi::SaveSolutionOps g_save_ops{nullptr, 0, 1, nullptr};

Call call_entry_point(Plugin& plugin, const Text& text, HostBlock<gantry::CudaModule>& module,
                      HostBlock<gantry::CudaStream>& stream) {
  Call call;
  if (!text.bytes) {
    call.record = {zor::abi::kNoHyperparameters, nullptr, 0};
  } else {
    const uint64_t capacity = text.capacity.value_or(text.bytes->size() + 5);
    uint8_t* data = reinterpret_cast<uint8_t*>(uintptr_t{1});  // no block for capacity 0
    if (capacity != 0) {
      data = static_cast<uint8_t*>(host_alloc(capacity, 1));
      call.text_logged_at = log_size();
      std::memcpy(data, text.bytes->data(), text.bytes->size());
    }
    call.record = {capacity, data, text.bytes->size()};
  }
  zor::abi::HyperparameterText handed = call.record;
  // A budget no call here comes near; the built-in one is small.
  *static_cast<int64_t*>(plugin.symbol("__fuel_remaining")) = int64_t{1} << 40;
  CapturedFd err(STDERR_FILENO);
  call.result = plugin.entry_point(reinterpret_cast<const zor::abi::Challenge*>(g_challenge), &g_save_object,
                                   &g_save_ops, &handed, module.get(), stream.get(), g_prop);
  call.stderr_text = err.finish();
  return call;
}

// Checks the text buffer was released exactly as the contract says.
void expect_text_released(const Call& call) {
  const zor::abi::HyperparameterText& record = call.record;
  if (record.capacity == zor::abi::kNoHyperparameters) return;
  const std::vector<AllocatorCall> released = releases_since(record.data, call.text_logged_at);
  if (record.capacity == 0) {
    EXPECT_TRUE(released.empty()) << "a text of capacity 0 holds no block and must not be released";
    return;
  }
  ASSERT_EQ(released.size(), 1u) << "the text buffer must be released exactly once";
  EXPECT_EQ(released[0].size, record.capacity) << "released with its capacity, not its length";
  EXPECT_EQ(released[0].align, 1u);
}

// Checks and frees an error result the way the host does.
void expect_error_and_release(ErrorObject* e, std::string_view message) {
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(display(e), message);
  const BlockHistory before = history_of(e);
  ASSERT_TRUE(before.allocation.has_value()) << "the record is allocated through host_alloc";
  EXPECT_TRUE(before.releases.empty());
  EXPECT_EQ(before.allocation->size, sizeof(ErrorObject));
  e->ops->release(e);
  const BlockHistory after = history_of(e);
  ASSERT_EQ(after.releases.size(), 1u) << "release frees the record once";
  EXPECT_EQ(after.releases[0].size, sizeof(ErrorObject));
  EXPECT_EQ(after.releases[0].align, before.allocation->align);
}

class PluginTest : public testing::Test {
 protected:
  void SetUp() override {
    for (Plugin* p : {&sable_probe(), &recording_plugin()}) {
      ASSERT_TRUE(p->loaded()) << "cannot load " << p->path() << ": " << p->error();
    }
    clear_records();
  }
};

// ---- the retired algorithm behind the boundary

struct BoundaryCase {
  const char* name;
  Text text;
  // For a text that is no JSON object: the debug form of its error.
  std::optional<std::string> parse_error;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

std::string nested(int arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; }

class SableProbeBoundary : public PluginTest, public testing::WithParamInterface<BoundaryCase> {};

TEST_P(SableProbeBoundary, ReturnsItsErrorAndReleasesWhatItOwns) {
  const BoundaryCase& c = GetParam();
  HostBlock<gantry::CudaModule> module(2);
  HostBlock<gantry::CudaStream> stream(2);
  const Call call = call_entry_point(sable_probe(), c.text, module, stream);
  SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(c.text.bytes));

  EXPECT_EQ(module.strong(), 1u);
  EXPECT_EQ(stream.strong(), 1u);
  EXPECT_EQ(module.weak(), 1u);
  EXPECT_EQ(stream.weak(), 1u);
  expect_text_released(call);
  if (c.parse_error) {
    expect_error_and_release(call.result, kPanicked);
    EXPECT_NE(call.stderr_text.find(kPanicLocation), std::string::npos) << call.stderr_text;
    EXPECT_NE(call.stderr_text.find("called unwrap on an error result: " + *c.parse_error), std::string::npos)
        << call.stderr_text;
  } else {
    if (call.record.capacity != zor::abi::kNoHyperparameters) {
      // The text goes back to the host before the algorithm runs, that is
      // before the algorithm allocates its error record.
      const size_t text_released = first_release(call.text_logged_at, call.record.data);
      const size_t record_allocated = last_allocation(call.result);
      EXPECT_LT(text_released, record_allocated);
    }
    expect_error_and_release(call.result, kRetired);
    EXPECT_EQ(call.stderr_text, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoint, SableProbeBoundary,
    testing::Values(
        BoundaryCase{"NoHyperparameters", Text{std::nullopt, std::nullopt}, std::nullopt},
        BoundaryCase{"EmptyObject", Text{"{}", std::nullopt}, std::nullopt},
        BoundaryCase{"TextUsingItsWholeCapacity", Text{"{\"k\":[1,2]}", 11}, std::nullopt},
        BoundaryCase{"WhitespaceAndTwoKeys", Text{" \t{\"b\":1,\"a\":2}\r\n", std::nullopt}, std::nullopt},
        BoundaryCase{"RepeatedKey", Text{"{\"a\":1,\"a\":2}", std::nullopt}, std::nullopt},
        BoundaryCase{"NestingAtTheLimit", Text{nested(126), std::nullopt}, std::nullopt},
        BoundaryCase{"EmptyTextOfCapacityZero", Text{"", 0},
                     "Error(\"EOF while parsing a value\", line: 1, column: 0)"},
        BoundaryCase{"EmptyTextWithABuffer", Text{"", 8},
                     "Error(\"EOF while parsing a value\", line: 1, column: 0)"},
        BoundaryCase{"WhitespaceOnly", Text{" \t ", std::nullopt},
                     "Error(\"EOF while parsing a value\", line: 1, column: 3)"},
        BoundaryCase{"Array", Text{"[1,2]", std::nullopt},
                     "Error(\"invalid type: sequence, expected a map\", line: 1, column: 1)"},
        BoundaryCase{"TrailingLetter", Text{"{} x", std::nullopt},
                     "Error(\"trailing characters\", line: 1, column: 4)"},
        BoundaryCase{"NestingOverTheLimit", Text{nested(127), std::nullopt},
                     "Error(\"recursion limit exceeded\", line: 1, column: 132)"},
        BoundaryCase{"InvalidUtf8", Text{"{\"a\":\"\xFF\"}", std::nullopt},
                     "Error(\"syntax error while parsing value - invalid string: ill-formed UTF-8 byte\", line: 1, "
                     "column: 7)"},
        BoundaryCase{"ErrorOnThirdLine", Text{"{\n  \"a\": 1,\n  \"b\": x\n}", std::nullopt},
                     "Error(\"syntax error while parsing value - invalid literal\", line: 3, column: 8)"}),
    [](const testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

TEST_F(PluginTest, LastReferencesAreReleasedStreamFirstThenModule) {
  HostBlock<gantry::CudaModule> module(1);
  HostBlock<gantry::CudaStream> stream(1);
  const Call call = call_entry_point(sable_probe(), Text{std::nullopt, std::nullopt}, module, stream);
  expect_error_and_release(call.result, kRetired);

  std::lock_guard<std::mutex> lock(g_mutex);
  auto position = [](const void* p) {
    return std::find_if(g_log.begin(), g_log.end(), [p](const AllocatorCall& c) { return !c.alloc && c.ptr == p; });
  };
  const auto stream_freed = position(stream.get());
  const auto module_freed = position(module.get());
  ASSERT_NE(stream_freed, g_log.end()) << "the stream block was not freed";
  ASSERT_NE(module_freed, g_log.end()) << "the module block was not freed";
  stream.mark_freed_by_plugin();
  module.mark_freed_by_plugin();
  EXPECT_LT(stream_freed, module_freed) << "the stream must go before the module";
  EXPECT_EQ(stream_freed->size, sizeof(gantry::Shared<gantry::CudaStream>));
  EXPECT_EQ(module_freed->size, sizeof(gantry::Shared<gantry::CudaModule>));
}

// ---- what the algorithm receives, seen through the recording plug-in

struct RecordingCase {
  const char* name;
  Text text;
  std::optional<std::string> record;  // nullopt: the algorithm must not run
  bool panics;                        // the result is the panic error, not success
};

void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.name; }

class RecordingBoundary : public PluginTest, public testing::WithParamInterface<RecordingCase> {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    std::string pattern = testing::TempDir() + "zor_record_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/record";
    setenv("ZOR_TEST_RECORD_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZOR_TEST_RECORD_FILE");
    std::remove(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  std::optional<std::string> read_record() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
  std::string path_;
};

TEST_P(RecordingBoundary, HandsOverTheMapAndTheResult) {
  const RecordingCase& c = GetParam();
  HostBlock<gantry::CudaModule> module(2);
  HostBlock<gantry::CudaStream> stream(2);
  const Call call = call_entry_point(recording_plugin(), c.text, module, stream);
  SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(c.text.bytes));

  EXPECT_EQ(read_record(), c.record);
  EXPECT_EQ(module.strong(), 1u);
  EXPECT_EQ(stream.strong(), 1u);
  expect_text_released(call);
  if (c.panics) {
    expect_error_and_release(call.result, kPanicked);
  } else {
    EXPECT_EQ(call.result, nullptr) << "a success result is returned unchanged";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EntryPoint, RecordingBoundary,
    testing::Values(
        RecordingCase{"NoHyperparametersMeansNoMap", Text{std::nullopt, std::nullopt}, "none", false},
        RecordingCase{"EmptyObjectIsAPresentEmptyMap", Text{"{}", std::nullopt}, "map\n", false},
        RecordingCase{"KeysInByteOrder", Text{" \t{\"b\":1,\"a\":2}\r\n", std::nullopt}, "map\na=2\nb=1\n", false},
        RecordingCase{"RepeatedKeyKeepsTheLast", Text{"{\"a\":1,\"a\":2}", std::nullopt}, "map\na=2\n", false},
        RecordingCase{"NestedValues", Text{"{\"x\":{\"k\":[null,1.5,\"s\"]}}", std::nullopt},
                      "map\nx={\"k\":[null,1.5,\"s\"]}\n", false},
        RecordingCase{"ParseErrorNeverRunsTheAlgorithm", Text{"{} x", std::nullopt}, std::nullopt, true},
        RecordingCase{"PanicInsideTheAlgorithm", Text{"{\"panic\":true}", std::nullopt}, "map\npanic=true\n",
                      true},
        RecordingCase{"OtherExceptionBecomesThePanicError", Text{"{\"throw\":true}", std::nullopt},
                      "map\nthrow=true\n", true}),
    [](const testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

TEST_F(PluginTest, PanicInsideTheAlgorithmIsReportedOnStandardError) {
  HostBlock<gantry::CudaModule> module(2);
  HostBlock<gantry::CudaStream> stream(2);
  const Call call = call_entry_point(recording_plugin(), Text{"{\"panic\":1}", std::nullopt}, module, stream);
  EXPECT_NE(call.stderr_text.find("panic requested by the hyperparameters"), std::string::npos) << call.stderr_text;
  expect_error_and_release(call.result, kPanicked);
}

// ---- the error object's other operations across the boundary

TEST_F(PluginTest, BoxedErrorIsAllocatedAndFreedByItsTableLayout) {
  HostBlock<gantry::CudaModule> module(2);
  HostBlock<gantry::CudaStream> stream(2);
  ErrorObject* e = call_entry_point(sable_probe(), Text{std::nullopt, std::nullopt}, module, stream).result;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ops->payload_by_type(e, zor::plugin::kStaticMessageTypeId), &e->payload);
  EXPECT_EQ(e->ops->payload_by_type(e, zor::abi::TypeId128{1, 2}), nullptr);

  const zor::abi::DynError boxed = e->ops->into_boxed_error(e);
  EXPECT_EQ(history_of(e).releases.size(), 1u) << "into_boxed_error frees the record";
  const BlockHistory payload = history_of(boxed.payload);
  ASSERT_TRUE(payload.allocation.has_value());
  EXPECT_TRUE(payload.releases.empty());
  EXPECT_EQ(payload.allocation->size, boxed.table->size);
  EXPECT_EQ(payload.allocation->align, boxed.table->align);
  std::string text;
  boxed.table->display(
      boxed.payload, [](void* ctx, const char* b, size_t n) { static_cast<std::string*>(ctx)->append(b, n); }, &text);
  EXPECT_EQ(text, kRetired);
  boxed.table->drop(boxed.payload);
  host_dealloc(boxed.payload, boxed.table->size, boxed.table->align);
}

// ---- metering of the boundary

struct Counters {
  int64_t fuel;
  uint64_t signature;
  int64_t current_memory;
};
Counters read_counters(Plugin& plugin) {
  return Counters{*static_cast<int64_t*>(plugin.symbol("__fuel_remaining")),
                  *static_cast<uint64_t*>(plugin.symbol("__runtime_signature")),
                  *static_cast<int64_t*>(plugin.symbol("__curr_memory_usage"))};
}

// The same call twice charges the same fuel and folds the same signature
// constants, on the success path and on the panic path (whose unwound
// frames are committed when entry_point returns).
TEST_F(PluginTest, EachCallIsChargedTheSameFuelAndSignature) {
  for (const char* text : {"{\"a\":[1,2]}", "{\"a\":[1,2]} x"}) {
    std::vector<std::pair<int64_t, uint64_t>> charges;  // fuel used, signature folded
    for (int round = 0; round < 2; ++round) {
      HostBlock<gantry::CudaModule> module(2);
      HostBlock<gantry::CudaStream> stream(2);
      const uint64_t signature_before = read_counters(sable_probe()).signature;
      const Call call = call_entry_point(sable_probe(), Text{text, std::nullopt}, module, stream);
      const Counters after = read_counters(sable_probe());
      // call_entry_point set the budget to 2^40 just before the call.
      charges.emplace_back((int64_t{1} << 40) - after.fuel, signature_before ^ after.signature);
      call.result->ops->release(call.result);
    }
    EXPECT_GT(charges[0].first, 0) << text;
    EXPECT_NE(charges[0].second, 0u) << text;
    EXPECT_EQ(charges[0], charges[1]) << text;
  }
}

// Releasing the hyperparameter text is a release by metered code: the
// current figure drops by its capacity. Everything else the call allocates
// is released again once the host has released the error.
TEST_F(PluginTest, TextReleaseLowersTheCurrentMemoryFigure) {
  HostBlock<gantry::CudaModule> module(2);
  HostBlock<gantry::CudaStream> stream(2);
  const int64_t before = read_counters(sable_probe()).current_memory;
  const Call call = call_entry_point(sable_probe(), Text{"{}", 9}, module, stream);
  call.result->ops->release(call.result);
  EXPECT_EQ(read_counters(sable_probe()).current_memory - before, -9);
}

// ---- help

TEST_F(PluginTest, HelpWritesExactlyItsText) {
  CapturedFd out(STDOUT_FILENO);
  sable_probe().help();
  EXPECT_EQ(out.finish(), "No help information available.\n");
}

TEST_F(PluginTest, HelpAbortsWhenStandardOutputFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to make writes fail";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        sable_probe().help();
        std::exit(0);
      },
      testing::KilledBySignal(SIGABRT), "failed printing to stdout");
}

// ---- exported symbols

TEST(PluginExports, ExactlyTheEntryPointsAndTheNineCounters) {
  const std::string nm = ZOR_LLVM_NM;
  if (nm.empty() || access(nm.c_str(), X_OK) != 0) GTEST_SKIP() << "llvm-nm not found; cannot read the symbol table";
  std::set<std::string> expected = {"entry_point", "help"};
  for (const char* name : zor::abi::kCounterNames) expected.insert(name);

  for (const char* path : {ZOR_SABLE_PROBE_PATH, ZOR_RECORDING_PLUGIN_PATH}) {
    const std::string command = nm + " -D --defined-only --format=posix '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::set<std::string> defined;
    std::map<std::string, char> kinds;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream fields(line);
      std::string name;
      char kind = 0;
      fields >> name >> kind;
      // Versioned names read "name@@VERSION"; the version script adds none.
      defined.insert(name);
      kinds[name] = kind;
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(defined, expected) << path;
    // The plug-in's operator new and delete are its own (on the host's
    // allocator), never bound to the C++ runtime's.
    const std::string undefined_command = nm + " -D --undefined-only --format=posix '" + path + "'";
    pipe = popen(undefined_command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << undefined_command;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      const std::string_view name(line);
      EXPECT_FALSE(name.starts_with("_Znw") || name.starts_with("_Zna") || name.starts_with("_Zdl") ||
                   name.starts_with("_Zda"))
          << path << " imports " << name;
    }
    ASSERT_EQ(pclose(pipe), 0) << undefined_command;
    EXPECT_EQ(kinds["entry_point"], 'T') << path;
    EXPECT_EQ(kinds["help"], 'T') << path;
    for (const char* name : zor::abi::kCounterNames) {
      EXPECT_TRUE(kinds[name] == 'D' || kinds[name] == 'B') << path << ": " << name << " is not data";
    }
  }
}

// The host provides the C and C++ runtimes; the plug-in must load with
// nothing else on the system (other libraries are linked in statically).
TEST(PluginDependencies, OnlyTheCAndCxxRuntimes) {
  const std::string readelf = ZOR_LLVM_READELF;
  if (readelf.empty() || access(readelf.c_str(), X_OK) != 0) GTEST_SKIP() << "llvm-readelf not found";
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "libstdc++.so.6"};
  for (const char* path : {ZOR_SABLE_PROBE_PATH, ZOR_RECORDING_PLUGIN_PATH}) {
    const std::string command = readelf + " --needed-libs '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::set<std::string> needed;
    char line[1024];
    bool in_list = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string entry(line);
      if (entry.find("NeededLibraries") != std::string::npos) { in_list = true; continue; }
      const size_t first = entry.find_first_not_of(" \t[]\n");
      if (!in_list || first == std::string::npos) continue;
      const size_t last = entry.find_last_not_of(" \t[]\n");
      needed.insert(entry.substr(first, last - first + 1));
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_FALSE(needed.empty()) << path << ": no dependencies read from: " << command;
    for (const std::string& library : needed) EXPECT_TRUE(allowed.count(library)) << path << " needs " << library;
  }
}

TEST_F(PluginTest, CountersAreReachableByName) {
  for (const char* name : zor::abi::kCounterNames) {
    void* p = sable_probe().symbol(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(uint64_t), 0u) << name;
  }
}

}  // namespace
