; RUN: %opt -passes="zor-metering-count,zor-metering-commit,verify" -S %s | %FileCheck %s
; RUN: %opt -load=%pass -zor-metering-inline-commits=false -passes="zor-metering-count,zor-metering-commit,verify" -S %s | %FileCheck %s --check-prefix=OFF

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare void @other()

; A function that calls nothing commits inline, __commit_tls's algorithm in
; place. The exiting block's charge is folded in: the pending values it
; would have stored go straight to the atomic subtraction (relaxed) and, if
; not zero, the atomic exclusive-or. A subtraction that takes the budget
; below zero stops through __check_fuel(0), which prints the signature, not
; yet folded, and exits; otherwise the pending fuel becomes 0 (it is kept
; if it was below 1), and the pending signature 0.
; CHECK-LABEL: define i64 @leaf(
; CHECK:         [[F:%.*]] = load atomic i64, i64* [[FUEL:.*@__zor_pending_counters, i64 0, i64 0\)]] unordered
; CHECK-NEXT:    [[PF:%.*]] = add i64 [[F]], 2
; CHECK-NEXT:    [[S:%.*]] = load atomic i64, i64* [[SIG:.*@__zor_pending_counters, i64 0, i64 1\)]] unordered
; CHECK-NEXT:    [[PS:%.*]] = xor i64 [[S]], {{-?[0-9]+}}
; CHECK-NEXT:    %y = mul i64 %x, 3
; CHECK-NEXT:    [[POS:%.*]] = icmp sgt i64 [[PF]], 0
; CHECK-NEXT:    br i1 [[POS]], label %[[CHARGE:[0-9]+]], label %[[KEEP:[0-9]+]]
; CHECK:       [[CHARGE]]:
; CHECK-NEXT:    [[OLD:%.*]] = atomicrmw sub i64* @__fuel_remaining, i64 [[PF]] monotonic
; CHECK-NEXT:    [[LEFT:%.*]] = sub i64 [[OLD]], [[PF]]
; CHECK-NEXT:    [[OUT:%.*]] = icmp slt i64 [[LEFT]], 0
; CHECK-NEXT:    br i1 [[OUT]], label %[[STOP:[0-9]+]]
; CHECK:       [[STOP]]:
; CHECK-NEXT:    call void @__check_fuel(i64 0)
; CHECK:       [[KEEP]]:
; CHECK-NEXT:    [[NEWF:%.*]] = select i1 [[POS]], i64 0, i64 [[PF]]
; CHECK-NEXT:    store atomic i64 [[NEWF]], i64* [[FUEL]] unordered
; CHECK-NEXT:    [[NZ:%.*]] = icmp ne i64 [[PS]], 0
; CHECK-NEXT:    br i1 [[NZ]], label %[[FOLD:[0-9]+]], label %[[DONE:[0-9]+]]
; CHECK:       [[FOLD]]:
; CHECK-NEXT:    atomicrmw xor i64* @__runtime_signature, i64 [[PS]] monotonic
; CHECK:       [[DONE]]:
; CHECK-NEXT:    store atomic i64 0, i64* [[SIG]] unordered
; CHECK-NEXT:    ret i64 %y
; OFF-LABEL: define i64 @leaf(
; OFF:         call void @__commit_tls()
; OFF-NEXT:    ret i64 %y
define i64 @leaf(i64 %x) {
  %y = mul i64 %x, 3
  ret i64 %y
}

; A function that calls others keeps a call of __commit_tls, smaller code and
; cheap beside the calls it makes anyway.
; CHECK-LABEL: define void @calls_other(
; CHECK:         call void @other()
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret void
define void @calls_other() {
  call void @other()
  ret void
}

; A self-recursive function commits inline at each exit; the commit of the
; hand-over goes before the tail call, which stays right before its ret.
; CHECK-LABEL: define i64 @countdown(
; CHECK:       stop:
; CHECK:         atomicrmw sub i64* @__fuel_remaining
; CHECK:         ret i64 0
; CHECK:       again:
; CHECK:         atomicrmw sub i64* @__fuel_remaining
; CHECK:         atomicrmw xor i64* @__runtime_signature
; CHECK:         store atomic i64 0
; CHECK-NEXT:    %r = tail call i64 @countdown(i64 %m)
; CHECK-NEXT:    ret i64 %r
define i64 @countdown(i64 %n) {
entry:
  %done = icmp eq i64 %n, 0
  br i1 %done, label %stop, label %again
stop:
  ret i64 0
again:
  %m = sub i64 %n, 1
  %r = tail call i64 @countdown(i64 %m)
  ret i64 %r
}

; An exit with no pending stores before it tests the counters and calls
; __commit_tls only if something is pending.
; CHECK-LABEL: define void @nothing_charged(
; CHECK-NEXT:    [[F:%.*]] = load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 0)
; CHECK-NEXT:    [[S:%.*]] = load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1)
; CHECK-NEXT:    [[A:%.*]] = icmp sgt i64 [[F]], 0
; CHECK-NEXT:    [[B:%.*]] = icmp ne i64 [[S]], 0
; CHECK-NEXT:    [[P:%.*]] = or i1 [[A]], [[B]]
; CHECK-NEXT:    br i1 [[P]], label %[[CALL:[0-9]+]]
; CHECK:       [[CALL]]:
; CHECK-NEXT:    call void @__commit_tls()
define void @nothing_charged() "zor-metered" {
  ret void
}

; __check_fuel is declared hidden and does not unwind.
; CHECK: declare hidden void @__check_fuel(i64) #[[NOUNWIND:[0-9]+]]
; CHECK: attributes #[[NOUNWIND]] = { nounwind }
