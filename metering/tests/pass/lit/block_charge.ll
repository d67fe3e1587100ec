; Block by block: the arms of branches charged where they are (their select
; form is tested in select_charges.ll).
; RUN: %opt -load=%pass -zor-metering-select-charges=false -passes="zor-metering-count,verify" -S %s | %FileCheck %s

target datalayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
target triple = "x86_64-pc-linux-gnu"

declare void @llvm.lifetime.start.p0i8(i64, i8*)
declare void @llvm.lifetime.end.p0i8(i64, i8*)
declare void @llvm.dbg.value(metadata, metadata, metadata)

; Each block adds its charge (its instructions, PHIs excluded) to the pending
; fuel and xors its constant into the pending signature at its entry, before
; its own work and after its PHIs: unordered accesses of the two halves of
; the thread's pending pair.
; CHECK-LABEL: define i32 @two_blocks(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    [[F0:%.*]] = load atomic i64, i64* [[FUEL:getelementptr inbounds \(\[2 x i64\], \[2 x i64\]\* @__zor_pending_counters, i64 0, i64 0\)]] unordered, align 8, !tbaa [[FUELT:![0-9]+]]
; CHECK-NEXT:    [[F1:%.*]] = add i64 [[F0]], 2
; CHECK-NEXT:    store atomic i64 [[F1]], i64* [[FUEL]] unordered, align 8, !tbaa [[FUELT]]
; CHECK-NEXT:    [[S0:%.*]] = load atomic i64, i64* [[SIG:getelementptr inbounds \(\[2 x i64\], \[2 x i64\]\* @__zor_pending_counters, i64 0, i64 1\)]] unordered, align 8, !tbaa [[SIGT:![0-9]+]]
; CHECK-NEXT:    [[S1:%.*]] = xor i64 [[S0]], {{-?[0-9]+}}
; CHECK-NEXT:    store atomic i64 [[S1]], i64* [[SIG]] unordered, align 8, !tbaa [[SIGT]]
; CHECK-NEXT:    %c = icmp sgt i32 %x, 0
; CHECK:       then:
; CHECK-NEXT:    load atomic i64, i64* [[FUEL]]
; CHECK-NEXT:    add i64 {{%.*}}, 3
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    load atomic i64, i64* [[SIG]]
; CHECK-NEXT:    xor i64 {{%.*}}, {{-?[0-9]+}}
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    %v = load i32, i32* %p
; CHECK:       done:
; CHECK-NEXT:    %r = phi i32
; CHECK-NEXT:    load atomic i64, i64* [[FUEL]]
; CHECK-NEXT:    add i64 {{%.*}}, 1
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    load atomic i64, i64* [[SIG]]
; CHECK-NEXT:    xor i64 {{%.*}}, {{-?[0-9]+}}
; CHECK-NEXT:    store atomic i64
; CHECK-NEXT:    ret i32 %r
define i32 @two_blocks(i32 %x, i32* %p) {
entry:
  %c = icmp sgt i32 %x, 0
  br i1 %c, label %then, label %done
then:
  %v = load i32, i32* %p
  %y = add i32 %x, %v
  br label %done
done:
  %r = phi i32 [ %x, %entry ], [ %y, %then ]
  ret i32 %r
}

; Lifetime markers and debug intrinsics are not charged: their presence
; depends on -O and -g, the charge must not; nor are bitcasts. (alloca,
; store, load, ret = 4)
; CHECK-LABEL: define i32 @markers(
; CHECK:         add i64 {{%.*}}, 4
; CHECK-NOT:     add i64
; CHECK:         ret i32
define i32 @markers(i32 %x) {
entry:
  %slot = alloca i32
  %raw = bitcast i32* %slot to i8*
  call void @llvm.lifetime.start.p0i8(i64 4, i8* %raw)
  call void @llvm.dbg.value(metadata i32 %x, metadata !3, metadata !DIExpression()), !dbg !5
  store i32 %x, i32* %slot
  %v = load i32, i32* %slot
  call void @llvm.lifetime.end.p0i8(i64 4, i8* %raw)
  ret i32 %v
}

; A block of more than 76 instructions is charged 76.
; CHECK-LABEL: define i32 @big(
; CHECK:         add i64 {{%.*}}, 76
define i32 @big(i32 %a) {
  %x1 = add i32 %a, 1
  %x2 = add i32 %x1, 1
  %x3 = add i32 %x2, 1
  %x4 = add i32 %x3, 1
  %x5 = add i32 %x4, 1
  %x6 = add i32 %x5, 1
  %x7 = add i32 %x6, 1
  %x8 = add i32 %x7, 1
  %x9 = add i32 %x8, 1
  %x10 = add i32 %x9, 1
  %y1 = mul i32 %x10, %x1
  %y2 = mul i32 %y1, %x2
  %y3 = mul i32 %y2, %x3
  %y4 = mul i32 %y3, %x4
  %y5 = mul i32 %y4, %x5
  %y6 = mul i32 %y5, %x6
  %y7 = mul i32 %y6, %x7
  %y8 = mul i32 %y7, %x8
  %y9 = mul i32 %y8, %x9
  %y10 = mul i32 %y9, %x10
  %z1 = xor i32 %y10, %y1
  %z2 = xor i32 %z1, %y2
  %z3 = xor i32 %z2, %y3
  %z4 = xor i32 %z3, %y4
  %z5 = xor i32 %z4, %y5
  %z6 = xor i32 %z5, %y6
  %z7 = xor i32 %z6, %y7
  %z8 = xor i32 %z7, %y8
  %z9 = xor i32 %z8, %y9
  %z10 = xor i32 %z9, %y10
  %w1 = sub i32 %z10, %z1
  %w2 = sub i32 %w1, %z2
  %w3 = sub i32 %w2, %z3
  %w4 = sub i32 %w3, %z4
  %w5 = sub i32 %w4, %z5
  %w6 = sub i32 %w5, %z6
  %w7 = sub i32 %w6, %z7
  %w8 = sub i32 %w7, %z8
  %w9 = sub i32 %w8, %z9
  %w10 = sub i32 %w9, %z10
  %v1 = or i32 %w10, %w1
  %v2 = or i32 %v1, %w2
  %v3 = or i32 %v2, %w3
  %v4 = or i32 %v3, %w4
  %v5 = or i32 %v4, %w5
  %v6 = or i32 %v5, %w6
  %v7 = or i32 %v6, %w7
  %v8 = or i32 %v7, %w8
  %v9 = or i32 %v8, %w9
  %v10 = or i32 %v9, %w10
  %u1 = and i32 %v10, %v1
  %u2 = and i32 %u1, %v2
  %u3 = and i32 %u2, %v3
  %u4 = and i32 %u3, %v4
  %u5 = and i32 %u4, %v5
  %u6 = and i32 %u5, %v6
  %u7 = and i32 %u6, %v7
  %u8 = and i32 %u7, %v8
  %u9 = and i32 %u8, %v9
  %u10 = and i32 %u9, %v10
  %t1 = shl i32 %u10, 1
  %t2 = shl i32 %t1, 1
  %t3 = shl i32 %t2, 1
  %t4 = shl i32 %t3, 1
  %t5 = shl i32 %t4, 1
  %t6 = shl i32 %t5, 1
  %t7 = shl i32 %t6, 1
  %t8 = shl i32 %t7, 1
  %t9 = shl i32 %t8, 1
  %t10 = shl i32 %t9, 1
  %s1 = add i32 %t10, %u1
  %s2 = add i32 %s1, %u2
  %s3 = add i32 %s2, %u3
  %s4 = add i32 %s3, %u4
  %s5 = add i32 %s4, %u5
  %s6 = add i32 %s5, %u6
  %s7 = add i32 %s6, %u7
  %s8 = add i32 %s7, %u8
  %s9 = add i32 %s8, %u9
  %s10 = add i32 %s9, %u10
  ret i32 %s10
}

; The marker of metered functions is set, so a second run counts nothing.
; CHECK: attributes #{{[0-9]+}} = { {{.*}}"zor-metered" }

!llvm.module.flags = !{!0}
!llvm.dbg.cu = !{!1}
!0 = !{i32 2, !"Debug Info Version", i32 3}
!1 = distinct !DICompileUnit(language: DW_LANG_C99, file: !2, emissionKind: FullDebug)
!2 = !DIFile(filename: "markers.c", directory: "/")
!3 = !DILocalVariable(name: "x", scope: !4, file: !2, line: 1)
!4 = distinct !DISubprogram(name: "markers", scope: !2, file: !2, line: 1, spFlags: DISPFlagDefinition, unit: !1)
!5 = !DILocation(line: 1, scope: !4)
