/*
 * Redirects a metered function's loads and stores of the pending pair to one base address made at
 * its entry. `run` first turns away functions that do not qualify, then has pairAccesses list the
 * accesses, and changes the function only if the list is long enough. The list is complete before
 * anything is inserted, so the rewriting cannot disturb the walk over the instructions. Only
 * pointer operands are replaced; other uses of the pair keep its global address.
 */
#include "metering/pass/statistics.h"  // first: before every other LLVM header
#include "metering/pass/counter_base.h"

#include <vector>

#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "metering/pass/metering_pass.h"

using namespace llvm;

#define DEBUG_TYPE "zor-metering-counter-base"

STATISTIC(NumFunctionsWithBase, "Functions reaching the pending counters through one register");

namespace zor::metering {
namespace {

cl::opt<bool> counter_base(
    "zor-metering-counter-base", cl::init(true), cl::Hidden,
    cl::desc("Compute the pending counters' thread-local address once per metered function"));

cl::opt<unsigned> min_accesses(
    "zor-metering-counter-base-accesses", cl::init(6), cl::Hidden,
    cl::desc("Accesses of the pending counters a function needs for the address to be kept in "
             "a register"));

// One access of the pair: the instruction and which of its two counters.
struct PairAccess {
  Instruction* instruction;
  unsigned pointer_operand;
  int64_t offset;
};

// Looks only at the address operand, so a store that writes the pair's address as its value does
// not count as an access.
std::vector<PairAccess> pairAccesses(Function& function, const GlobalVariable& pair) {
  const DataLayout& layout = function.getParent()->getDataLayout();
  std::vector<PairAccess> accesses;
  for (Instruction& instruction : instructions(function)) {
    unsigned operand = 0;
    if (isa<LoadInst>(instruction)) {
      operand = LoadInst::getPointerOperandIndex();
    } else if (isa<StoreInst>(instruction)) {
      operand = StoreInst::getPointerOperandIndex();
    } else {
      continue;
    }
    int64_t offset = 0;
    // Sees through casts and constant offsets to the underlying global; an address with a variable
    // index does not resolve to the pair and is left alone.
    const Value* base =
        GetPointerBaseWithConstantOffset(instruction.getOperand(operand), offset, layout);
    if (base == &pair && (offset == 0 || offset == 8)) {
      accesses.push_back({&instruction, operand, offset});
    }
  }
  return accesses;
}

}  // namespace

PreservedAnalyses CounterBasePass::run(Function& function, FunctionAnalysisManager&) {
  if (!counter_base || function.isDeclaration() ||
      !function.hasFnAttribute(kMeteredAttribute)) {
    return PreservedAnalyses::all();
  }
  GlobalVariable* pair = function.getParent()->getNamedGlobal(kPendingPair);
  if (pair == nullptr || !pair->isThreadLocal()) return PreservedAnalyses::all();
  // A leaf or self-recursive function's frames are short and many: the
  // address computation at each entry would cost more time than the
  // shorter accesses save.
  if (callsOnlyItself(function)) return PreservedAnalyses::all();
  std::vector<PairAccess> accesses = pairAccesses(function, *pair);
  if (accesses.size() < min_accesses) return PreservedAnalyses::all();

  // The entry block dominates every other block, so a base made here is available at each access.
  IRBuilder<> builder(&*function.getEntryBlock().getFirstInsertionPt());
  Type* pointer = pair->getType();
  // "=r,0": the output is the input, in a register; the statement is empty.
  InlineAsm* pass_through = InlineAsm::get(FunctionType::get(pointer, {pointer}, false), "",
                                           "=r,0", /*hasSideEffects=*/false);
  CallInst* base = builder.CreateCall(pass_through, {pair}, "zor.pending.base");
  // Without these two marks the call would have to be treated as one that may unwind or touch
  // memory.
  base->setDoesNotThrow();
  base->setDoesNotAccessMemory();
  for (const PairAccess& access : accesses) {
    builder.SetInsertPoint(access.instruction);
    // The index counts 8-byte counters: offset 0 gives element 0 and offset 8 gives element 1.
    Value* address = builder.CreateConstInBoundsGEP2_64(pair->getValueType(), base, 0,
                                                        access.offset / 8);
    Type* wanted = access.instruction->getOperand(access.pointer_operand)->getType();
    if (address->getType() != wanted) address = builder.CreatePointerCast(address, wanted);
    access.instruction->setOperand(access.pointer_operand, address);
  }
  ++NumFunctionsWithBase;
  return PreservedAnalyses::none();
}

}  // namespace zor::metering
