#include "metering/pass/statistics.h"  // first: before every other LLVM header
#include "metering/pass/signature_table.h"

#include <cstdint>
#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/MathExtras.h"
#include "metering/pass/metering_pass.h"

using namespace llvm;

#define DEBUG_TYPE "zor-metering-signature-table"

STATISTIC(NumConstantsTabled, "Signature constants in the module's table");
STATISTIC(NumConstantLoads, "Signature constants loaded from the table at their use");

namespace zor::metering {
namespace {

cl::opt<bool> signature_table(
    "zor-metering-signature-table", cl::init(true), cl::Hidden,
    cl::desc("Load the 64-bit signature constants of metered code from a read-only table "
             "instead of building them as immediates"));

constexpr const char* kSignaturePendingName = "__thread_local_runtime_signature";
constexpr const char* kRuntimeSignatureName = "__runtime_signature";
constexpr const char* kTableName = "zor.signature.constants";

// Whether `pointer` is the thread's pending signature: the pair's second
// half, or the counter by its own name.
bool isPendingSignature(const Value* pointer, const DataLayout& layout) {
  int64_t offset = 0;
  const Value* base = GetPointerBaseWithConstantOffset(pointer, offset, layout);
  const auto* variable = dyn_cast_or_null<GlobalVariable>(base);
  if (variable == nullptr) return false;
  if (variable->getName() == kPendingPair) return offset == 8;
  return variable->getName() == kSignaturePendingName && offset == 0;
}

// The values that become signatures: what is stored to the pending
// signature, and what the inline commits fold into the process' signature.
void signatureRoots(Function& function, std::vector<Value*>& roots) {
  const DataLayout& layout = function.getParent()->getDataLayout();
  for (Instruction& instruction : instructions(function)) {
    if (auto* store = dyn_cast<StoreInst>(&instruction)) {
      if (isPendingSignature(store->getPointerOperand(), layout)) {
        roots.push_back(store->getValueOperand());
      }
    } else if (auto* update = dyn_cast<AtomicRMWInst>(&instruction)) {
      const auto* target = dyn_cast<GlobalVariable>(update->getPointerOperand()->stripPointerCasts());
      if (update->getOperation() == AtomicRMWInst::Xor && target != nullptr &&
          target->getName() == kRuntimeSignatureName) {
        roots.push_back(update->getValOperand());
      }
    }
  }
}

// A constant worth a load: 64 bits that no sign-extended 32-bit immediate
// holds (smaller ones are as short inline on both targets).
bool worthTabling(const Value* value) {
  const auto* constant = dyn_cast<ConstantInt>(value);
  return constant != nullptr && constant->getBitWidth() == 64 &&
         !isInt<32>(constant->getSExtValue());
}

// One use of a constant to be loaded from the table.
struct ConstantUse {
  Instruction* user;
  unsigned operand;
};

// The uses of wide constants among the values that flow into `roots`,
// through xor, or, and, select (the chosen values) and phi.
std::vector<ConstantUse> constantUses(const std::vector<Value*>& roots) {
  std::vector<ConstantUse> uses;
  SmallPtrSet<Value*, 32> seen;
  std::vector<Value*> work(roots);
  while (!work.empty()) {
    Value* value = work.back();
    work.pop_back();
    auto* instruction = dyn_cast<Instruction>(value);
    if (instruction == nullptr || !seen.insert(instruction).second) continue;
    std::vector<unsigned> operands;
    if (auto* binary = dyn_cast<BinaryOperator>(instruction)) {
      const auto opcode = binary->getOpcode();
      if (opcode == Instruction::Xor || opcode == Instruction::Or || opcode == Instruction::And) {
        operands = {0, 1};
      }
    } else if (isa<SelectInst>(instruction)) {
      operands = {1, 2};
    } else if (auto* phi = dyn_cast<PHINode>(instruction)) {
      for (unsigned i = 0; i < phi->getNumIncomingValues(); ++i) operands.push_back(i);
    }
    for (unsigned operand : operands) {
      Value* input = instruction->getOperand(operand);
      if (worthTabling(input)) {
        uses.push_back({instruction, operand});
      } else {
        work.push_back(input);
      }
    }
  }
  return uses;
}

}  // namespace

PreservedAnalyses SignatureTablePass::run(Module& module, ModuleAnalysisManager&) {
  if (!signature_table || module.getNamedGlobal(kTableName) != nullptr) {
    return PreservedAnalyses::all();
  }
  std::vector<ConstantUse> uses;
  for (Function& function : module) {
    if (function.isDeclaration() || !function.hasFnAttribute(kMeteredAttribute)) continue;
    std::vector<Value*> roots;
    signatureRoots(function, roots);
    std::vector<ConstantUse> found = constantUses(roots);
    uses.insert(uses.end(), found.begin(), found.end());
  }
  if (uses.empty()) return PreservedAnalyses::all();

  // One entry per distinct value, in order of first use.
  LLVMContext& context = module.getContext();
  Type* i64 = Type::getInt64Ty(context);
  DenseMap<uint64_t, unsigned> index_of;
  std::vector<uint64_t> values;
  for (const ConstantUse& use : uses) {
    const uint64_t value = cast<ConstantInt>(use.user->getOperand(use.operand))->getZExtValue();
    if (index_of.try_emplace(value, values.size()).second) values.push_back(value);
  }
  ArrayType* table_type = ArrayType::get(i64, values.size());
  std::vector<Constant*> entries;
  for (uint64_t value : values) entries.push_back(ConstantInt::get(i64, value));
  auto* table = new GlobalVariable(module, table_type, /*isConstant=*/true,
                                   GlobalValue::PrivateLinkage,
                                   ConstantArray::get(table_type, entries), kTableName);
  table->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
  table->setAlignment(Align(8));
  // The optimiser may not read the initializer, so the loads stay loads.
  table->setExternallyInitialized(true);
  NumConstantsTabled += values.size();

  MDNode* invariant = MDNode::get(context, {});
  // A phi takes one value per predecessor, even when it lists that
  // predecessor more than once (a switch's cases): one load each.
  DenseMap<std::pair<PHINode*, BasicBlock*>, Value*> phi_loads;
  for (const ConstantUse& use : uses) {
    const uint64_t value = cast<ConstantInt>(use.user->getOperand(use.operand))->getZExtValue();
    Instruction* at = use.user;
    auto* phi = dyn_cast<PHINode>(use.user);
    if (phi != nullptr) {
      BasicBlock* from = phi->getIncomingBlock(use.operand);
      auto found = phi_loads.find({phi, from});
      if (found != phi_loads.end()) {
        phi->setIncomingValue(use.operand, found->second);
        continue;
      }
      at = from->getTerminator();
    }
    IRBuilder<> builder(at);
    Value* address = builder.CreateConstInBoundsGEP2_64(table_type, table, 0, index_of[value]);
    LoadInst* load = builder.CreateAlignedLoad(i64, address, Align(8), "zor.sig.constant");
    load->setMetadata(LLVMContext::MD_invariant_load, invariant);
    markMeteringAccess(*load);
    ++NumConstantLoads;
    use.user->setOperand(use.operand, load);
    if (phi != nullptr) phi_loads[{phi, phi->getIncomingBlock(use.operand)}] = load;
  }
  return PreservedAnalyses::none();
}

}  // namespace zor::metering
