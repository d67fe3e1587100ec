; A deallocation whose size the call site does not know cannot be accounted:
; each unsized operator delete form is an error that names the operator and
; says what to do (opt stops at the first error, so one form per file).
; RUN: rm -rf %t && %split-file %s %t
; RUN: not %opt -passes=zor-metering-count -disable-output %t/delete.ll 2>&1 | %FileCheck %s --check-prefix=DELETE
; RUN: not %opt -passes=zor-metering-count -disable-output %t/delete_array.ll 2>&1 | %FileCheck %s --check-prefix=ARRAY
; RUN: not %opt -passes=zor-metering-count -disable-output %t/delete_aligned.ll 2>&1 | %FileCheck %s --check-prefix=ALIGNED
; RUN: not %opt -passes=zor-metering-count -disable-output %t/delete_nothrow.ll 2>&1 | %FileCheck %s --check-prefix=NOTHROW

; DELETE: error: {{.*}}in function release{{.*}}zor-metering: the deallocation size is unknown at this call of 'operator delete(void*)'{{.*}}build metered code with -fsized-deallocation
; ARRAY: error: {{.*}}the deallocation size is unknown at this call of 'operator delete[](void*)'
; ALIGNED: error: {{.*}}the deallocation size is unknown at this call of 'operator delete(void*, std::align_val_t)'
; NOTHROW: error: {{.*}}the deallocation size is unknown at this call of 'operator delete(void*, std::nothrow_t const&)'

;--- delete.ll
declare void @_ZdlPv(i8*)
define void @release(i8* %p) {
  call void @_ZdlPv(i8* %p)
  ret void
}
;--- delete_array.ll
declare void @_ZdaPv(i8*)
define void @release(i8* %p) {
  call void @_ZdaPv(i8* %p)
  ret void
}
;--- delete_aligned.ll
declare void @_ZdlPvSt11align_val_t(i8*, i64)
define void @release(i8* %p) {
  call void @_ZdlPvSt11align_val_t(i8* %p, i64 32)
  ret void
}
;--- delete_nothrow.ll
%"struct.std::nothrow_t" = type { i8 }
declare void @_ZdlPvRKSt9nothrow_t(i8*, %"struct.std::nothrow_t"*)
define void @release(i8* %p, %"struct.std::nothrow_t"* %nt) {
  call void @_ZdlPvRKSt9nothrow_t(i8* %p, %"struct.std::nothrow_t"* %nt)
  ret void
}
