#include "simdevice/cublas/src/blas_threads.h"

#include <cblas.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace simcublas {
namespace {

constexpr long kMaxThreads = 64;

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

long device_worker_count() {
  if (const char* text = std::getenv("ZOR_SIMDEVICE_THREADS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end == '\0' && n > 0) return n < kMaxThreads ? n : kMaxThreads;
  }
  const long n = static_cast<long>(std::thread::hardware_concurrency());
  return n < 1 ? 1 : (n < kMaxThreads ? n : kMaxThreads);
}

}  // namespace

void configure_blas_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // OpenBLAS's own threads are not instrumented: ThreadSanitizer would not
    // see them wait for the stream's work before them. On the calling
    // worker alone it sees every hand-over.
    openblas_set_num_threads(1);
    return;
#endif
#endif
    if (set_in_environment("OPENBLAS_NUM_THREADS") || set_in_environment("GOTO_NUM_THREADS") ||
        set_in_environment("OMP_NUM_THREADS")) {
      return;
    }
    openblas_set_num_threads(static_cast<int>(device_worker_count()));
  });
}

}  // namespace simcublas
