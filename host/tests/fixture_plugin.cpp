// A plug-in with fixed, inspectable behaviour, for testing the host without
// the real, metered plug-in. It exports the same eleven symbols. Its
// behaviour is chosen by a word in the hyperparameter text:
//   error    return an error object "fixture error"
//   save     hand save_solution one solution (all indexes 0, one per
//            query of the challenge), then succeed
//   save_short  the same with one index fewer than there are queries
//   save_twice  hand over all indexes 1, then all indexes 0
//   save_null   hand over a null pointer and return the error object
//               save_solution gives back
//   stop87   print the fuel-stop line and exit with status 87
//   late87   the same, but only in the second call of the process
//   exit82   exit with status 82 and no output
//   exit3    exit with status 3
//   abort    abort()
//   segv     die of SIGSEGV
//   throw    let an exception leave entry_point
//   hang     never return
//   hang2    never return from the second call of the process
//   chatty   write to standard output and standard error first (combines
//            with the other words)
//   bad_utf8_output  write kFixtureBadStdout and kFixtureBadStderr, which
//            are not UTF-8, first (combines)
//   bad_utf8_error   return an error object whose text is not UTF-8
//   fork_sleep  start a child that sleeps kFixtureForkSleepSeconds with the
//            standard output and error it inherits, print "forked PID",
//            then go on (combines: "fork_sleep hang")
//   flood    write kFixtureFloodBytes to standard output first (combines)
// anything else (or no text) succeeds. Every call takes kFixtureCallCost
// fuel first and stops with status 87 when the budget goes below zero.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/tests/fixture_plugin.h"
#include "plugin/include/zor/abi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace zor::abi;
using namespace zor::host::fixture;

EXPORT int64_t __fuel_remaining = 10000;
EXPORT uint64_t __runtime_signature = 0x0123456789ABCDEFull;
EXPORT int64_t __curr_memory_usage = 0;
EXPORT int64_t __max_memory_usage = 0;
EXPORT int64_t __total_memory_usage = 0;
EXPORT uint64_t __gantry_fuel_used = 0;
EXPORT uint64_t __gantry_runtime_signature = 0;
EXPORT uint64_t __gantry_host_memory_used = 0;
#ifndef FIXTURE_OMIT_LAST_COUNTER
EXPORT uint64_t __gantry_device_memory_used = 0;
#endif
EXPORT FixtureState fixture_state = {};

namespace {

template <class T>
std::atomic_ref<T> at(T& v) {
  return std::atomic_ref<T>(v);
}

void release_reference(std::atomic<uint64_t>& strong) {
  // The host keeps a reference of its own; taking the last one would mean
  // the host handed over a reference it did not have.
  if (strong.fetch_sub(1, std::memory_order_release) == 1) std::abort();
}

constexpr char kErrorText[] = "fixture error";

void write_all_of(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t got = ::write(fd, bytes, n);
    if (got <= 0) return;
    bytes += got;
    n -= static_cast<size_t>(got);
  }
}

void display_message(const void* payload, TextSink sink, void* context) {
  auto* m = static_cast<const StaticMessage*>(payload);
  sink(context, m->bytes, m->length);
}

constexpr ErrorFormatTable kFormatTable = {[](void*) {}, sizeof(StaticMessage), alignof(StaticMessage),
                                           display_message, display_message};

// Releasing costs fuel, as it does in metered code.
void release_error(ErrorObject* e) {
  if (at(__fuel_remaining).fetch_sub(kFixtureReleaseCost, std::memory_order_relaxed) < kFixtureReleaseCost) {
    std::printf("\nRuntime signature: %lu\n", at(__runtime_signature).load(std::memory_order_relaxed));
    std::exit(87);
  }
  at(fixture_state.errors_released).fetch_add(1, std::memory_order_relaxed);
  host_dealloc(e, sizeof(ErrorObject), alignof(ErrorObject));
}

DynError as_error(const ErrorObject* e) {
  return {const_cast<StaticMessage*>(&e->payload), &kFormatTable};
}

constexpr ErrorOps kErrorOps = {
    release_error, as_error, [](ErrorObject*) -> DynError { std::abort(); },
    [](ErrorObject*, TypeId128) -> void* { return nullptr; },
    [](ErrorObject*) { std::abort(); }};

// Concurrent calls take turns recording themselves as the last call.
std::mutex last_call_lock;

bool has_word(const char* text, const char* word) { return std::strstr(text, word) != nullptr; }

}  // namespace

