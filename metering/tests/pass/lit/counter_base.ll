; RUN: %opt -passes="zor-metering-count,zor-metering-promote,zor-metering-commit,zor-metering-counter-base,verify" -S %s | %FileCheck %s
; RUN: %opt -load=%pass -zor-metering-counter-base=false -passes="zor-metering-count,zor-metering-promote,zor-metering-commit,zor-metering-counter-base,verify" -S %s | %FileCheck %s --check-prefix=OFF

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare void @other()

; A function that stores and reloads the pending counters around its calls
; computes the pair's address once, at its entry, through an empty
; assembly statement that emits nothing, and reaches both counters at their
; offsets from it; nothing addresses the pair directly any more.
; CHECK-LABEL: define i64 @calls_twice(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    %zor.pending.base = call [2 x i64]* asm "", "=r,0"([2 x i64]* @__zor_pending_counters) #[[ASM:[0-9]+]]
; CHECK-NOT:     @__zor_pending_counters
; CHECK:         getelementptr inbounds [2 x i64], [2 x i64]* %zor.pending.base, i64 0, i64 1
; CHECK-NOT:     @__zor_pending_counters
; CHECK:         call void @other()
; CHECK-NOT:     @__zor_pending_counters
; CHECK:         call void @other()
; CHECK-NOT:     @__zor_pending_counters
; CHECK:         ret i64 %x
; OFF-LABEL: define i64 @calls_twice(
; OFF-NOT:       asm
; OFF:           store atomic i64 {{.*}}, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered
define i64 @calls_twice(i64 %x) {
entry:
  call void @other()
  %c = icmp eq i64 %x, 0
  br i1 %c, label %done, label %more
more:
  call void @other()
  br label %done
done:
  ret i64 %x
}

; A leaf touches the counters at its entry and its exit only: the address
; computation would not pay, and the accesses stay direct.
; CHECK-LABEL: define i64 @leaf(
; CHECK-NOT:     asm
; CHECK:         load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered
; CHECK:         ret i64
define i64 @leaf(i64 %x) {
  %y = mul i64 %x, 3
  ret i64 %y
}

; A self-recursive function stores and reloads around its calls too, but
; its frames are short and many, and each would pay for the address
; computation: its accesses stay direct.
; CHECK-LABEL: define i64 @recurse(
; CHECK-NOT:     asm
; CHECK:         store atomic i64 {{.*}}, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 0) unordered
; CHECK-NOT:     asm
; CHECK:         ret i64
define i64 @recurse(i64 %n) {
entry:
  %small = icmp ult i64 %n, 2
  br i1 %small, label %done, label %more
more:
  %m = sub i64 %n, 1
  %a = call i64 @recurse(i64 %m)
  %zero = icmp eq i64 %a, 0
  br i1 %zero, label %done, label %again
again:
  %k = sub i64 %n, 2
  %b = call i64 @recurse(i64 %k)
  %s = add i64 %a, %b
  br label %done
done:
  %v = phi i64 [ %n, %entry ], [ 0, %more ], [ %s, %again ]
  ret i64 %v
}

; CHECK: attributes #[[ASM]] = { nounwind readnone }
