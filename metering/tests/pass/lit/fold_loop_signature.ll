; RUN: %opt -passes="zor-metering-fold-loops,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

; A counted loop's signature recurrence (two constants, as after LICM) is
; replaced by its value from the parity of the trip count, computed before
; the loop; the loop keeps no xor. The exit sees the value after the last
; iteration's second xor: start ^ (odd(backedges) ? C1^C2 : 0) ^ C1 ^ C2.
; CHECK-LABEL: define i64 @counted(
; CHECK:       preheader:
; CHECK:         [[TRIPS:%.*]] = add i64 %n, -1
; CHECK-NEXT:    [[ODD:%.*]] = trunc i64 [[TRIPS]] to i1
; CHECK-NEXT:    [[SEL:%.*]] = select i1 [[ODD]], i64 6, i64 0
; CHECK-NEXT:    [[LAST:%.*]] = xor i64 %s0, [[SEL]]
; CHECK-NEXT:    [[AFTER1:%.*]] = xor i64 [[LAST]], 3
; CHECK-NEXT:    [[AFTER2:%.*]] = xor i64 [[LAST]], 6
; CHECK:       loop:
; CHECK-NOT:     xor
; CHECK:       exit:
; CHECK-NEXT:    %s.lcssa = phi i64 [ [[AFTER2]], %loop ]
; CHECK-NEXT:    %mid.lcssa = phi i64 [ [[AFTER1]], %loop ]
define i64 @counted(i64 %s0, i64 %n) "zor-metered" {
entry:
  %any = icmp sgt i64 %n, 0
  br i1 %any, label %preheader, label %done
preheader:
  br label %loop
loop:
  %i = phi i64 [ 0, %preheader ], [ %i.next, %loop ]
  %s = phi i64 [ %s0, %preheader ], [ %s.next, %loop ]
  %mid = xor i64 %s, 3
  %s.next = xor i64 %mid, 5
  %i.next = add nuw nsw i64 %i, 1
  %more = icmp ult i64 %i.next, %n
  br i1 %more, label %loop, label %exit
exit:
  %s.lcssa = phi i64 [ %s.next, %loop ]
  %mid.lcssa = phi i64 [ %mid, %loop ]
  %both = add i64 %s.lcssa, %mid.lcssa
  br label %done
done:
  %r = phi i64 [ %s0, %entry ], [ %both, %exit ]
  ret i64 %r
}

; A loop whose trip count is unknown (it stops on a loaded value) keeps its
; recurrence.
; CHECK-LABEL: define i64 @uncounted(
; CHECK:       loop:
; CHECK:         xor i64 %s, 7
define i64 @uncounted(i64 %s0, i64* %p) "zor-metered" {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i.next, %loop ]
  %s = phi i64 [ %s0, %entry ], [ %s.next, %loop ]
  %s.next = xor i64 %s, 7
  %slot = getelementptr i64, i64* %p, i64 %i
  %v = load i64, i64* %slot
  %i.next = add i64 %i, 1
  %more = icmp ne i64 %v, 0
  br i1 %more, label %loop, label %exit
exit:
  %s.lcssa = phi i64 [ %s.next, %loop ]
  ret i64 %s.lcssa
}

; A recurrence whose value is used inside the loop (stored each iteration)
; keeps it.
; CHECK-LABEL: define void @used_inside(
; CHECK:       loop:
; CHECK:         xor i64 %s, 7
define void @used_inside(i64 %s0, i64* %out, i64 %n) "zor-metered" {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i.next, %loop ]
  %s = phi i64 [ %s0, %entry ], [ %s.next, %loop ]
  %s.next = xor i64 %s, 7
  store i64 %s.next, i64* %out
  %i.next = add nuw i64 %i, 1
  %more = icmp ult i64 %i.next, %n
  br i1 %more, label %loop, label %exit
exit:
  ret void
}

; Functions that are not metered are left alone.
; CHECK-LABEL: define i64 @not_metered(
; CHECK:       loop:
; CHECK:         xor i64 %s, 7
define i64 @not_metered(i64 %s0, i64 %n) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i.next, %loop ]
  %s = phi i64 [ %s0, %entry ], [ %s.next, %loop ]
  %s.next = xor i64 %s, 7
  %i.next = add nuw i64 %i, 1
  %more = icmp ult i64 %i.next, %n
  br i1 %more, label %loop, label %exit
exit:
  %s.lcssa = phi i64 [ %s.next, %loop ]
  ret i64 %s.lcssa
}

