// The recording and the controls every recording stand-in shares
// (recording_stub.h).
#include "gantry/tests/stubs/recording_stub.h"

#include <mutex>
#include <vector>

#define ZOR_STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace gantry::testing::stub {
namespace {

struct Call {
  const char* name;  // an entry's name, which lives as long as the library
  std::vector<uint64_t> words;
};

std::mutex g_mu;
std::vector<Call> g_log;

}  // namespace

Entry* find(const char* name) {
  for (Entry& e : entries()) {
    if (std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

void log_call(const char* name, const uint64_t* words, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.push_back({name, std::vector<uint64_t>(words, words + count)});
}

}  // namespace gantry::testing::stub

namespace stub = gantry::testing::stub;

// Calls of `name` since the last reset; -1 for a name the table lacks.
ZOR_STUB_EXPORT int zor_stub_calls(const char* name) {
  stub::Entry* e = stub::find(name);
  return e ? e->calls.load() : -1;
}
// Argument `i` of the last call of `name` (0 if out of range).
ZOR_STUB_EXPORT uint64_t zor_stub_last_arg(const char* name, int i) {
  stub::Entry* e = stub::find(name);
  return e && i >= 0 && i < stub::kMaxArgs ? __atomic_load_n(&e->last[i], __ATOMIC_RELAXED) : 0;
}
// The status `name` returns from now on.
ZOR_STUB_EXPORT void zor_stub_set_status(const char* name, int status) {
  if (stub::Entry* e = stub::find(name)) e->status.store(status);
}
// Counts and statuses back to 0, the log emptied, the stand-in's own
// settings put back.
ZOR_STUB_EXPORT void zor_stub_reset() {
  for (stub::Entry& e : stub::entries()) {
    e.calls.store(0);
    e.status.store(0);
  }
  {
    std::lock_guard<std::mutex> lock(stub::g_mu);
    stub::g_log.clear();
  }
  stub::reset_library();
}
// The log: its length, the name of call `i`, and its argument `j` (0 if out
// of range).
ZOR_STUB_EXPORT int zor_stub_log_size() {
  std::lock_guard<std::mutex> lock(stub::g_mu);
  return static_cast<int>(stub::g_log.size());
}
ZOR_STUB_EXPORT const char* zor_stub_log_name(int i) {
  std::lock_guard<std::mutex> lock(stub::g_mu);
  return i >= 0 && i < static_cast<int>(stub::g_log.size()) ? stub::g_log[i].name : "";
}
ZOR_STUB_EXPORT uint64_t zor_stub_log_arg(int i, int j) {
  std::lock_guard<std::mutex> lock(stub::g_mu);
  if (i < 0 || i >= static_cast<int>(stub::g_log.size())) return 0;
  const std::vector<uint64_t>& words = stub::g_log[i].words;
  return j >= 0 && j < static_cast<int>(words.size()) ? words[j] : 0;
}
