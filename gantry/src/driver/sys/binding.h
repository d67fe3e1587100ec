// One NVIDIA library's binding, written once for all six libraries: the
// table of its entry points, its loading, and its call-through wrappers.
//
// A library's sys/mod.h and sys/mod.cpp name their binding table (an
// X-macro .def file) and include the two halves of the expansion inside the
// library's sys namespace. In mod.h:
//
//   #define ZOR_BINDING_TABLE "gantry/src/curand/sys/curand.def"
//   #define ZOR_CURAND(ret, name, params, args) ZOR_BINDING_ENTRY(ret, name, params, args)
//   #include "gantry/src/driver/sys/binding_declarations.inc"
//   #undef ZOR_CURAND
//
// and in mod.cpp the same two definitions, plus the base names the loader
// tries (loader.h) and the call hook, before binding_definitions.inc:
//
//   #define ZOR_BINDING_BASE_NAMES "curand"
//   #define ZOR_BINDING_HOOK driver::sys::PassThrough
//
// The expansion declares, in the library's namespace:
//   struct Lib           the handle of the opened library and one function
//                        pointer per entry point, named exactly like
//                        NVIDIA's symbol (versioned names included)
//   from_library(handle) resolves every entry point into a Lib; a missing
//                        one panics "Expected symbol in library"
//   culib()              the process-wide table, loaded on first use and
//                        never released (a missing library panics)
//   is_loaded()          true once culib() has loaded the table
//   one wrapper per entry point, with NVIDIA's name and signature
// A wrapper runs its hook's before_call<Entry>(args...) first, where
// Entry::symbol() is the entry point's name as a constant expression; then
// it makes sure the table is loaded and calls the entry point with the
// arguments unchanged, returning its status unchanged. The hook runs before
// the library is loaded: a call whose library is missing has passed it.
// The macros are undefined again by the expansion.
//
// A library whose wrappers only call through defines ZOR_BINDING_PASS_THROUGH
// in both files instead of a hook: its wrappers are then inline in mod.h
// (culib()'s loaded case is inline for every library), so that a call
// costs no more than calling the table's pointer.
//
// Thread-safety: all of it is safe from any thread (loader.h).
#pragma once

#include "gantry/src/loader/loader.h"

namespace gantry::driver::sys {

// The hook of a library whose wrappers only call through.
struct PassThrough {
  template <class Entry, class... A>
  [[gnu::always_inline]] static void before_call(const A&...) noexcept {}
};

}  // namespace gantry::driver::sys