; A fuel recurrence (adds of constants) gets initial + C * backedges before
; the loop, and the value after the last iteration's add at the exit.
; CHECK-LABEL: define i64 @fuel(
; CHECK:         [[TRIPS:%.*]] = add i64 %n, -1
; CHECK:         [[MUL:%.*]] = mul i64 [[TRIPS]], 9
; CHECK-NEXT:    [[LAST:%.*]] = add i64 %f0, [[MUL]]
; CHECK-NEXT:    [[AFTER:%.*]] = add i64 [[LAST]], 9
; CHECK:       loop:
; CHECK-NOT:     %f.next
; CHECK:       exit:
; CHECK-NEXT:    %f.lcssa = phi i64 [ [[AFTER]], %loop ]
define i64 @fuel(i64 %f0, i64 %n) "zor-metered" {
entry:
  %any = icmp sgt i64 %n, 0
  br i1 %any, label %preheader, label %done
preheader:
  br label %loop
loop:
  %i = phi i64 [ 0, %preheader ], [ %i.next, %loop ]
  %f = phi i64 [ %f0, %preheader ], [ %f.next, %loop ]
  %f.next = add i64 %f, 9
  %i.next = add nuw nsw i64 %i, 1
  %more = icmp ult i64 %i.next, %n
  br i1 %more, label %loop, label %exit
exit:
  %f.lcssa = phi i64 [ %f.next, %loop ]
  br label %done
done:
  %r = phi i64 [ %f0, %entry ], [ %f.lcssa, %exit ]
  ret i64 %r
}

; A recurrence that also adds a value of the loop (the select that charges
; a short arm) keeps that link and loses its constants: the loop xors only
; the select, and the exit adds back what the constants would have made,
; from the parity of the trip count (15 backedges: odd, so 7) and the
; constants up to the member used (none before %mid).
; CHECK-LABEL: define i64 @mixed(
; CHECK:       loop:
; CHECK:         %s = phi i64 [ %s0, %entry ], [ %mid, %loop ]
; CHECK:         %mid = xor i64 %sel, %s
; CHECK-NOT:     xor i64 {{.*}}, 7
; CHECK:       exit:
; CHECK-NEXT:    %mid.lcssa = phi i64 [ %mid, %loop ]
; CHECK-NEXT:    [[EXIT:%.*]] = xor i64 %mid.lcssa, 7
; CHECK-NEXT:    ret i64 [[EXIT]]
define i64 @mixed(i64 %s0, float* %p) "zor-metered" {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i.next, %loop ]
  %s = phi i64 [ %s0, %entry ], [ %s.next, %loop ]
  %best = phi float [ 1.0, %entry ], [ %nb, %loop ]
  %slot = getelementptr float, float* %p, i64 %i
  %d = load float, float* %slot
  %lt = fcmp olt float %d, %best
  %sel = select i1 %lt, i64 3, i64 5
  %mid = xor i64 %sel, %s
  %s.next = xor i64 %mid, 7
  %nb = select i1 %lt, float %d, float %best
  %i.next = add nuw nsw i64 %i, 1
  %more = icmp ult i64 %i.next, 16
  br i1 %more, label %loop, label %exit
exit:
  %mid.lcssa = phi i64 [ %mid, %loop ]
  ret i64 %mid.lcssa
}

; A fuel recurrence whose addend carries a constant (select + 119, used only
; there) has it peeled off: the loop adds the select alone; the exit adds
; what the constants made, 119 + 9 in each of the 15 iterations before the
; last and 119 in the last one (before %f.after): 2039.
; CHECK-LABEL: define i64 @peeled(
; CHECK:       loop:
; CHECK:         %f.next = add i64 %f, %sel
; CHECK-NOT:     add i64 {{.*}}, 9
; CHECK:       exit:
; CHECK-NEXT:    %f.lcssa = phi i64 [ %f.next, %loop ]
; CHECK-NEXT:    [[EXIT:%.*]] = add i64 %f.lcssa, 2039
; CHECK-NEXT:    ret i64 [[EXIT]]
define i64 @peeled(i64 %f0, i1* %conditions) "zor-metered" {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i.next, %loop ]
  %f = phi i64 [ %f0, %entry ], [ %f.after, %loop ]
  %slot = getelementptr i1, i1* %conditions, i64 %i
  %c = load i1, i1* %slot
  %sel = select i1 %c, i64 3, i64 2
  %addend = add i64 %sel, 119
  %f.next = add i64 %f, %addend
  %f.after = add i64 %f.next, 9
  %i.next = add nuw nsw i64 %i, 1
  %more = icmp ult i64 %i.next, 16
  br i1 %more, label %loop, label %exit
exit:
  %f.lcssa = phi i64 [ %f.next, %loop ]
  ret i64 %f.lcssa
}
