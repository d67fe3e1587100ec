#include "kernels/check_pass/access_check_pass.h"

#include <string>
#include <vector>

#include "llvm/Analysis/ValueTracking.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/Module.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

using namespace llvm;

namespace zor::checking {
namespace {

enum AccessKind : uint32_t { kRead = 0, kWrite = 1, kAtomic = 2 };

// The kernel shim's own thread-locals: the index variables and the
// pointers to the block's runtime and dynamic shared memory, which every
// thread reads for itself. (Shared memory itself, static `__shared__`
// variables and the extern __shared__ storage, is thread-local too, and
// checked.)
bool isShimThreadLocal(const GlobalVariable& global) {
  if (!global.isThreadLocal()) return false;
  StringRef name = global.getName();
  return name == "threadIdx" || name == "blockIdx" || name == "blockDim" || name == "gridDim" ||
         name == "zor_runtime" || name == "zor_dynamic_shared";
}

// The shim's launch entry points, which read the launch's parameter copies
// and hand them to the kernel body: zor_shim::run_block, run_thread and
// signature<...>::call, and the block runners of the older ZOR_KERNEL
// macro (zor_block_<kernel>). The shim's other helpers (atomics, warp
// operations) touch the kernel's memory and are checked.
bool isBlockRunner(StringRef demangled) {
  return demangled.contains("zor_shim::run_block<") || demangled.startswith("zor_block_");
}

bool isShimEntryPoint(StringRef demangled) {
  for (StringRef entry : {"zor_shim::run_block<", "zor_shim::run_thread<", "zor_shim::signature<"})
    if (demangled.contains(entry)) return true;
  return demangled.startswith("zor_block_");
}

// Whether the (mangled) name is of a function of namespace std: _ZSt...,
// _ZNSt..., with cv- and ref-qualifiers (_ZNKSt...), and the standard
// abbreviations (Sa allocator, Sb basic_string, Ss string, Si, So, Sd
// streams).
bool isStandardLibrary(StringRef name) {
  if (!name.consume_front("_Z")) return false;
  if (name.consume_front("N")) name = name.ltrim("VKRO");
  return name.size() >= 2 && name[0] == 'S' && StringRef("tabsiod").contains(name[1]);
}

// Whether the function is instrumented at all. The standard library is
// not: code that also builds with nvcc calls none of it on device memory,
// and the shim hands the launch parameters to the body through std::tuple.
bool shouldInstrument(const Function& function) {
  if (function.isDeclaration() || function.hasFnAttribute(kCheckedAttribute)) return false;
  if (function.hasFnAttribute(Attribute::DisableSanitizerInstrumentation)) return false;
  if (function.getName().startswith("__zor_") || isStandardLibrary(function.getName())) return false;
  return !isShimEntryPoint(demangle(function.getName().str()));
}

// The global that `object` is the address of: the variable itself, or for
// a call of a C++ thread wrapper (_ZTW...; clang reaches inline
// thread_local variables through them), the namespace-scope variable it
// wraps.
const GlobalVariable* threadLocalOf(const Value* object) {
  if (const auto* global = dyn_cast<GlobalVariable>(object)) return global;
  const auto* call = dyn_cast<CallInst>(object);
  const Function* callee = call != nullptr ? call->getCalledFunction() : nullptr;
  if (callee == nullptr || !callee->getName().startswith("_ZTW")) return nullptr;
  std::string wrapped = demangle(callee->getName().str());
  StringRef prefix = "thread-local wrapper routine for ";
  if (!StringRef(wrapped).startswith(prefix)) return nullptr;
  return callee->getParent()->getGlobalVariable(StringRef(wrapped).drop_front(prefix.size()),
                                                /*AllowInternal=*/true);
}

// Whether an access through `pointer` can only touch the thread's own
// memory: its stack frame or the shim's per-thread variables.
bool isThreadPrivate(const Value* pointer) {
  const Value* object = getUnderlyingObject(pointer, /*MaxLookup=*/0);
  if (isa<AllocaInst>(object)) return true;
  if (const GlobalVariable* global = threadLocalOf(object)) return isShimThreadLocal(*global);
  // A pointer read from the shim's runtime variable leads to the device's
  // own tables (the block's barrier and warp operations).
  if (const auto* load = dyn_cast<LoadInst>(object)) {
    const GlobalVariable* global = threadLocalOf(getUnderlyingObject(load->getPointerOperand(), 0));
    return global != nullptr && global->isThreadLocal() && global->getName() == "zor_runtime";
  }
  if (const auto* argument = dyn_cast<Argument>(object)) return argument->hasByValAttr();
  return false;
}

struct Access {
  Instruction* instruction;
  unsigned pointer_operand;
  uint32_t kind;
};

class Instrumenter {
 public:
  explicit Instrumenter(Module& module)
      : context_(module.getContext()),
        bytes_(Type::getInt8PtrTy(context_)),
        i64_(Type::getInt64Ty(context_)),
        i32_(Type::getInt32Ty(context_)),
        check_access_(module.getOrInsertFunction(kCheckAccessFunction,
                                                 FunctionType::get(bytes_, {bytes_, i64_, i32_}, false))),
        check_range_(module.getOrInsertFunction(
            kCheckRangeFunction, FunctionType::get(Type::getInt1Ty(context_), {bytes_, i64_, i32_}, false))),
        layout_(module.getDataLayout()) {}

  bool run(Function& function) {
    std::vector<Access> accesses;
    std::vector<MemIntrinsic*> ranges;
    for (Instruction& instruction : instructions(function)) collect(instruction, accesses, ranges);
    for (const Access& access : accesses) instrument(access);
    for (MemIntrinsic* intrinsic : ranges) instrument(intrinsic);
    function.addFnAttr(kCheckedAttribute);
    return !accesses.empty() || !ranges.empty();
  }

