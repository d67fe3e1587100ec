; RUN: %opt -passes="zor-metering-count-optimised,verify" -S %s | %FileCheck %s
; RUN: %opt -passes="zor-metering-count,verify" -S %s | %FileCheck %s --check-prefix=PLAIN
; RUN: %opt -load=%pass -zor-metering-inline-recursion=false -passes="zor-metering-count-optimised,verify" -S %s | %FileCheck %s --check-prefix=PLAIN

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

; When optimising, a small self-recursive function gets its counted body
; inlined at its call of itself, twice over: every block's charge and
; constant appear three times (the function, its copy, the copy's copy),
; and one call of itself is left, three levels down, so two of every three
; frames, and their exits' commits, are gone.
; CHECK-LABEL: define i64 @sum(
; CHECK:         xor i64 %{{.*}}, [[ENTRY:-?[0-9]+]]
; CHECK:         xor i64 %{{.*}}, [[MORE:-?[0-9]+]]
; CHECK:         xor i64 %{{.*}}, [[ENTRY]]
; CHECK:         xor i64 %{{.*}}, [[MORE]]
; CHECK:         xor i64 %{{.*}}, [[ENTRY]]
; CHECK:         xor i64 %{{.*}}, [[MORE]]
; CHECK:         call i64 @sum(
; CHECK-NOT:     call i64 @sum(
; CHECK:         ret i64
; PLAIN-LABEL: define i64 @sum(
; PLAIN:         call i64 @sum(
; PLAIN-NOT:     call i64 @sum(
; PLAIN:         ret i64
define i64 @sum(i64 %n) {
entry:
  %zero = icmp eq i64 %n, 0
  br i1 %zero, label %done, label %more
more:
  %m = sub i64 %n, 1
  %r = call i64 @sum(i64 %m)
  %s = add i64 %r, %n
  br label %done
done:
  %v = phi i64 [ 0, %entry ], [ %s, %more ]
  ret i64 %v
}

; Functions the source keeps out of line stay as they are.
; CHECK-LABEL: define i64 @kept(
; CHECK:         call i64 @kept(
; CHECK-NOT:     call i64 @kept(
; CHECK:         ret i64
define i64 @kept(i64 %n) noinline {
entry:
  %zero = icmp eq i64 %n, 0
  br i1 %zero, label %done, label %more
more:
  %m = sub i64 %n, 1
  %r = call i64 @kept(i64 %m)
  br label %done
done:
  %v = phi i64 [ 0, %entry ], [ %r, %more ]
  ret i64 %v
}


; A frame that runs a loop (a quicksort's partition) does work that the
; commit is small beside: the recursion stays as it is, each block's
; constant appears once.
; CHECK-LABEL: define i64 @loops(
; CHECK:         xor i64 %{{.*}}, [[LOOP:-?[0-9]+]]
; CHECK-NOT:     xor i64 %{{.*}}, [[LOOP]]
; CHECK:         ret i64
define i64 @loops(i64 %n) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %next, %loop ]
  %next = add i64 %i, 1
  %again = icmp ult i64 %next, %n
  br i1 %again, label %loop, label %tail
tail:
  %zero = icmp eq i64 %n, 0
  br i1 %zero, label %done, label %more
more:
  %m = sub i64 %n, 1
  %r = call i64 @loops(i64 %m)
  br label %done
done:
  %v = phi i64 [ 0, %tail ], [ %r, %more ]
  ret i64 %v
}

