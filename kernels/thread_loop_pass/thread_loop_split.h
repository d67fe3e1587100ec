// The thread-loop split pass: lets the block runner's loop over a row of
// threads vectorise when the kernel body is guarded by `if (i < n)`.
//
// The block runner (kernels/zor_kernel.h) runs each row of a block in two
// loops, `for (x = 0; x < split; ++x)` and `for (; x < bx; ++x)`, where
// `split` is the result of a marker, an asm statement with the text
// kThreadSplitMarker that returns its first operand, `bx`. After inlining, the
// kernel's guards are comparisons in the first loop of an affine function
// of the loop's counter, {start,+,1}, with a value that does not change in
// the loop. For each guard whose value stays the same over a leading run of
// the row (`i < n`, `i <= n` true until i reaches n; `i >= n`, `i > n`
// false until then; signed or unsigned), the pass computes the length of
// that run before the loops, makes `split` the shortest such length (at
// most bx), and replaces the guards in the first loop by their constant
// value. The first loop then has no conditional loads and stores and can be
// vectorised; the second runs the remaining threads with their guards. The
// runs are computed in twice the guard's width, so a row whose index wraps
// around gets a run that ends where the index wraps.
//
// The runner reads the block's fibers flag through a second marker
// (kFibersMarker, returning the flag). The device sets the flag only in
// calls, so in a first loop that calls nothing (intrinsics aside) the
// flag's uses become 0: the loop then has no exit but its latch.
//
// A marker whose loop has no such guard becomes `bx` (the first loop runs
// the whole row as written). Nothing else is changed, so every kernel
// computes exactly what it computed before.
#pragma once

#include "llvm/IR/PassManager.h"

namespace zor::kernels {

inline constexpr const char* kThreadSplitMarker = "/* zor thread split */";
inline constexpr const char* kFibersMarker = "/* zor block fibers */";
// An exported (weak) uint32_t of each module whose block runners the pass
// has seen: how many rows' loops it split in its translation unit.
inline constexpr const char* kSplitCounter = "zor_thread_loops_split";

class ThreadLoopSplitPass : public llvm::PassInfoMixin<ThreadLoopSplitPass> {
 public:
  llvm::PreservedAnalyses run(llvm::Function& function, llvm::FunctionAnalysisManager& analyses);
};

}  // namespace zor::kernels
