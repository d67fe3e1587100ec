; RUN: %opt -passes="zor-metering-count,zor-metering-commit,zor-metering-signature-table,verify" -S %s | %FileCheck %s
; RUN: %opt -load=%pass -zor-metering-signature-table=false -passes="zor-metering-count,zor-metering-commit,zor-metering-signature-table,verify" -S %s | %FileCheck %s --check-prefix=OFF

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

; The signature constants move to one private read-only table, which the
; optimiser may not read (externally initialised), so its loads stay loads.
; CHECK: @zor.signature.constants = private unnamed_addr externally_initialized constant [[[N:[0-9]+]] x i64] [i64 {{-?[0-9]+}},
; OFF-NOT: @zor.signature.constants

; Each block's constant is loaded where it is folded into the pending
; signature; the charges (small immediates) and the function's own wide
; constant stay immediates. A select charge chooses between two loads.
; CHECK-LABEL: define i64 @diamond(
; CHECK:         [[S:%.*]] = load atomic i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1) unordered
; CHECK-NEXT:    [[K:%.*]] = load i64, i64* getelementptr inbounds ([[[N]] x i64], [[[N]] x i64]* @zor.signature.constants, i64 0, i64 {{[0-9]+}}), align 8, !invariant.load [[EMPTY:![0-9]+]], !nosanitize [[EMPTY]]
; CHECK-NEXT:    [[X:%.*]] = xor i64 [[S]], [[K]]
; CHECK-NEXT:    store atomic i64 [[X]], i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1) unordered
; CHECK-NEXT:    %h = xor i64 %x, 1234567890123
; CHECK-NEXT:    %zor.fuel.join = select i1 %c, i64 3, i64 3
; CHECK-NEXT:    [[KA:%.*]] = load i64, i64* getelementptr inbounds ([[[N]] x i64], [[[N]] x i64]* @zor.signature.constants, i64 0, i64 {{[0-9]+}}), align 8, !invariant.load
; CHECK-NEXT:    [[KB:%.*]] = load i64, i64* getelementptr inbounds ([[[N]] x i64], [[[N]] x i64]* @zor.signature.constants, i64 0, i64 {{[0-9]+}}), align 8, !invariant.load
; CHECK-NEXT:    %zor.sig.join = select i1 %c, i64 [[KA]], i64 [[KB]]
; CHECK-NOT:     xor i64 {{.*}}, {{-?[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]+$}}
; CHECK:         ret i64 %r
; OFF-LABEL: define i64 @diamond(
; OFF:         xor i64 %zor.sig, {{-?[0-9]+}}
; OFF:         %zor.sig.join = select i1 %c, i64 {{-?[0-9]+}}, i64 {{-?[0-9]+}}
define i64 @diamond(i64 %x, i1 %c) {
entry:
  %h = xor i64 %x, 1234567890123
  br i1 %c, label %a, label %b
a:
  %y = add i64 %h, 1
  br label %join
b:
  %z = mul i64 %h, 3
  br label %join
join:
  %r = phi i64 [ %y, %a ], [ %z, %b ]
  ret i64 %r
}

; A phi of constants loads each in the block it comes from, once per
; predecessor even where the predecessor is listed twice (two cases of one
; switch); constants that fit in 32 bits stay immediates.
; CHECK-LABEL: define i64 @by_edge(
; CHECK:       entry:
; CHECK:         [[KE:%.*]] = load i64, i64* getelementptr inbounds ([[[N]] x i64], [[[N]] x i64]* @zor.signature.constants, i64 0, i64 {{[0-9]+}}), align 8, !invariant.load
; CHECK-NEXT:    switch i64 %x
; CHECK:       zero:
; CHECK-NEXT:    [[KZ:%.*]] = load i64, i64* getelementptr inbounds ([[[N]] x i64], [[[N]] x i64]* @zor.signature.constants, i64 0, i64 {{[0-9]+}}), align 8, !invariant.load
; CHECK-NEXT:    br label %join
; CHECK:       join:
; CHECK-NEXT:    %k = phi i64 [ [[KZ]], %zero ], [ [[KE]], %entry ], [ [[KE]], %entry ], [ 5, %small ]
; OFF-LABEL: define i64 @by_edge(
; OFF:         %k = phi i64 [ -6067449364510244431, %zero ], [ 81985529216486895, %entry ], [ 81985529216486895, %entry ], [ 5, %small ]
define i64 @by_edge(i64 %x) "zor-metered" {
entry:
  switch i64 %x, label %small [ i64 0, label %zero
                                i64 1, label %join
                                i64 2, label %join ]
zero:
  br label %join
small:
  br label %join
join:
  %k = phi i64 [ -6067449364510244431, %zero ], [ 81985529216486895, %entry ], [ 81985529216486895, %entry ], [ 5, %small ]
  %s = load i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1)
  %t = xor i64 %s, %k
  store i64 %t, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1)
  ret i64 %t
}

declare void @other()

; A function that folds many constants reaches its own slice of the table
; through one base register: an empty assembly statement at its entry (it
; emits nothing; instruction selection cannot see through it) passes an
; address up to 16 entries into the slice (here, past its six entries),
; so that x86-64 reaches the slice's first 32 entries with one-byte
; offsets. (Leaves and self-recursive functions, below, have many short
; frames, each of which would pay for the base: they load directly.)
; CHECK-LABEL: define void @chain(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    %zor.sig.constants = call i64* asm "", "=r,0"(i64* getelementptr inbounds ([[[N]] x i64], [[[N]] x i64]* @zor.signature.constants, i64 0, i64 {{[0-9]+}})) #[[ASM:[0-9]+]]
; CHECK-NOT:     @zor.signature.constants
; CHECK-COUNT-6: getelementptr inbounds i64, i64* %zor.sig.constants, i64 -{{[1-6]$}}
; CHECK-NOT:     @zor.signature.constants
; CHECK:         ret void
; OFF-LABEL: define void @chain(
; OFF-NOT:       asm
define void @chain(i1 %c) {
entry:
  br label %b1
b1:
  br label %b2
b2:
  call void @other()
  br label %b3
b3:
  br label %b4
b4:
  br label %b5
b5:
  ret void
}

@__zor_pending_counters = external hidden thread_local(initialexec) global [2 x i64], align 16

; CHECK-LABEL: define void @leaf_chain(
; CHECK-NOT:     asm
; CHECK:         load i64, i64* getelementptr inbounds ([[[N]] x i64], [[[N]] x i64]* @zor.signature.constants
; CHECK-NOT:     asm
; CHECK:         ret void
define void @leaf_chain(i1 %c) {
entry:
  br label %b1
b1:
  br label %b2
b2:
  br label %b3
b3:
  br label %b4
b4:
  br label %b5
b5:
  ret void
}


; A select inside a loop keeps its immediates, which the back end builds
; once before the loop (one conditional move per iteration, where loads
; would be chosen by address in every one); the same select outside a loop
; chooses between two loads.
; CHECK-LABEL: define i64 @select_in_loop(
; CHECK:       loop:
; CHECK:         %k = select i1 %c, i64 -6067449364510244431, i64 81985529216486895
; CHECK:       after:
; CHECK:         %l = select i1 %c, i64 %zor.sig.constant{{[0-9]*}}, i64 %zor.sig.constant{{[0-9]*}}
define i64 @select_in_loop(i64 %n, i1 %c) "zor-metered" {
entry:
  %s0 = load i64, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1)
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %next, %loop ]
  %s = phi i64 [ %s0, %entry ], [ %t, %loop ]
  %k = select i1 %c, i64 -6067449364510244431, i64 81985529216486895
  %t = xor i64 %s, %k
  %next = add i64 %i, 1
  %again = icmp ult i64 %next, %n
  br i1 %again, label %loop, label %after
after:
  %l = select i1 %c, i64 -6067449364510244431, i64 81985529216486895
  %u = xor i64 %t, %l
  store i64 %u, i64* getelementptr inbounds ([2 x i64], [2 x i64]* @__zor_pending_counters, i64 0, i64 1)
  ret i64 %u
}

; CHECK: attributes #[[ASM]] = { nounwind readnone }
