; RUN: %opt -passes="zor-access-check,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

; Read-modify-writes, compare-and-swap and atomic loads and stores are
; checked as atomic accesses (kind 2), with the size of their value.
; CHECK-LABEL: define i32 @atomics(
; CHECK:         call i8* @__zor_check_access(i8* {{%.*}}, i64 4, i32 2)
; CHECK-NEXT:    [[P1:%.*]] = bitcast i8* {{%.*}} to i32*
; CHECK-NEXT:    %old = atomicrmw add i32* [[P1]], i32 1 seq_cst
; CHECK:         call i8* @__zor_check_access(i8* {{%.*}}, i64 8, i32 2)
; CHECK-NEXT:    [[P2:%.*]] = bitcast i8* {{%.*}} to i64*
; CHECK-NEXT:    %pair = cmpxchg i64* [[P2]], i64 0, i64 1 seq_cst seq_cst
; CHECK:         call i8* @__zor_check_access(i8* {{%.*}}, i64 4, i32 2)
; CHECK-NEXT:    [[P3:%.*]] = bitcast i8* {{%.*}} to i32*
; CHECK-NEXT:    %seen = load atomic i32, i32* [[P3]] acquire, align 4
; CHECK:         call i8* @__zor_check_access(i8* {{%.*}}, i64 4, i32 2)
; CHECK-NEXT:    [[P4:%.*]] = bitcast i8* {{%.*}} to i32*
; CHECK-NEXT:    store atomic i32 %seen, i32* [[P4]] release, align 4
define i32 @atomics(i32* %counter, i64* %flag) {
  %old = atomicrmw add i32* %counter, i32 1 seq_cst
  %pair = cmpxchg i64* %flag, i64 0, i64 1 seq_cst seq_cst
  %seen = load atomic i32, i32* %counter acquire, align 4
  store atomic i32 %seen, i32* %counter release, align 4
  ret i32 %old
}
