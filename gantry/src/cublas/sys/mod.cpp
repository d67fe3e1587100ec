#include "gantry/src/cublas/sys/mod.h"

#include <tuple>

#include "gantry/src/driver/sys/binding.h"
#include "gantry/src/lib/rtsig_fuel.h"

namespace gantry::cublas::sys {
namespace {

// The fuel charge of one call. cublasSgemm_v2 charges m*n*k*5 (its
// arguments 3, 4 and 5), computed in wrapping 64-bit arithmetic from the
// sign-extended dimensions; every other entry point charges 5.
template <bool kIsSgemm, class... A>
inline uint64_t charge_of(const A&... a) {
  if constexpr (kIsSgemm) {
    auto t = std::tie(a...);
    const uint64_t m = static_cast<uint64_t>(static_cast<int64_t>(std::get<3>(t)));
    const uint64_t n = static_cast<uint64_t>(static_cast<int64_t>(std::get<4>(t)));
    const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(std::get<5>(t)));
    return m * n * k * 5u;
  } else {
    return 5;
  }
}

constexpr bool same_name(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == '\0') return true;
  }
  return false;
}

// The call hook of every cuBLAS wrapper: the charge and the entry point's
// signature constant (both fixed when the library is built) go into the GPU
// counters before anything else happens.
struct ChargeGpuCall {
  template <class Entry, class... A>
  [[gnu::always_inline]] static void before_call(const A&... a) {
    constexpr uint64_t kSignature = gantry::detail::signature_of(Entry::symbol());
    constexpr bool kIsSgemm = same_name(Entry::symbol(), "cublasSgemm_v2");
    gantry::detail::charge_gpu_call(charge_of<kIsSgemm>(a...), kSignature);
  }
};

}  // namespace

#define ZOR_BINDING_TABLE "gantry/src/cublas/sys/expand.def"
#define ZOR_BINDING_BASE_NAMES "cublas"
#define ZOR_BINDING_HOOK ChargeGpuCall
#define ZOR_CUBLAS(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
#include "gantry/src/driver/sys/binding_definitions.inc"
#undef ZOR_CUBLAS

}  // namespace gantry::cublas::sys