 private:
  void collect(Instruction& instruction, std::vector<Access>& accesses, std::vector<MemIntrinsic*>& ranges) {
    auto add = [&](unsigned operand, uint32_t kind) {
      if (!isThreadPrivate(instruction.getOperand(operand))) accesses.push_back({&instruction, operand, kind});
    };
    if (auto* load = dyn_cast<LoadInst>(&instruction)) {
      add(load->getPointerOperandIndex(), load->isAtomic() ? kAtomic : kRead);
    } else if (auto* store = dyn_cast<StoreInst>(&instruction)) {
      add(store->getPointerOperandIndex(), store->isAtomic() ? kAtomic : kWrite);
    } else if (auto* rmw = dyn_cast<AtomicRMWInst>(&instruction)) {
      add(rmw->getPointerOperandIndex(), kAtomic);
    } else if (auto* cas = dyn_cast<AtomicCmpXchgInst>(&instruction)) {
      add(cas->getPointerOperandIndex(), kAtomic);
    } else if (auto* intrinsic = dyn_cast<MemIntrinsic>(&instruction)) {
      bool private_dest = isThreadPrivate(intrinsic->getRawDest());
      bool private_source = true;
      if (auto* transfer = dyn_cast<MemTransferInst>(intrinsic))
        private_source = isThreadPrivate(transfer->getRawSource());
      if (!private_dest || !private_source) ranges.push_back(intrinsic);
    }
  }

  Type* accessedType(const Access& access) const {
    Instruction* i = access.instruction;
    if (auto* load = dyn_cast<LoadInst>(i)) return load->getType();
    if (auto* store = dyn_cast<StoreInst>(i)) return store->getValueOperand()->getType();
    if (auto* rmw = dyn_cast<AtomicRMWInst>(i)) return rmw->getValOperand()->getType();
    return cast<AtomicCmpXchgInst>(i)->getNewValOperand()->getType();
  }

  void instrument(const Access& access) {
    IRBuilder<> builder(access.instruction);
    Value* pointer = access.instruction->getOperand(access.pointer_operand);
    uint64_t size = layout_.getTypeStoreSize(accessedType(access)).getFixedSize();
    Value* raw = builder.CreatePointerBitCastOrAddrSpaceCast(pointer, bytes_);
    Value* checked = builder.CreateCall(check_access_, {raw, ConstantInt::get(i64_, size),
                                                        ConstantInt::get(i32_, access.kind)});
    access.instruction->setOperand(access.pointer_operand,
                                   builder.CreatePointerBitCastOrAddrSpaceCast(checked, pointer->getType()));
  }

  // if (check(dest) && check(source)) intrinsic;
  void instrument(MemIntrinsic* intrinsic) {
    IRBuilder<> builder(intrinsic);
    Value* length = builder.CreateZExtOrTrunc(intrinsic->getLength(), i64_);
    Value* allowed = builder.CreateCall(
        check_range_, {builder.CreatePointerBitCastOrAddrSpaceCast(intrinsic->getRawDest(), bytes_), length,
                       ConstantInt::get(i32_, kWrite)});
    if (auto* transfer = dyn_cast<MemTransferInst>(intrinsic)) {
      Value* source_allowed = builder.CreateCall(
          check_range_, {builder.CreatePointerBitCastOrAddrSpaceCast(transfer->getRawSource(), bytes_),
                         length, ConstantInt::get(i32_, kRead)});
      allowed = builder.CreateAnd(allowed, source_allowed);
    }
    Instruction* then = SplitBlockAndInsertIfThen(allowed, intrinsic, /*Unreachable=*/false);
    intrinsic->moveBefore(then);
  }

  LLVMContext& context_;
  Type* bytes_;
  Type* i64_;
  Type* i32_;
  FunctionCallee check_access_;
  FunctionCallee check_range_;
  const DataLayout& layout_;
};

}  // namespace

// At the block runner's entry: __zor_check_block_stack(frame address).
void markBlockStack(Function& function) {
  Module& module = *function.getParent();
  LLVMContext& context = module.getContext();
  Type* bytes = Type::getInt8PtrTy(context);
  FunctionCallee mark = module.getOrInsertFunction(
      kBlockStackFunction, FunctionType::get(Type::getVoidTy(context), {bytes}, false));
  IRBuilder<> builder(&*function.getEntryBlock().getFirstInsertionPt());
  Function* frame_address = Intrinsic::getDeclaration(&module, Intrinsic::frameaddress, {bytes});
  builder.CreateCall(mark, {builder.CreateCall(frame_address, {builder.getInt32(0)})});
  function.addFnAttr(kCheckedAttribute);
}

PreservedAnalyses AccessCheckPass::run(Module& module, ModuleAnalysisManager&) {
  std::vector<Function*> functions, runners;
  for (Function& function : module) {
    if (shouldInstrument(function)) functions.push_back(&function);
    else if (!function.isDeclaration() && !function.hasFnAttribute(kCheckedAttribute) &&
             isBlockRunner(demangle(function.getName().str())))
      runners.push_back(&function);
  }
  if (functions.empty() && runners.empty()) return PreservedAnalyses::all();
  for (Function* runner : runners) markBlockStack(*runner);
  if (!functions.empty()) {
    Instrumenter instrumenter(module);
    for (Function* function : functions) instrumenter.run(*function);
  }
  return PreservedAnalyses::none();
}

}  // namespace zor::checking
