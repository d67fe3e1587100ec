// The metering passes: LLVM new-pass-manager module passes that make every
// function of a module metered.
//
// MeteringCountPass (runs early, before inlining, so that charges and
// constants depend only on the source and not on the optimisation level):
//   - gives every basic block a charge and a signature constant and adds
//     both to the thread's pending counters at the block's entry;
//   - charges the arms of a branch (short call-free blocks whose one
//     predecessor branches, ending in a jump to their join, where every way
//     out of the branch leads) together with their join, as a constant
//     chosen by the arm that ran: a select on the branch's condition, with
//     the update made before the branch, or a phi at the join; so short
//     diamonds and triangles still become branch-free code, as they would
//     unmetered (zor-metering-select-charges);
//   - wraps every allocator call site with the memory-counter updates;
//   - gives every metered function an inline hint, so that the inliner,
//     which counts the metering's instructions too, inlines about as much
//     as it would unmetered (zor-metering-inline-hint);
//   - gives linkonce definitions a distinct name, so that the linker never
//     merges a metered copy of an inline function with an unmetered one;
//   - marks the function as metered (the "zor-metered" attribute);
//   - when optimising, inlines the counted body of a small self-recursive
//     function without a loop at its calls of itself, once or twice over,
//     so that most of its frames have no exit, and no commit, of their own
//     (zor-metering-inline-recursion).
// CounterPromotionPass (counter_promotion.h) then keeps the pending
// counters in registers across each function once its callees are inlined.
// MeteringCommitPass (runs last, after inlining, so commits are not
// duplicated into loops): commits before every normal exit of a metered
// function, and before a tail call whose result it returns, so the call
// stays a tail call. In functions that call nothing but themselves (leaves
// and self-recursive functions) the commit is inline
// (zor-metering-inline-commits): the exit's pending values, just computed
// with the exiting block's own charge, go straight to the atomic
// subtraction and exclusive-or, with no call and no reload. Elsewhere an
// exit calls __commit_tls, which is smaller code. After it, two rewrites
// only shorten the code: SignatureTablePass (signature_table.h) loads the
// signature constants from a read-only table, and CounterBasePass
// (counter_base.h) reaches the pending counters through one register.
//
// Every rewrite leaves fuel and signature exactly as the block-by-block
// update gives them: charges move only within call-free code, never across
// a point where a commit could happen, and every exit that remains once
// calls are inlined commits (an inlined call, by clang's inliner or by the
// recursion inlining, has no exit of its own, and its charges are committed
// by the caller's next commit, as an inlined call's always are).
//
// The cost that remains at an exit that charged after its last call (any
// small recursive function whose return block follows its calls) is the
// commit itself: two relaxed atomic read-modify-write operations (lock xadd
// and lock xor on x86-64, 2.3-2.5 ns each measured here), the fuel test and
// two thread-local stores, about 20 instructions in all. A naive recursive
// fib spent 4.9 ns per call metered against 0.8 ns unmetered, nearly all of
// it in those two operations; its return block, charged after the
// recursive calls, also keeps clang from turning the second call into a
// loop, which would merge exits that must each commit. Inlining its own
// recursion twice leaves one frame, and one commit, for every three calls
// of the source (about 2 ns per call).
//
// Both passes are required (they also run at -O0) and idempotent: a
// function already marked metered is not counted again, and the commit pass
// touches only marked functions. They report problems through the
// LLVMContext's diagnostics and never abort.
#pragma once

#include <cstdint>

#include "llvm/IR/PassManager.h"

namespace llvm {
class Function;
class Instruction;
class IntrinsicInst;
}  // namespace llvm

namespace zor::metering {

struct MeteringCountPass : llvm::PassInfoMixin<MeteringCountPass> {
  // inline_recursion: when optimising, small self-recursive functions get
  // one level of their own recursion inlined once counted (see
  // inlineOwnRecursion in the source), so that half their frames have no
  // exit of their own to commit.
  explicit MeteringCountPass(bool inline_recursion = false)
      : inline_recursion(inline_recursion) {}
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
  bool inline_recursion;
};

struct MeteringCommitPass : llvm::PassInfoMixin<MeteringCommitPass> {
  llvm::PreservedAnalyses run(llvm::Module& module, llvm::ModuleAnalysisManager& analyses);
  static bool isRequired() { return true; }
};

// Whether other code may commit or read the thread's pending counters at
// `instruction`, so that every charge made before it must be stored there:
// a return or resume (a commit follows, here or in an unwinding caller),
// and a call of anything but an intrinsic that runs no other code.
bool observesPendingCounters(const llvm::Instruction& instruction);

// Whether an intrinsic may run other code or leave the function
// (coroutine suspension, statepoints, patchpoints, setjmp/longjmp).
bool intrinsicMayRunCode(const llvm::IntrinsicInst& intrinsic);

// Whether `function` calls nothing but itself and intrinsics (a leaf or a
// self-recursive function; an inline commit's call of __check_fuel, which
// ends the run, does not count): its frames are short and many, so that work
// done once per frame (an inline commit, an address kept in a register)
// weighs on them as it would not elsewhere.
bool callsOnlyItself(const llvm::Function& function);

// Marks a load, store or atomic operation of the metering itself (pending
// counters, memory counters, budget, signature, array size headers) with
// "nosanitize" metadata, so that sanitizer builds of metered code leave the
// meters' own accesses uninstrumented.
void markMeteringAccess(llvm::Instruction& instruction);

// Name of the function attribute that marks a function as metered.
inline constexpr const char* kMeteredAttribute = "zor-metered";
// Suffix of the distinct names of metered linkonce definitions.
inline constexpr const char* kMeteredSuffix = ".zor.metered";
// The thread's two pending counters side by side (fuel, then signature),
// defined by the runtime at the addresses of __thread_local_fuel_used and
// __thread_local_runtime_signature; metered code reaches both through one
// thread-local offset.
inline constexpr const char* kPendingPair = "__zor_pending_counters";
// The plug-in's allocator keeps the size of every array block (what
// operator new[] was asked for) as a 64-bit word this many bytes before the
// pointer it returned; an unsized operator delete[] is accounted by it.
inline constexpr int64_t kArraySizeHeader = 8;

}  // namespace zor::metering
