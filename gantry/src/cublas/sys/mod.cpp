#include "gantry/src/cublas/sys/mod.h"

#include <tuple>

#include "gantry/src/driver/sys/loader.h"
#include "gantry/src/lib/rtsig_fuel.h"

namespace gantry::cublas::sys {
namespace {

driver::sys::LibSlot<Lib> g_slot;

Lib load() { return from_library(driver::sys::open_library({"cublas"})); }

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

}  // namespace

Lib from_library(void* handle) {
  Lib lib;
  lib.handle = handle;
#define ZOR_CUBLAS(ret, name, params, args) \
  lib.name = reinterpret_cast<decltype(lib.name)>(driver::sys::resolve_symbol(handle, #name));
#include "gantry/src/cublas/sys/expand.def"
  return lib;
}

const Lib& culib() { return g_slot.get(load); }

bool is_loaded() { return g_slot.loaded(); }

#define ZOR_CUBLAS(ret, name, params, args)                                                   \
  ret name params {                                                                           \
    constexpr uint64_t kSignature = gantry::detail::signature_of(#name);                      \
    constexpr bool kIsSgemm = same_name(#name, "cublasSgemm_v2");                             \
    gantry::detail::charge_gpu_call(charge_of<kIsSgemm> args, kSignature);                    \
    return culib().name args;                                                                 \
  }
#include "gantry/src/cublas/sys/expand.def"

}  // namespace gantry::cublas::sys