EXPORT ErrorObject* entry_point(const Challenge* challenge, void* save_object, const SaveSolutionOps* save_ops,
                                HyperparameterText* hyperparameters, ModuleBlock* module, StreamBlock* stream,
                                const void* prop) {
  FixtureState& s = fixture_state;
  uint64_t call_number = at(s.calls).fetch_add(1, std::memory_order_relaxed) + 1;
  // The mode comes from this call's own text; the state only records the
  // last call's (concurrent calls overwrite each other there).
  char mode[sizeof s.text] = {};
  uint64_t length = 0;
  bool present = false;
  if (hyperparameters->capacity != kNoHyperparameters) {
    length = hyperparameters->length;
    size_t n = length < sizeof mode - 1 ? length : sizeof mode - 1;
    if (n > 0) std::memcpy(mode, hyperparameters->data, n);
    present = hyperparameters->data != nullptr;
    if (hyperparameters->capacity != 0) host_dealloc(hyperparameters->data, hyperparameters->capacity, 1);
  }
  std::unique_lock<std::mutex> last_call(last_call_lock);
  s.capacity = hyperparameters->capacity;
  s.length = length;
  s.data_present = present;
  std::memcpy(s.text, mode, sizeof mode);
  s.module_strong_on_entry = module->strong.load();
  s.stream_strong_on_entry = stream->strong.load();
  s.challenge = challenge;
  s.prop = prop;
  s.save_solution_present = save_object != nullptr && save_ops != nullptr;
  last_call.unlock();

  // Fuel first, like a metered commit: below zero stops the process.
  int64_t left = at(__fuel_remaining).fetch_sub(kFixtureCallCost, std::memory_order_relaxed) - kFixtureCallCost;
  if (left < 0) {
    std::printf("\nRuntime signature: %lu\n", at(__runtime_signature).load(std::memory_order_relaxed));
    std::exit(87);
  }
  at(__runtime_signature).fetch_xor(kFixtureCallSignature, std::memory_order_relaxed);
  int64_t before = at(__curr_memory_usage).fetch_add(kFixtureCallMemory, std::memory_order_relaxed);
  at(__total_memory_usage).fetch_add(kFixtureCallMemory, std::memory_order_relaxed);
  int64_t peak = at(__max_memory_usage).load(std::memory_order_relaxed);
  while (before > peak && !at(__max_memory_usage).compare_exchange_weak(peak, before, std::memory_order_relaxed)) {
  }
  at(__gantry_fuel_used).fetch_add(kFixtureGpuFuel, std::memory_order_relaxed);
  at(__gantry_runtime_signature).fetch_xor(kFixtureGpuSignature, std::memory_order_relaxed);
#ifndef FIXTURE_OMIT_LAST_COUNTER
  at(__gantry_device_memory_used).fetch_add(kFixtureDeviceMemory, std::memory_order_relaxed);
#endif

  release_reference(stream->strong);
  release_reference(module->strong);

  if (has_word(mode, "chatty")) {
    std::printf("fixture says hello\nsecond line\n");
    std::fprintf(stderr, "fixture complains\n");
  }
  if (has_word(mode, "bad_utf8_output")) {
    std::fflush(stdout);
    write_all_of(STDOUT_FILENO, kFixtureBadStdout, sizeof kFixtureBadStdout - 1);
    write_all_of(STDERR_FILENO, kFixtureBadStderr, sizeof kFixtureBadStderr - 1);
  }
  if (has_word(mode, "flood")) {
    std::fflush(stdout);
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    for (uint64_t left = kFixtureFloodBytes; left > 0;) {
      const size_t n = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
      write_all_of(STDOUT_FILENO, block, n);
      left -= n;
    }
  }
  if (has_word(mode, "fork_sleep")) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      sleep(kFixtureForkSleepSeconds);
      _exit(0);
    }
    std::printf("forked %d\n", static_cast<int>(child));
    std::fflush(stdout);
  }
  if (has_word(mode, "stop87") || (has_word(mode, "late87") && call_number == 2)) {
    std::printf("\nRuntime signature: %lu\n", at(__runtime_signature).load(std::memory_order_relaxed));
    std::exit(87);
  }
  if (has_word(mode, "exit82")) std::exit(82);
  if (has_word(mode, "exit3")) std::exit(3);
  if (has_word(mode, "abort")) std::abort();
  if (has_word(mode, "segv")) std::raise(SIGSEGV);
  if (has_word(mode, "throw")) throw 17;
  while (has_word(mode, "hang") && (!has_word(mode, "hang2") || call_number == 2)) pause();
  if (has_word(mode, "save_null")) {
    // The host refuses it with an error object of its own making, which
    // this call hands back as its result.
    ErrorObject* e = save_ops->call(save_object, nullptr);
    if (e == nullptr) std::abort();
    return e;
  }
  if (has_word(mode, "save")) {
    const uint64_t queries = challenge->query_count;
    auto save = [&](uint64_t count, uint64_t index) {
      // The host copies the solution: it is gone when this returns.
      zor::vector_search::Solution solution{std::vector<uint64_t>(count, index)};
      if (save_ops->call(save_object, &solution) != nullptr) std::abort();
    };
    if (has_word(mode, "save_twice")) save(queries, 1);
    save(has_word(mode, "save_short") && queries > 0 ? queries - 1 : queries, 0);
  }
  const bool bad_error = has_word(mode, "bad_utf8_error");
  if (bad_error || has_word(mode, "error")) {
    auto* e = static_cast<ErrorObject*>(host_alloc(sizeof(ErrorObject), alignof(ErrorObject)));
    if (e == nullptr) host_alloc_error(sizeof(ErrorObject), alignof(ErrorObject));
    std::memset(e, 0, sizeof *e);
    e->ops = &kErrorOps;
    e->payload = bad_error ? StaticMessage{kFixtureBadErrorText, sizeof kFixtureBadErrorText - 1}
                           : StaticMessage{kErrorText, sizeof kErrorText - 1};
    return e;
  }
  return nullptr;
}

EXPORT void help() {
  const char* which = std::getenv("ZOR_FIXTURE_HELP");
  if (which != nullptr && std::strcmp(which, "bad_utf8") == 0) {
    std::fputs(kFixtureBadStdout, stdout);
    return;
  }
  std::fputs(kFixtureHelpText, stdout);
}
