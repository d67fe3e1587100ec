; Honest code is counted exactly as before: on a module that calls only
; allowed functions (the C++ runtime's throwers, libm, the host's
; allocator, small constant copies), the check changes nothing, so the
; count gives the same charges and constants, and the run the same fuel.
; RUN: %opt -passes="zor-metering-count" -S %s > %t.count
; RUN: %opt -passes="zor-escape-routes,zor-metering-count" -S %s > %t.checked
; RUN: diff %t.count %t.checked
; RUN: %opt -passes="zor-escape-routes" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare double @sqrt(double)
declare void @_ZSt20__throw_length_errorPKc(i8*)
declare i8* @host_alloc(i64, i64)
declare void @llvm.memcpy.p0i8.p0i8.i64(i8*, i8*, i64, i1)
declare void @_ZN6gantry10CudaStreamD1Ev(i8*)
declare void @__commit_tls()
declare void @llvm.donothing()

; CHECK-LABEL: define double @honest(
; CHECK-NOT:     __zor_metered
; CHECK:         ret double
define double @honest(double %x, i8* %d, i8* %s, i64 %n) {
entry:
  %big = icmp ugt i64 %n, 1000
  br i1 %big, label %throw, label %work
throw:
  call void @_ZSt20__throw_length_errorPKc(i8* null)
  unreachable
work:
  %p = call i8* @host_alloc(i64 %n, i64 8)
  call void @llvm.memcpy.p0i8.p0i8.i64(i8* %d, i8* %s, i64 32, i1 false)
  call void @_ZN6gantry10CudaStreamD1Ev(i8* %p)
  call void asm sideeffect "", "~{memory}"()
  call void @__commit_tls()
  %r = call double @sqrt(double %x)
  ret double %r
}
