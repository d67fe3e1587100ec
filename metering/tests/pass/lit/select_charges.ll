; RUN: %opt -passes="zor-metering-count,verify" -S %s | %FileCheck %s
; RUN: %opt -load=%pass -zor-metering-select-charges=false -passes="zor-metering-count,verify" -S %s | %FileCheck %s --check-prefix=OFF
; RUN: %opt -passes="zor-metering-count,instcombine,simplifycfg,verify" -S %s | %FileCheck %s --check-prefix=CONVERTED
; RUN: %opt -load=%pass -zor-metering-select-charges=false -passes="zor-metering-count,instcombine,simplifycfg,verify" -S %s | %FileCheck %s --check-prefix=KEPT

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare void @callee()

; A triangle: the arm (a short call-free block whose one predecessor
; branches) carries no update. Its charge and the join's are added before the branch,
; chosen by the branch's condition: taken, arm + join = 2 + 1; not taken,
; the join's 1. The join, which both ways reach, adds nothing itself.
; CHECK-LABEL: define i32 @triangle(
; CHECK:         %less = icmp slt i32 %d, %best
; CHECK-NEXT:    %zor.fuel.join = select i1 %less, i64 3, i64 1
; CHECK-NEXT:    %zor.sig.join = select i1 %less, i64 {{-?[0-9]+}}, i64 {{-?[0-9]+}}
; CHECK-NEXT:    [[F:%.*]] = load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 0)
; CHECK-NEXT:    [[F1:%.*]] = add i64 [[F]], %zor.fuel.join
; CHECK-NEXT:    store atomic i64 [[F1]]
; CHECK-NEXT:    [[S:%.*]] = load atomic i64, i64* {{.*}}@__zor_pending_counters, i64 0, i64 1)
; CHECK-NEXT:    [[S1:%.*]] = xor i64 [[S]], %zor.sig.join
; CHECK-NEXT:    store atomic i64 [[S1]]
; CHECK-NEXT:    br i1 %less, label %then, label %join
; CHECK:       then:
; CHECK-NEXT:    %twice = shl i32 %d, 1
; CHECK-NEXT:    br label %join
; CHECK:       join:
; CHECK-NEXT:    %r = phi i32
; CHECK-NEXT:    ret i32 %r
; With the rewrite off the arm is charged in place.
; OFF-LABEL: define i32 @triangle(
; OFF:       then:
; OFF-NEXT:    load atomic i64
; OFF-NEXT:    add i64 {{%.*}}, 2
; OFF:         %twice = shl i32 %d, 1
; So charged, the triangle and the diamond still become branch-free code
; (InstCombine runs first, as in clang's pipeline); charged in place, their
; arms keep their branches.
; CONVERTED-LABEL: define i32 @triangle(
; CONVERTED-NOT:     br
; CONVERTED:         select i1 %less, i32 %twice, i32 %best
; CONVERTED-LABEL: define i32 @diamond(
; CONVERTED-NOT:     br
; CONVERTED:         select i1 %c, i32 %a, i32 %b2
; CONVERTED-LABEL: define i32 @arm_with_call(
; KEPT-LABEL: define i32 @triangle(
; KEPT:         br i1 %less
; KEPT-LABEL: define i32 @diamond(
; KEPT:         br i1 %c
define i32 @triangle(i32 %d, i32 %best) {
entry:
  %less = icmp slt i32 %d, %best
  br i1 %less, label %then, label %join
then:
  %twice = shl i32 %d, 1
  br label %join
join:
  %r = phi i32 [ %twice, %then ], [ %best, %entry ]
  ret i32 %r
}

; A diamond: both arms are charged before the branch, each with the join
; (left 2 + 1, right 3 + 1); no block after the branch updates anything.
; CHECK-LABEL: define i32 @diamond(
; CHECK:         %zor.fuel.join = select i1 %c, i64 3, i64 4
; CHECK-NEXT:    %zor.sig.join = select i1 %c, i64 {{-?[0-9]+}}, i64 {{-?[0-9]+}}
; CHECK:         br i1 %c, label %left, label %right
; CHECK-NOT:     @__zor_pending_counters
; CHECK:         ret i32 %r
define i32 @diamond(i1 %c, i32 %x) {
entry:
  br i1 %c, label %left, label %right
left:
  %a = add i32 %x, 1
  br label %join
right:
  %b = mul i32 %x, 3
  %b2 = add i32 %b, 7
  br label %join
join:
  %r = phi i32 [ %a, %left ], [ %b2, %right ]
  ret i32 %r
}

; A block that calls is no arm, and the short block beside it is not
; charged at the join either: the branch stays whatever the charges, and a
; select computed before it would only be kept alive across the call. All
; three blocks are charged in place.
; CHECK-LABEL: define i32 @arm_with_call(
; CHECK-NOT:     select
; CHECK:       calls:
; CHECK-NEXT:    load atomic i64
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:         call void @callee()
; CHECK:       plain:
; CHECK-NEXT:    load atomic i64
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:       join:
; CHECK-NEXT:    %r = phi i32
; CHECK-NEXT:    load atomic i64
; CHECK-NEXT:    add i64 {{%.*}}, 1
define i32 @arm_with_call(i1 %c, i32 %x) {
entry:
  br i1 %c, label %calls, label %plain
calls:
  call void @callee()
  br label %join
plain:
  %a = add i32 %x, 1
  br label %join
join:
  %r = phi i32 [ %x, %calls ], [ %a, %plain ]
  ret i32 %r
}

; Arms of a switch join through a phi of the constants, one per edge.
; CHECK-LABEL: define i32 @switch_arms(
; CHECK:       zero:
; CHECK-NEXT:    br label %join
; CHECK:       join:
; CHECK-DAG:     %zor.sig.join = phi i64
; CHECK-DAG:     %zor.fuel.join = phi i64 [ 3, %other ], [ 3, %one ], [ 2, %zero ]
; CHECK:         add i64 {{%.*}}, %zor.fuel.join
define i32 @switch_arms(i32 %k) {
entry:
  switch i32 %k, label %other [ i32 0, label %zero
                                i32 1, label %one ]
zero:
  br label %join
one:
  %o = add i32 %k, 5
  br label %join
other:
  %t = mul i32 %k, %k
  br label %join
join:
  %r = phi i32 [ 0, %zero ], [ %o, %one ], [ %t, %other ]
  ret i32 %r
}

; A join also entered from elsewhere than the arm's branch gets the phi
; form: the condition does not tell the ways in apart.
; CHECK-LABEL: define i32 @join_with_third_way(
; CHECK-NOT:     select
; CHECK:       join:
; CHECK-DAG:     %zor.fuel.join = phi i64 [ 3, %arm ], [ 1, %fork ], [ 1, %entry ]
define i32 @join_with_third_way(i1 %c, i1 %d, i32 %x) {
entry:
  br i1 %c, label %fork, label %join
fork:
  br i1 %d, label %arm, label %join
arm:
  %a = add i32 %x, 1
  br label %join
join:
  %r = phi i32 [ %x, %entry ], [ %x, %fork ], [ %a, %arm ]
  ret i32 %r
}

; A loop header is no join: the arm entering it keeps its own charge, and
; the header's stays a constant (the loop signature fold relies on it).
; CHECK-LABEL: define i32 @into_loop_header(
; CHECK:       arm:
; CHECK-NEXT:    load atomic i64
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:       loop:
; CHECK-NEXT:    %i = phi i32
; CHECK-NEXT:    load atomic i64
; CHECK-NEXT:    add i64 {{%.*}}, 3
define i32 @into_loop_header(i1 %c, i32 %n) {
entry:
  br i1 %c, label %arm, label %loop
arm:
  %start = add i32 %n, 1
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %start, %arm ], [ %next, %loop ]
  %next = add i32 %i, 1
  %more = icmp slt i32 %next, %n
  br i1 %more, label %loop, label %done
done:
  ret i32 %next
}

; An arm of more than three instructions of work would keep its branch
; anyway: it is charged in place.
; CHECK-LABEL: define i32 @long_arm(
; CHECK-NOT:     select
; CHECK:       then:
; CHECK-NEXT:    load atomic i64
; CHECK-NEXT:    add i64 {{%.*}}, 5
define i32 @long_arm(i1 %c, i32 %x) {
entry:
  br i1 %c, label %then, label %join
then:
  %a = mul i32 %x, %x
  %b = add i32 %a, 3
  %d = xor i32 %b, %x
  %e = shl i32 %d, 2
  br label %join
join:
  %r = phi i32 [ %e, %then ], [ %x, %entry ]
  ret i32 %r
}

; So would a join of more than three phis, which SimplifyCFG does not fold.
; CHECK-LABEL: define i32 @many_phis(
; CHECK-NOT:     select
; CHECK:       then:
; CHECK-NEXT:    load atomic i64
define i32 @many_phis(i1 %c, i32 %x, i32 %y) {
entry:
  br i1 %c, label %then, label %join
then:
  br label %join
join:
  %p1 = phi i32 [ 1, %then ], [ %x, %entry ]
  %p2 = phi i32 [ 2, %then ], [ %y, %entry ]
  %p3 = phi i32 [ 3, %then ], [ %x, %entry ]
  %p4 = phi i32 [ 4, %then ], [ %y, %entry ]
  %s1 = add i32 %p1, %p2
  %s2 = add i32 %p3, %p4
  %r = mul i32 %s1, %s2
  ret i32 %r
}
