; Each refused route is an error naming the call (or the name) and what to
; use instead (opt stops at the first error, so one route per file). The
; source line comes from the call's debug location; the compile tests in
; metering/tests/escapes check it through clang.
; RUN: rm -rf %t && %split-file %s %t
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/malloc.ll 2>&1 | %FileCheck %s --check-prefix=MALLOC
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/mmap_address.ll 2>&1 | %FileCheck %s --check-prefix=MMAP
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/table.ll 2>&1 | %FileCheck %s --check-prefix=TABLE
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/asm.ll 2>&1 | %FileCheck %s --check-prefix=ASM
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/fuel.ll 2>&1 | %FileCheck %s --check-prefix=FUEL
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/check_fuel.ll 2>&1 | %FileCheck %s --check-prefix=CHECK-FUEL
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/thread.ll 2>&1 | %FileCheck %s --check-prefix=THREAD
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/sjlj.ll 2>&1 | %FileCheck %s --check-prefix=SJLJ
; RUN: not %opt -passes=zor-escape-routes -disable-output %t/recursion.ll 2>&1 | %FileCheck %s --check-prefix=RECURSION
; RUN: %opt -passes=zor-escape-routes -disable-output %t/metered.ll

; MALLOC: error: {{.*}}in function grab{{.*}}zor-metering: metered code may not call 'malloc': the C allocator's memory is not seen by the memory counters; allocate with new or a standard container
; MMAP: error: {{.*}}in function keep{{.*}}metered code may not take the address of 'mmap': it is outside the functions metered code may use{{.*}}allocate with new
; TABLE: error: {{.*}}the initialiser of 'table': metered code may not take the address of 'syscall'{{.*}}makes no system calls
; ASM: error: {{.*}}in function spin{{.*}}inline assembly may not be used in metered code
; FUEL: error: {{.*}}in function refill{{.*}}metered code may not name '__fuel_remaining': it belongs to the meters
; CHECK-FUEL: error: {{.*}}metered code may not name '__check_fuel'
; THREAD: error: {{.*}}may not call 'std::thread::_M_start_thread({{.*}}': it is outside{{.*}}runs on the host's thread
; SJLJ: error: {{.*}}may not use __builtin_setjmp
; RECURSION: error: {{.*}}in function __zor_metered_memcpy{{.*}}a metered routine may not hand its own bulk work to a metered routine

;--- malloc.ll
declare i8* @malloc(i64)
define i8* @grab(i64 %n) {
  %p = call i8* @malloc(i64 %n)
  ret i8* %p
}
;--- mmap_address.ll
declare i8* @mmap(i8*, i64, i32, i32, i32, i64)
define void @keep(i8* (i8*, i64, i32, i32, i32, i64)** %slot) {
  store i8* (i8*, i64, i32, i32, i32, i64)* @mmap, i8* (i8*, i64, i32, i32, i32, i64)** %slot
  ret void
}
;--- table.ll
declare i64 @syscall(i64, ...)
@table = global [1 x i8*] [i8* bitcast (i64 (i64, ...)* @syscall to i8*)]
define void @user() {
  ret void
}
;--- asm.ll
define void @spin() {
  call void asm sideeffect "syscall", "~{memory}"()
  ret void
}
;--- fuel.ll
@__fuel_remaining = external global i64
define void @refill() {
  store i64 1000000, i64* @__fuel_remaining
  ret void
}
;--- check_fuel.ll
declare void @__check_fuel(i64)
define void @refill() {
  call void @__check_fuel(i64 -1000000)
  ret void
}
;--- thread.ll
declare void @_ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(i8*, i8*, i8*)
define void @start(i8* %t, i8* %s) {
  call void @_ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(i8* %t, i8* %s, i8* null)
  ret void
}
;--- sjlj.ll
declare i32 @llvm.eh.sjlj.setjmp(i8*)
define i32 @jump(i8* %buffer) {
  %r = call i32 @llvm.eh.sjlj.setjmp(i8* %buffer)
  ret i32 %r
}
;--- recursion.ll
declare void @llvm.memcpy.p0i8.p0i8.i64(i8*, i8*, i64, i1)
define i8* @__zor_metered_memcpy(i8* %d, i8* %s, i64 %n) {
  call void @llvm.memcpy.p0i8.p0i8.i64(i8* %d, i8* %s, i64 %n, i1 false)
  ret i8* %d
}
;--- metered.ll
; A function metered by an earlier run is not looked at again.
declare void @__check_fuel(i64)
define void @already() "zor-metered" {
  call void @__check_fuel(i64 0)
  ret void
}
