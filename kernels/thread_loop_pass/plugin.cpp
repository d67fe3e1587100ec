// Registers the thread-loop split pass with the new pass manager before the
// loop vectoriser (after inlining, at -O1 and above), followed by trivial
// loop unswitching: a check in the first loop that no longer sits behind a
// guard (the block runner's test whether the block turned into fibers,
// which does not change in a body that calls nothing) is then moved out of
// the loop, which leaves the loop a single exit. For opt it is available as
// zor-thread-loop-split.
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Transforms/Scalar/SimpleLoopUnswitch.h"
#include "kernels/thread_loop_pass/thread_loop_split.h"

using namespace llvm;

namespace {

void addSplit(FunctionPassManager& passes) {
  passes.addPass(zor::kernels::ThreadLoopSplitPass());
  passes.addPass(createFunctionToLoopPassAdaptor(SimpleLoopUnswitchPass(/*NonTrivial=*/false),
                                                 /*UseMemorySSA=*/true));
}

void registerCallbacks(PassBuilder& builder) {
  builder.registerPipelineParsingCallback(
      [](StringRef name, FunctionPassManager& passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name != "zor-thread-loop-split") return false;
        addSplit(passes);
        return true;
      });
  builder.registerVectorizerStartEPCallback(
      [](FunctionPassManager& passes, OptimizationLevel) { addSplit(passes); });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "zor-thread-loop-split", "1", registerCallbacks};
}
