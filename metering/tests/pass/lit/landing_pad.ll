; RUN: %opt -passes="zor-metering-count,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare void @may_throw()
declare void @cleanup_work()
declare i32 @__gxx_personality_v0(...)

; A landing pad is charged at its first insertion point, after the
; landingpad instruction, which must stay first; the cleanup path is charged
; like any other block.
; CHECK-LABEL: define void @with_cleanup(
; CHECK:       lpad:
; CHECK-NEXT:    %lp = landingpad { i8*, i32 }
; CHECK-NEXT:      cleanup
; CHECK-NEXT:    load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 0)
; CHECK-NEXT:    add i64 {{%.*}}, 3
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1)
; CHECK-NEXT:    xor i64
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    call void @cleanup_work()
; CHECK-NEXT:    resume
define void @with_cleanup() personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  invoke void @may_throw() to label %ok unwind label %lpad
ok:
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  call void @cleanup_work()
  resume { i8*, i32 } %lp
}
