; An unsized scalar delete whose size the call site cannot know cannot be
; accounted: each form is an error that names the operator and says what to
; do (opt stops at the first error, so one form per file). Inside an inline
; function or template instance, the error is given at the author's call
; that reaches it, and names the instance. (Unsized array deletes are
; accounted by the array's header: allocator_accounting.ll.)
; RUN: rm -rf %t && %split-file %s %t
; RUN: not %opt -passes=zor-metering-count -disable-output %t/delete.ll 2>&1 | %FileCheck %s --check-prefix=DELETE
; RUN: not %opt -passes=zor-metering-count -disable-output %t/delete_aligned.ll 2>&1 | %FileCheck %s --check-prefix=ALIGNED
; RUN: not %opt -passes=zor-metering-count -disable-output %t/delete_nothrow.ll 2>&1 | %FileCheck %s --check-prefix=NOTHROW
; RUN: not %opt -passes=zor-metering-count -disable-output %t/in_instance.ll 2>&1 | %FileCheck %s --check-prefix=INSTANCE

; DELETE: error: {{.*}}in function release{{.*}}zor-metering: the deallocation size is unknown at this call of 'operator delete(void*)'{{.*}}build metered code with -fsized-deallocation
; ALIGNED: error: {{.*}}the deallocation size is unknown at this call of 'operator delete(void*, std::align_val_t)'
; NOTHROW: error: {{.*}}the deallocation size is unknown at this call of 'operator delete(void*, std::nothrow_t const&)'
; INSTANCE: error: author.cpp:7:3: in function author_code{{.*}}'operator delete(void*)'{{.*}}[in 'void release<int>(int*)', which this call of the author's code reaches]

;--- delete.ll
declare void @_ZdlPv(i8*)
define void @release(i8* %p) {
  call void @_ZdlPv(i8* %p)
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
;--- in_instance.ll
declare void @_ZdlPv(i8*)
define linkonce_odr void @_Z7releaseIiEvPT_(i32* %p) !dbg !7 {
  %b = bitcast i32* %p to i8*
  call void @_ZdlPv(i8* %b), !dbg !12
  ret void
}
define void @author_code(i32* %p) !dbg !8 {
  call void @_Z7releaseIiEvPT_(i32* %p), !dbg !11
  ret void
}
!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!3, !4}
!0 = distinct !DICompileUnit(language: DW_LANG_C_plus_plus_14, file: !1, emissionKind: LineTablesOnly)
!1 = !DIFile(filename: "author.cpp", directory: "/src")
!2 = !DIFile(filename: "library.h", directory: "/usr/include")
!3 = !{i32 2, !"Debug Info Version", i32 3}
!4 = !{i32 7, !"Dwarf Version", i32 5}
!5 = !DISubroutineType(types: !6)
!6 = !{}
!7 = distinct !DISubprogram(name: "release", scope: !2, file: !2, line: 3, type: !5, unit: !0)
!8 = distinct !DISubprogram(name: "author_code", scope: !1, file: !1, line: 6, type: !5, unit: !0)
!11 = !DILocation(line: 7, column: 3, scope: !8)
!12 = !DILocation(line: 4, column: 3, scope: !7)
