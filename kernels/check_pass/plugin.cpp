// Registers the access-check pass with the new pass manager at the start
// of the pipeline (before inlining; also at -O0). For opt it is available
// as zor-access-check.
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "kernels/check_pass/access_check_pass.h"

using namespace llvm;

namespace {

void registerCallbacks(PassBuilder& builder) {
  builder.registerPipelineParsingCallback(
      [](StringRef name, ModulePassManager& passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name != "zor-access-check") return false;
        passes.addPass(zor::checking::AccessCheckPass());
        return true;
      });
  builder.registerPipelineStartEPCallback([](ModulePassManager& passes, OptimizationLevel) {
    passes.addPass(zor::checking::AccessCheckPass());
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "zor-access-check", "1", registerCallbacks};
}
