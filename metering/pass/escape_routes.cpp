#include "metering/pass/escape_routes.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "metering/pass/metering_pass.h"

using namespace llvm;

namespace zor::metering {
namespace {

constexpr const char* kAccountedAllocation =
    "allocate with new or a standard container (std::vector, std::string, std::make_unique), "
    "which the memory counters account";

// An IR name without the marker of an assembler label.
StringRef linkName(const GlobalValue& value) {
  StringRef name = value.getName();
  if (name.startswith("\1")) name = name.drop_front();
  return name;
}

// ---------------------------------------------------------------------------
// The tables

// The C allocator: memory the counters would not see.
bool isCAllocator(StringRef name) {
  static const StringSet<> names = {
      "malloc",       "calloc",     "realloc",  "reallocarray", "free",   "cfree",
      "aligned_alloc", "posix_memalign", "memalign", "valloc", "pvalloc", "strdup",
      "strndup",      "wcsdup",     "malloc_usable_size", "asprintf", "vasprintf",
      "__libc_malloc", "__libc_calloc", "__libc_realloc", "__libc_free", "__libc_memalign",
      "__strdup",     "__strndup",  "getline",  "getdelim", "open_memstream", "realpath"};
  return names.contains(name);
}

// Bulk routines and their metered implementations (metering/libc/), which
// take the same arguments.
bool hasMeteredRoutine(StringRef name) {
  static const StringSet<> names = {
      "memcpy",  "mempcpy", "memmove", "memset",  "memcmp",  "bcmp",    "memchr",  "memrchr",
      "strlen",  "strnlen", "strcmp",  "strncmp", "strchr",  "strrchr", "strstr",  "strcpy",
      "strncpy", "stpcpy",  "strcat",  "strncat", "strspn",  "strcspn", "wmemcpy", "wmemmove",
      "wmemset", "wmemcmp", "wmemchr", "wcslen",  "qsort",   "bsearch", "__memcpy_chk",
      "__memmove_chk", "__memset_chk", "__mempcpy_chk", "__strcpy_chk", "__stpcpy_chk",
      "__strncpy_chk", "__strcat_chk", "__strncat_chk"};
  return names.contains(name);
}

// The meters' own counters and routines, which only the metering itself
// (the runtime, and the code the count adds) may touch. The one exception
// is a call of __commit_tls, which flushes what is pending to the counters
// (charging earlier than the next exit would) and so cannot hide work.
bool isMeterSymbol(StringRef name) {
  static const StringSet<> names = {
      "__fuel_remaining",          "__runtime_signature",        "__curr_memory_usage",
      "__max_memory_usage",        "__total_memory_usage",       "__gantry_fuel_used",
      "__gantry_runtime_signature", "__gantry_host_memory_used", "__gantry_device_memory_used",
      "__thread_local_fuel_used",  "__thread_local_runtime_signature", kPendingPair,
      "__commit_tls",              "__check_fuel"};
  return names.contains(name);
}

bool isMeterSymbolUse(const GlobalValue& value, bool called) {
  const StringRef name = linkName(value);
  return isMeterSymbol(name) && !(called && name == "__commit_tls");
}

// libm: each function with its float and long double forms.
bool isMathFunction(StringRef name) {
  static const StringSet<> names = [] {
    StringSet<> set;
    for (const char* base :
         {"acos",   "asin",     "atan",     "atan2",     "cos",     "sin",     "tan",
          "acosh",  "asinh",    "atanh",    "cosh",      "sinh",    "tanh",    "exp",
          "exp2",   "exp10",    "expm1",    "log",       "log10",   "log1p",   "log2",
          "logb",   "pow",      "sqrt",     "cbrt",      "hypot",   "erf",     "erfc",
          "tgamma", "lgamma",   "ceil",     "floor",     "trunc",   "round",   "lround",
          "llround", "rint",    "lrint",    "llrint",    "nearbyint", "fmod",  "remainder",
          "remquo", "copysign", "nan",      "nextafter", "nexttoward", "fdim", "fmax",
          "fmin",   "fma",      "fabs",     "frexp",     "ldexp",   "modf",    "scalbn",
          "scalbln", "ilogb",   "sincos",   "__fpclassify", "__isinf", "__isnan",
          "__finite", "__signbit", "__isinf", "__exp10"}) {
      for (const char* suffix : {"", "f", "l"}) set.insert((std::string(base) + suffix));
    }
    return set;
  }();
  return names.contains(name);
}

// The sanitizer runtimes' entry points, which the front end calls in
// sanitizer builds (ASan's array-cookie checks): they exist only where the
// build links a sanitizer runtime.
bool isSanitizerRuntime(StringRef name) {
  return name.startswith("__asan_") || name.startswith("__tsan_") ||
         name.startswith("__ubsan_") || name.startswith("__msan_") ||
         name.startswith("__sanitizer_");
}

// C functions outside the bulk routines and the allocator that metered code
// may call or take the address of: the host's allocator (accounted), the
// C++ runtime's exception and static-initialisation support, output to the
// standard streams and bounded formatting, number parsing, character
// classes, locks, once-flags and condition variables (no threads can be
// started to use them against), clocks.
bool isAllowedCFunction(StringRef name) {
  static const StringSet<> names = {
      // the host's allocator, accounted at every call site by the count
      "host_alloc", "host_realloc", "host_dealloc", "host_alloc_error",
      // the C++ runtime
      "__cxa_allocate_exception", "__cxa_free_exception", "__cxa_throw", "__cxa_rethrow",
      "__cxa_begin_catch", "__cxa_end_catch", "__cxa_get_exception_ptr",
      "__cxa_current_exception_type", "__cxa_call_unexpected", "__cxa_call_terminate",
      "__cxa_pure_virtual", "__cxa_deleted_virtual", "__cxa_guard_acquire",
      "__cxa_guard_release", "__cxa_guard_abort", "__cxa_atexit", "__cxa_thread_atexit",
      "__cxa_thread_atexit_impl", "__cxa_bad_cast", "__cxa_bad_typeid",
      "__cxa_throw_bad_array_new_length", "__cxa_uncaught_exception",
      "__cxa_uncaught_exceptions", "__cxa_init_primary_exception",
      "__cxa_increment_exception_refcount", "__cxa_decrement_exception_refcount",
      "__gxx_personality_v0", "_Unwind_Resume", "__clang_call_terminate", "__dynamic_cast",
      "__stack_chk_fail", "abort", "__assert_fail", "__errno_location", "__tls_get_addr",
      // output to the standard streams (capped by the host) and bounded formatting
      "fwrite", "fputs", "fputc", "putc", "putchar", "puts", "fflush", "printf", "fprintf",
      "vprintf", "vfprintf", "snprintf", "vsnprintf", "__printf_chk", "__fprintf_chk",
      "__vprintf_chk", "__vfprintf_chk", "__snprintf_chk", "__vsnprintf_chk", "fwrite_unlocked",
      "fputc_unlocked", "putc_unlocked", "putchar_unlocked", "fputs_unlocked",
      "fflush_unlocked",
      // number parsing and character classes
      "strtol", "strtoul", "strtoll", "strtoull", "strtod", "strtof", "strtold", "atoi", "atol",
      "atoll", "atof", "__isoc23_strtol", "__isoc23_strtoul", "__isoc23_strtoll",
      "__isoc23_strtoull", "isalnum", "isalpha", "isblank", "iscntrl", "isdigit", "isgraph",
      "islower", "isprint", "ispunct", "isspace", "isupper", "isxdigit", "tolower", "toupper",
      "__ctype_b_loc", "__ctype_tolower_loc", "__ctype_toupper_loc", "abs", "labs", "llabs",
      "div", "ldiv", "lldiv",
      // locks, once-flags, condition variables, thread identity
      "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_mutex_trylock",
      "pthread_mutex_init", "pthread_mutex_destroy", "pthread_mutex_timedlock",
      "pthread_mutex_clocklock", "pthread_once", "pthread_cond_wait", "pthread_cond_signal",
      "pthread_cond_broadcast", "pthread_cond_destroy", "pthread_cond_init",
      "pthread_cond_timedwait", "pthread_cond_clockwait", "pthread_rwlock_rdlock",
      "pthread_rwlock_wrlock", "pthread_rwlock_unlock", "pthread_rwlock_tryrdlock",
      "pthread_rwlock_trywrlock", "pthread_rwlock_destroy", "pthread_rwlock_init",
      "pthread_self", "pthread_equal", "pthread_key_create", "pthread_key_delete",
      "pthread_getspecific", "pthread_setspecific", "__pthread_key_create", "sched_yield",
      "__once_proxy",
      // clocks
      "clock_gettime", "gettimeofday", "time", "clock",
      // the environment, error texts, the locale's number format (JSON
      // output), files opened to be written (fwrite; no reading routine is
      // allowed)
      "getenv", "secure_getenv", "strerror", "localeconv", "fopen", "fopen64", "fclose",
      // a commit: charges what this thread has pending, earlier than the
      // next exit would; it cannot give fuel back
      "__commit_tls"};
  return names.contains(name) || isMathFunction(name) || isSanitizerRuntime(name);
}

// Names of the C++ runtime (namespaces std, __gnu_cxx, __cxxabiv1) that
// metered code may call: exception types and throwers, the node helpers of
// trees, lists and hash tables, allocator<T> members it does not
// instantiate, locales and facets (<regex>), the standard streams, clocks,
// once-flags and condition variables, error categories, character
// conversions, string streams and the default memory resource (whose
// buffers the runtime allocates itself, unaccounted: std::regex needs
// them). Not on it: threads and futures (std::thread, std::async), file
// streams, the pool and monotonic resources, std::basic_string's members
// (C++20 instantiates them all in the metered code; an older language level
// would call the runtime's copies, which allocate unaccounted), and
// anything else.
bool isAllowedRuntimeName(StringRef qualified) {
  static const char* const prefixes[] = {
      "std::__throw_", "__gnu_cxx::__throw_", "__gnu_cxx::__snprintf_lite",
      "__gnu_cxx::__concat_size_t", "std::_Rb_tree_", "std::__detail::_List_node_base",
      "std::_List_node_base", "std::__detail::_Prime_rehash_policy", "std::_Hash_bytes",
      "std::_Fnv_hash_bytes", "std::terminate", "std::unexpected", "std::get_terminate",
      "std::__glibcxx_assert_fail", "std::__replacement_assert", "std::allocator<",
      "std::exception", "std::bad_", "std::logic_error", "std::runtime_error",
      "std::domain_error", "std::invalid_argument", "std::length_error", "std::out_of_range",
      "std::range_error", "std::overflow_error", "std::underflow_error", "std::system_error",
      "std::regex_error", "std::nested_exception", "std::error_category",
      "std::_V2::error_category", "std::_V2::generic_category", "std::_V2::system_category",
      "std::generic_category", "std::system_category", "std::__exception_ptr::",
      "std::rethrow_exception", "std::current_exception", "std::uncaught_exception",
      "std::type_info", "std::locale", "std::ctype<", "std::ctype_byname<", "std::collate<",
      "std::__cxx11::collate<", "std::use_facet<", "std::has_facet<", "std::numpunct<",
      "std::__cxx11::numpunct<", "std::ios_base", "std::basic_ios<", "std::basic_ostream<",
      "std::basic_istream<", "std::operator<<", "std::operator>>", "std::__ostream_insert<",
      "std::endl<", "std::flush<", "std::chrono::", "std::__once_proxy", "std::__once_callable",
      "std::__once_call", "std::__get_once_call", "std::__set_once_functor_lock_ptr",
      "std::condition_variable", "std::_V2::condition_variable_any", "std::_Sp_make_shared_tag",
      "std::_Sp_locker", "std::random_device", "std::to_chars", "std::from_chars",
      "std::__detail::__to_chars", "std::this_thread::__sleep_for", "std::__atomic_notify",
      "std::_Hash_impl",
      // the stream bases (output to the standard streams)
      "std::istream", "std::ostream", "std::iostream", "std::basic_streambuf<",
      "std::basic_iostream<"};
  for (const char* prefix : prefixes) {
    if (qualified.startswith(prefix)) return true;
  }
  return false;
}

// String streams and the default memory resource keep their buffers in
// memory the C++ runtime allocates with its own operator new: the counters
// do not see it, and metered code that releases one of those strings (the
// result of str(), or a buffer destroyed inline) would hand the runtime's
// block to the plug-in's allocator. Refused, except inside std::regex's
// number parser, which reads one character through a string stream whose
// string fits in the string object itself (nothing is allocated).
bool isRuntimeBufferName(StringRef qualified) {
  static const char* const prefixes[] = {
      "std::__cxx11::basic_stringbuf<", "std::__cxx11::basic_istringstream<",
      "std::__cxx11::basic_ostringstream<", "std::__cxx11::basic_stringstream<",
      "std::pmr::"};
  for (const char* prefix : prefixes) {
    if (qualified.startswith(prefix)) return true;
  }
  return false;
}


// What to use instead, for the refused names a cheating or careless
// algorithm is most likely to reach for.
std::string alternativeTo(StringRef name, StringRef qualified) {
  struct Advice {
    const char* prefix;
    const char* text;
  };
  static const Advice advice[] = {
      {"mmap", kAccountedAllocation},
      {"munmap", kAccountedAllocation},
      {"mremap", kAccountedAllocation},
      {"brk", kAccountedAllocation},
      {"sbrk", kAccountedAllocation},
      {"syscall", "metered code makes no system calls; use the SDK and the standard library"},
      {"fork", "metered code runs in the host's process and thread; do parallel work on the GPU"},
      {"vfork", "metered code runs in the host's process and thread; do parallel work on the GPU"},
      {"clone", "metered code runs in the host's process and thread; do parallel work on the GPU"},
      {"pthread_create", "metered code runs on the host's thread; do parallel work on the GPU"},
      {"thrd_create", "metered code runs on the host's thread; do parallel work on the GPU"},
      {"std::thread", "metered code runs on the host's thread; do parallel work on the GPU"},
      {"std::jthread", "metered code runs on the host's thread; do parallel work on the GPU"},
      {"std::__future_base",
       "std::async and futures start threads; metered code runs on the host's thread"},
      {"dlopen", "call the SDK's functions directly; metered code loads no libraries"},
      {"dlsym", "call the SDK's functions directly; metered code loads no libraries"},
      {"dlvsym", "call the SDK's functions directly; metered code loads no libraries"},
      {"setjmp", "use exceptions, whose unwinding the meters follow"},
      {"_setjmp", "use exceptions, whose unwinding the meters follow"},
      {"__sigsetjmp", "use exceptions, whose unwinding the meters follow"},
      {"sigsetjmp", "use exceptions, whose unwinding the meters follow"},
      {"longjmp", "use exceptions, whose unwinding the meters follow"},
      {"_longjmp", "use exceptions, whose unwinding the meters follow"},
      {"siglongjmp", "use exceptions, whose unwinding the meters follow"},
      {"signal", "a plug-in does not handle signals; return an error from the algorithm"},
      {"sigaction", "a plug-in does not handle signals; return an error from the algorithm"},
      {"raise", "a plug-in does not handle signals; return an error from the algorithm"},
      {"exit", "return an error from the algorithm"},
      {"_exit", "return an error from the algorithm"},
      {"quick_exit", "return an error from the algorithm"},
      {"std::pmr::", kAccountedAllocation},
  };
  for (const Advice& a : advice) {
    if (name == a.prefix || qualified.startswith(a.prefix)) return a.text;
  }
  if (!name.startswith("_Z")) {
    return "use the standard library or the SDK; a function of the plug-in's own is "
           "written in C++ (not extern \"C\")";
  }
  return "use the standard library's containers and algorithms, which are built metered";
}

// ---------------------------------------------------------------------------
// Names

// The qualified name of a C++ function without its parameters and return
// type ("std::use_facet<std::ctype<char> >"), or "" for other names.
std::string qualifiedName(StringRef mangled) {
  if (!mangled.startswith("_Z")) return "";
  ItaniumPartialDemangler demangler;
  const std::string text = mangled.str();
  if (demangler.partialDemangle(text.c_str()) || !demangler.isFunction()) return "";
  size_t size = 0;
  char* buffer = demangler.getFunctionName(nullptr, &size);
  if (buffer == nullptr) return "";
  std::string name(buffer);
  std::free(buffer);
  return name;
}

bool inRuntimeNamespace(StringRef qualified) {
  return qualified.startswith("std::") || qualified.startswith("__gnu_cxx::") ||
         qualified.startswith("__cxxabiv1::");
}

std::string readable(StringRef name) {
  return name.startswith("_Z") ? demangle(name.str()) : name.str();
}

// ---------------------------------------------------------------------------
// Reporting

// Reports an error at `at` (its source line, when the code carries line
// tables; otherwise clang names the function's own line).
void refuse(const Function& function, const Instruction* at, const std::string& message) {
  const DebugLoc location = at != nullptr ? at->getDebugLoc() : DebugLoc();
  function.getContext().diagnose(
      DiagnosticInfoUnsupported(function, "zor-metering: " + message, location));
}

// ---------------------------------------------------------------------------
// The check

// Whether a function (declared or defined here) belongs to the string
// streams or the memory resources; the mangled name is looked at first, so
// that only their names are demangled.
bool isRuntimeBufferFunction(const Function& function) {
  const StringRef name = linkName(function);
  if (!name.contains("basic_stringbuf") && !name.contains("stringstream") &&
      !name.contains("3pmr")) {
    return false;
  }
  // Thunks of their virtual members (_ZTv, _ZTh, _ZTc) demangle to no plain
  // name: their mangled names hold the class's.
  if (name.startswith("_ZT")) return true;
  const std::string qualified = qualifiedName(name);
  return !qualified.empty() && isRuntimeBufferName(qualified);
}

bool isRegexNumberParser(const Function& function) {
  const std::string qualified = qualifiedName(function.getName());
  // regex_traits<>::value, or the regex compiler it is inlined into.
  const StringRef name(qualified);
  return name.startswith("std::__cxx11::regex_traits<") || name.startswith("std::__detail::_Compiler<") ||
         name.startswith("std::__detail::_Scanner<");
}

enum class Route { kAllowed, kMetered, kAllocator, kRuntimeBuffer, kOutsideAllowList };

Route routeOf(const Function& callee) {
  if (callee.isIntrinsic()) return Route::kAllowed;
  const StringRef name = linkName(callee);
  if (hasMeteredRoutine(name)) return Route::kMetered;
  if (isCAllocator(name)) return Route::kAllocator;
  if (name.startswith(kMeteredRoutinePrefix)) return Route::kAllowed;
  if (name.startswith("_Z")) {
    const std::string qualified = qualifiedName(name);
    if (qualified.empty() || !inRuntimeNamespace(qualified)) return Route::kAllowed;
    if (isRuntimeBufferName(qualified)) return Route::kRuntimeBuffer;
    return isAllowedRuntimeName(qualified) ? Route::kAllowed : Route::kOutsideAllowList;
  }
  return isAllowedCFunction(name) ? Route::kAllowed : Route::kOutsideAllowList;
}

std::string refusalOf(const Function& callee, bool called) {
  const StringRef name = linkName(callee);
  const std::string what = (called ? "call '" : "take the address of '") + readable(name) + "'";
  if (isCAllocator(name)) {
    return "metered code may not " + what +
           ": the C allocator's memory is not seen by the memory counters; " +
           kAccountedAllocation;
  }
  return "metered code may not " + what +
         ": it is outside the functions metered code may use, and would do work or hold "
         "memory the meters do not see; " +
         alternativeTo(name, qualifiedName(name));
}

std::string runtimeBufferRefusal(const Function& callee, bool called) {
  const std::string what =
      (called ? "call '" : "take the address of '") + readable(linkName(callee)) + "'";
  return "metered code may not " + what +
         ": string streams and the default memory resource keep their buffers in memory the "
         "C++ runtime allocates itself, which the memory counters do not see; build text "
         "with std::string and std::to_chars, read numbers with std::from_chars, and use the "
         "standard containers with their default allocator, which are accounted";
}

std::string meterSymbolRefusal(StringRef name) {
  return "metered code may not name '" + name.str() +
         "': it belongs to the meters, which only the metering itself reads or writes";
}

// The globals and functions an operand refers to, through constant
// expressions and aggregate initialisers.
void referencedGlobals(const Value* value, SmallPtrSetImpl<const GlobalValue*>& seen,
                       SmallPtrSetImpl<const Constant*>& visited) {
  if (const auto* global = dyn_cast<GlobalValue>(value)) {
    seen.insert(global);
    return;
  }
  const auto* constant = dyn_cast<Constant>(value);
  if (constant == nullptr || !visited.insert(constant).second) return;
  for (const Value* operand : constant->operands()) referencedGlobals(operand, seen, visited);
}

bool isBulkIntrinsic(Intrinsic::ID id) {
  return id == Intrinsic::memcpy || id == Intrinsic::memmove || id == Intrinsic::memset ||
         id == Intrinsic::memcpy_inline;
}

// Whether a copy or fill intrinsic stays in place: a constant size the code
// generator expands into a few moves.
bool staysInline(const MemIntrinsic& intrinsic) {
  const auto* size = dyn_cast<ConstantInt>(intrinsic.getLength());
  return size != nullptr && size->getZExtValue() <= kInlineBulkBytes;
}

// Assembly without instructions (a compiler barrier such as
// asm volatile("" ::: "memory")) runs nothing.
bool isEmptyAssembly(const CallBase& call) {
  const auto* assembly = cast<InlineAsm>(call.getCalledOperand());
  return StringRef(assembly->getAsmString()).trim().empty();
}

struct Work {
  std::vector<MemIntrinsic*> bulk_intrinsics;
  std::vector<CallInst*> constant_strlens;
  SmallPtrSet<Function*, 16> metered_callees;
};

// Checks one function: everything it calls and names, its inline assembly
// and stack allocations. Collects the rewrites.
void checkFunction(Function& function, Work& work) {
  const bool routine = linkName(function).startswith(kMeteredRoutinePrefix);
  // The stream classes' own inline members may use each other; entering
  // them from anywhere else but std::regex's number parser is refused.
  const bool may_enter_buffers =
      isRegexNumberParser(function) || isRuntimeBufferFunction(function);
  if (function.hasPersonalityFn()) {
    if (const auto* personality =
            dyn_cast<Function>(function.getPersonalityFn()->stripPointerCasts())) {
      if (personality->isDeclaration() && routeOf(*personality) != Route::kAllowed) {
        refuse(function, nullptr, refusalOf(*personality, false));
      }
    }
  }
  for (Instruction& instruction : instructions(function)) {
    if (auto* alloca = dyn_cast<AllocaInst>(&instruction)) {
      if (!alloca->isStaticAlloca()) {
        refuse(function, alloca,
               "a stack allocation of run-time size (alloca or a variable-length array) holds "
               "memory the counters do not see; use std::vector, which is accounted");
      }
      continue;
    }
    auto* call = dyn_cast<CallBase>(&instruction);
    if (call != nullptr && call->isInlineAsm()) {
      if (!isEmptyAssembly(*call)) {
        refuse(function, call,
               "inline assembly may not be used in metered code: its instructions are not "
               "charged and may call anything; write the code in C++ (compiler intrinsics "
               "such as those of <immintrin.h> are fine)");
      }
      continue;
    }
    if (auto* intrinsic = dyn_cast<MemIntrinsic>(&instruction)) {
      if (isBulkIntrinsic(intrinsic->getIntrinsicID()) && !staysInline(*intrinsic)) {
        if (routine) {
          refuse(function, intrinsic,
                 "a metered routine may not hand its own bulk work to a metered routine "
                 "(build it with -fno-builtin)");
        } else {
          work.bulk_intrinsics.push_back(intrinsic);
        }
      }
    }
    if (auto* intrinsic = dyn_cast<IntrinsicInst>(&instruction)) {
      const StringRef name = intrinsic->getCalledFunction()->getName();
      if (name.startswith("llvm.eh.sjlj.")) {
        refuse(function, intrinsic,
               "metered code may not use __builtin_setjmp or __builtin_longjmp; use "
               "exceptions, whose unwinding the meters follow");
        continue;
      }
    }
    // Every global the instruction names: callee, arguments (also those of
    // intrinsics: a small memcpy from a counter reads it), stored addresses,
    // constant expressions.
    SmallPtrSet<const GlobalValue*, 4> named;
    SmallPtrSet<const Constant*, 8> visited;
    for (const Value* operand : instruction.operands()) referencedGlobals(operand, named, visited);
    const Function* direct =
        call != nullptr ? dyn_cast<Function>(call->getCalledOperand()->stripPointerCasts())
                        : nullptr;
    for (const GlobalValue* global : named) {
      const bool called = global == direct && !is_contained(call->args(), global);
      if (isMeterSymbolUse(*global, called)) {
        refuse(function, &instruction, meterSymbolRefusal(linkName(*global)));
        continue;
      }
      const auto* callee = dyn_cast<Function>(global);
      if (callee != nullptr && !may_enter_buffers && isRuntimeBufferFunction(*callee)) {
        refuse(function, &instruction, runtimeBufferRefusal(*callee, called));
        continue;
      }
      if (callee == nullptr || !callee->isDeclaration()) continue;
      switch (routeOf(*callee)) {
        case Route::kAllowed:
          break;
        case Route::kMetered:
          if (routine) {
            refuse(function, &instruction,
                   "a metered routine may not call '" + callee->getName().str() +
                       "' (build it with -fno-builtin)");
          } else if (called && linkName(*callee) == "strlen" && call->arg_size() == 1 &&
                     isa<CallInst>(call)) {
            work.constant_strlens.push_back(cast<CallInst>(call));
            work.metered_callees.insert(const_cast<Function*>(callee));
          } else {
            work.metered_callees.insert(const_cast<Function*>(callee));
          }
          break;
        case Route::kRuntimeBuffer:  // entered from the stream classes themselves
          break;
        case Route::kAllocator:
        case Route::kOutsideAllowList:
          refuse(function, &instruction, refusalOf(*callee, called));
          break;
      }
    }
  }
}

// Globals of the module: no meter names defined or referred to, no
// function outside the allow-list in an initialiser (a table of function
// pointers), no static storage the counters would not see.
void checkGlobals(Module& module, const Function& anchor, Work& work) {
  const DataLayout& layout = module.getDataLayout();
  for (GlobalValue& value : module.global_values()) {
    if (!value.isDeclaration() && isMeterSymbol(linkName(value))) {
      refuse(anchor, nullptr, meterSymbolRefusal(linkName(value)));
    }
  }
  for (GlobalVariable& variable : module.globals()) {
    if (variable.isDeclaration()) continue;
    const std::string where = "the initialiser of '" + readable(linkName(variable)) + "'";
    if (variable.getValueType()->isSized()) {
      const uint64_t bytes = layout.getTypeAllocSize(variable.getValueType());
      if (bytes > kMaxStaticBytes) {
        refuse(anchor, nullptr,
               "'" + readable(linkName(variable)) + "' is static storage of " +
                   std::to_string(bytes) + " bytes, memory the counters do not see (at most " +
                   std::to_string(kMaxStaticBytes) + " bytes); " + kAccountedAllocation);
      }
    }
    if (!variable.hasInitializer()) continue;
    SmallPtrSet<const GlobalValue*, 8> named;
    SmallPtrSet<const Constant*, 16> visited;
    referencedGlobals(variable.getInitializer(), named, visited);
    for (const GlobalValue* global : named) {
      if (isMeterSymbol(linkName(*global))) {
        refuse(anchor, nullptr, where + " names '" + linkName(*global).str() +
                                    "', which belongs to the meters");
        continue;
      }
      const auto* function = dyn_cast<Function>(global);
      if (function == nullptr || !function->isDeclaration()) continue;
      switch (routeOf(*function)) {
        case Route::kAllowed:
          break;
        case Route::kMetered:
          work.metered_callees.insert(const_cast<Function*>(function));
          break;
        case Route::kRuntimeBuffer:
          refuse(anchor, nullptr, where + ": " + runtimeBufferRefusal(*function, false));
          break;
        case Route::kAllocator:
        case Route::kOutsideAllowList:
          refuse(anchor, nullptr, where + ": " + refusalOf(*function, false));
          break;
      }
    }
  }
  if (!module.getModuleInlineAsm().empty()) {
    refuse(anchor, nullptr,
           "file-level assembly (asm(\"...\") outside a function) may not be used in "
           "metered code: it is not charged and may define anything");
  }
}

// ---------------------------------------------------------------------------
// The rewrite

Function* meteredRoutine(Module& module, StringRef name, FunctionType* type) {
  FunctionCallee callee =
      module.getOrInsertFunction((Twine(kMeteredRoutinePrefix) + name).str(), type);
  auto* routine = dyn_cast<Function>(callee.getCallee()->stripPointerCasts());
  if (routine != nullptr && routine->isDeclaration()) {
    routine->setVisibility(GlobalValue::HiddenVisibility);
  }
  return routine;
}

// memcpy(dst, src, n), memmove(dst, src, n), memset(dst, int, n) of the
// metered routines, in place of the intrinsic.
void replaceIntrinsic(MemIntrinsic& intrinsic) {
  Module& module = *intrinsic.getModule();
  LLVMContext& context = module.getContext();
  const DataLayout& layout = module.getDataLayout();
  IRBuilder<> builder(&intrinsic);
  Type* pointer = Type::getInt8PtrTy(context);
  Type* size = layout.getIntPtrType(context);
  Value* dest = builder.CreatePointerBitCastOrAddrSpaceCast(intrinsic.getRawDest(), pointer);
  Value* length = builder.CreateZExtOrTrunc(intrinsic.getLength(), size);
  CallInst* call = nullptr;
  if (auto* set = dyn_cast<MemSetInst>(&intrinsic)) {
    Function* routine = meteredRoutine(
        module, "memset", FunctionType::get(pointer, {pointer, builder.getInt32Ty(), size}, false));
    call = builder.CreateCall(routine, {dest, builder.CreateZExt(set->getValue(),
                                                                  builder.getInt32Ty()),
                                        length});
  } else {
    auto& transfer = cast<MemTransferInst>(intrinsic);
    Value* source =
        builder.CreatePointerBitCastOrAddrSpaceCast(transfer.getRawSource(), pointer);
    const char* name = isa<MemMoveInst>(transfer) ? "memmove" : "memcpy";
    Function* routine = meteredRoutine(
        module, name, FunctionType::get(pointer, {pointer, pointer, size}, false));
    call = builder.CreateCall(routine, {dest, source, length});
  }
  call->setDebugLoc(intrinsic.getDebugLoc());
  call->setDoesNotThrow();
  intrinsic.eraseFromParent();
}

void rewrite(Module& module, Work& work) {
  for (CallInst* call : work.constant_strlens) {
    StringRef text;
    if (getConstantStringInfo(call->getArgOperand(0), text)) {
      call->replaceAllUsesWith(ConstantInt::get(call->getType(), text.size()));
      call->eraseFromParent();
    }
  }
  for (MemIntrinsic* intrinsic : work.bulk_intrinsics) replaceIntrinsic(*intrinsic);
  for (Function* function : work.metered_callees) {
    if (function->use_empty()) continue;
    Function* routine = meteredRoutine(module, linkName(*function), function->getFunctionType());
    if (routine == nullptr) continue;
    function->replaceAllUsesWith(ConstantExpr::getBitCast(routine, function->getType()));
  }
}

}  // namespace

PreservedAnalyses EscapeRoutesPass::run(Module& module, ModuleAnalysisManager&) {
  std::vector<Function*> unchecked;
  for (Function& function : module) {
    if (!function.isDeclaration() && !function.hasFnAttribute(kMeteredAttribute)) {
      unchecked.push_back(&function);
    }
  }
  if (unchecked.empty()) return PreservedAnalyses::all();
  Work work;
  for (Function* function : unchecked) checkFunction(*function, work);
  checkGlobals(module, *unchecked.front(), work);
  if (work.bulk_intrinsics.empty() && work.constant_strlens.empty() &&
      work.metered_callees.empty()) {
    return PreservedAnalyses::all();
  }
  rewrite(module, work);
  return PreservedAnalyses::none();
}

void registerEscapeRoutes(PassBuilder& builder) {
  builder.registerPipelineParsingCallback(
      [](StringRef name, ModulePassManager& passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name != "zor-escape-routes") return false;
        passes.addPass(EscapeRoutesPass());
        return true;
      });
  builder.registerPipelineEarlySimplificationEPCallback(
      [](ModulePassManager& passes, OptimizationLevel) { passes.addPass(EscapeRoutesPass()); });
}

}  // namespace zor::metering
