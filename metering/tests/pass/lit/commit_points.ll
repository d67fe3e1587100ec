; Where commits go, with each one a call of __commit_tls (the inline form is
; tested in inline_commit.ll).
; RUN: %opt -load=%pass -zor-metering-inline-commits=false -passes="zor-metering-count,zor-metering-commit,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare void @may_throw()
declare i32 @callee(i32)
declare void @abort_now() noreturn
declare i32 @__gxx_personality_v0(...)

; Every ret commits once, after the exiting block's own charge.
; CHECK-LABEL: define i32 @two_returns(
; CHECK:       a:
; CHECK:         store atomic i64 {{%.*}}, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1) unordered
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 1
; CHECK:       b:
; CHECK:         store atomic i64 {{%.*}}, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1) unordered
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 2
define i32 @two_returns(i1 %c) {
entry:
  br i1 %c, label %a, label %b
a:
  ret i32 1
b:
  ret i32 2
}

; A musttail call hands over in place of a return: the commit goes before it,
; keeping the call immediately before its ret.
; CHECK-LABEL: define i32 @must_tail(
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    %r = musttail call i32 @callee(i32 %x)
; CHECK-NEXT:    ret i32 %r
define i32 @must_tail(i32 %x) {
  %r = musttail call i32 @callee(i32 %x)
  ret i32 %r
}

; A tail call whose result is returned commits before the call, so that it
; stays a tail call.
; CHECK-LABEL: define i32 @plain_tail(
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    %r = tail call i32 @callee(i32 %x)
; CHECK-NEXT:    ret i32 %r
define i32 @plain_tail(i32 %x) {
  %r = tail call i32 @callee(i32 %x)
  ret i32 %r
}

; A call whose result is not what is returned is an ordinary call: no commit
; before it, one before the ret.
; CHECK-LABEL: define i32 @not_a_hand_over(
; CHECK:         %r = tail call i32 @callee(i32 %x)
; CHECK-NEXT:    call void @__commit_tls()
; CHECK-NEXT:    ret i32 %x
define i32 @not_a_hand_over(i32 %x) {
  %r = tail call i32 @callee(i32 %x)
  ret i32 %x
}

; Unwinding paths (resume) and calls that never return get no commit; the
; normal return does.
; CHECK-LABEL: define void @exits(
; CHECK-NOT:     call void @__commit_tls()
; CHECK:       ok:
; CHECK:         call void @__commit_tls()
; CHECK-NEXT:    ret void
; CHECK-NOT:     call void @__commit_tls()
; CHECK:       }
define void @exits(i1 %c) personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  br i1 %c, label %call, label %die
call:
  invoke void @may_throw() to label %ok unwind label %lpad
ok:
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
die:
  call void @abort_now()
  unreachable
}

; The commit helper is hidden and does not unwind.
; CHECK: declare hidden void @__commit_tls() #[[NOUNWIND:[0-9]+]]
; CHECK: attributes #[[NOUNWIND]] = { nounwind }
