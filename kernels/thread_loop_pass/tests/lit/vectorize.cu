// With the pass, the block runner's first loop over a row of a guarded
// element-wise kernel is vectorised; without it, it is not (its loads and
// stores are conditional). The markers never reach the module built with
// the pass; built without it they stay, as empty asm statements.
//
// RUN: %clang_kernel -S -o /dev/null -Rpass=loop-vectorize %s 2>&1 | %FileCheck %s --check-prefix=PASS
// RUN: %clang_plain -S -o /dev/null -Rpass=loop-vectorize %s 2>&1 | %FileCheck %s --check-prefix=PLAIN --allow-empty
// RUN: %clang_kernel -S -emit-llvm -o - %s | %FileCheck %s --check-prefix=PASS-IR
// RUN: %clang_plain -S -emit-llvm -o - %s | %FileCheck %s --check-prefix=PLAIN-IR
#include "kernels/zor_kernel.h"

extern "C" __global__ void axpy(float a, const float* x, const float* y, float* out, uint32_t n) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = a * x[i] + y[i];
}

// The form of `if (i >= n) return;`, signed.
extern "C" __global__ void scale(const float* x, float* out, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[i] = x[i] * 0.5f;
}

ZOR_REGISTER_KERNEL(0, (&axpy), "axpy")
ZOR_REGISTER_KERNEL(1, (&scale), "scale")

// PASS: zor_kernel.h:[[LINE:[0-9]+]]:{{[0-9]+}}: remark: vectorized loop
// PASS: zor_kernel.h:[[LINE]]:{{[0-9]+}}: remark: vectorized loop
// PLAIN-NOT: remark: vectorized loop

// PASS-IR-LABEL: define {{.*}}run_block{{.*}}axpy
// PASS-IR-NOT: zor thread split
// PASS-IR-NOT: zor block fibers
// PASS-IR: fmul <4 x float>
// PASS-IR-LABEL: define {{.*}}run_block{{.*}}scale
// PASS-IR-NOT: zor thread split
// PASS-IR: fmul <4 x float>
// PLAIN-IR: call i32 asm "/* zor thread split */"
// PLAIN-IR-NOT: fmul <4 x float>
