// Registers the metering passes with the new pass manager: counting at the
// start of the simplification pipeline (before inlining and loop
// transforms, so charges do not depend on the optimisation level) and
// commits at the very end (after inlining, so inlined exits do not commit
// inside their callers' loops). Both also run at -O0. When optimising, each
// function keeps the pending counters in registers once its callees are
// inlined, and the signature recurrence of counted loops is folded before
// vectorisation. For opt, the passes are available as zor-metering-count
// (zor-metering-count-optimised: as an optimising build runs it, inlining
// small functions' own recursion), zor-metering-promote,
// zor-metering-fold-loops, zor-metering-commit,
// zor-metering-signature-table and zor-metering-counter-base.
#include "llvm/ADT/Any.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/PassInstrumentation.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Transforms/Utils/LCSSA.h"
#include "llvm/Transforms/Utils/LoopSimplify.h"
#include "metering/pass/counter_base.h"
#include "metering/pass/counter_promotion.h"
#include "metering/pass/escape_routes.h"
#include "metering/pass/loop_signature_fold.h"
#include "metering/pass/metering_pass.h"
#include "metering/pass/signature_table.h"

using namespace llvm;

namespace {

bool parsePipelineElement(StringRef name, ModulePassManager& passes,
                          ArrayRef<PassBuilder::PipelineElement>) {
  if (name == "zor-metering-count") {
    passes.addPass(zor::metering::MeteringCountPass());
    return true;
  }
  if (name == "zor-metering-count-optimised") {
    passes.addPass(zor::metering::MeteringCountPass(/*inline_recursion=*/true));
    return true;
  }
  if (name == "zor-metering-fold-loops") {
    FunctionPassManager function_passes;
    function_passes.addPass(LoopSimplifyPass());
    function_passes.addPass(LCSSAPass());
    function_passes.addPass(zor::metering::LoopSignatureFoldPass());
    passes.addPass(createModuleToFunctionPassAdaptor(std::move(function_passes)));
    return true;
  }
  if (name == "zor-metering-promote") {
    passes.addPass(createModuleToFunctionPassAdaptor(zor::metering::CounterPromotionPass()));
    return true;
  }
  if (name == "zor-metering-commit") {
    passes.addPass(zor::metering::MeteringCommitPass());
    return true;
  }
  if (name == "zor-metering-counter-base") {
    passes.addPass(createModuleToFunctionPassAdaptor(zor::metering::CounterBasePass()));
    return true;
  }
  if (name == "zor-metering-signature-table") {
    passes.addPass(zor::metering::SignatureTablePass());
    return true;
  }
  return false;
}

// -O3 alone runs call-site splitting before the count, which duplicates
// blocks and would make charges depend on the optimisation level; it is
// skipped for functions that are not yet metered (it still runs later in
// the pipeline, on metered code, where it cannot change the charges).
void keepEarlyPipelineLevelIndependent(PassBuilder& builder) {
  PassInstrumentationCallbacks* callbacks = builder.getPassInstrumentationCallbacks();
  if (callbacks == nullptr) return;
  callbacks->registerShouldRunOptionalPassCallback([](StringRef pass, Any unit) {
    if (pass != "CallSiteSplittingPass" || !any_isa<const Function*>(unit)) return true;
    const Function* function = any_cast<const Function*>(unit);
    return function->hasFnAttribute(zor::metering::kMeteredAttribute);
  });
}

void registerCallbacks(PassBuilder& builder) {
  builder.registerPipelineParsingCallback(parsePipelineElement);
  keepEarlyPipelineLevelIndependent(builder);
  // Refusals and the rewrite of bulk work come first: the count then
  // charges the metered routines' calls like any other call.
  zor::metering::registerEscapeRoutes(builder);
  builder.registerPipelineEarlySimplificationEPCallback(
      [](ModulePassManager& passes, OptimizationLevel level) {
        passes.addPass(zor::metering::MeteringCountPass(level != OptimizationLevel::O0));
      });
  // At the end of each function's simplification, after its callees were
  // inlined into it and before it is inlined into its callers.
  builder.registerScalarOptimizerLateEPCallback(
      [](FunctionPassManager& passes, OptimizationLevel) {
        passes.addPass(zor::metering::CounterPromotionPass());
      });
  // Before the vectoriser and the unroller, which then see loop bodies
  // without the signature recurrence. The fold needs loops in simplified and
  // LCSSA form, which the loop passes that follow would establish anyway.
  builder.registerVectorizerStartEPCallback([](FunctionPassManager& passes, OptimizationLevel) {
    passes.addPass(LoopSimplifyPass());
    passes.addPass(LCSSAPass());
    passes.addPass(zor::metering::LoopSignatureFoldPass());
  });
  // Last of all, once every constant is where the commits and the
  // optimiser left it.
  builder.registerOptimizerLastEPCallback([](ModulePassManager& passes, OptimizationLevel) {
    passes.addPass(zor::metering::MeteringCommitPass());
    passes.addPass(zor::metering::SignatureTablePass());
    passes.addPass(createModuleToFunctionPassAdaptor(zor::metering::CounterBasePass()));
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "zor-metering", "1", registerCallbacks};
}
