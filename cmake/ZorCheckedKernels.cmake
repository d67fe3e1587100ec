# Checked builds of kernel modules, for the simulated device's checking
# mode (ZOR_SIMDEVICE_CHECK=1).
#
# zor_add_checked_kernel_module(<module> <unit> <dir> <base>)
#   Builds <dir>/<base>.checked.so (the target <module>_checked, built with
#   <module>) from the module's translation unit <unit>, compiled like the
#   CPU module but with the access-check pass (kernels/check_pass), which
#   routes every load, store and atomic outside the thread's locals through
#   the device's checks, and linked with the module's checking hooks. The
#   device loads it instead of <base>.so when it runs in the checking mode;
#   the normal module is not changed by any of this.
#
# Checked builds exist where the pass does: in zor's own tree, natively
# and in cross builds whose native build has built the pass
# (ZOR_NATIVE_BUILD_DIR). Elsewhere the function does nothing, and the
# checking mode runs the normal modules.
include_guard(GLOBAL)

set(ZOR_CHECK_HOOKS_SOURCE ${ZOR_KERNELS_DIR}/check_pass/module_hooks.cpp CACHE INTERNAL
    "The checking hooks compiled into every checked kernel module")
if(NOT EXISTS ${ZOR_CHECK_HOOKS_SOURCE})
  set(ZOR_CHECK_PASS_FILE "" CACHE INTERNAL "")
elseif(CMAKE_CROSSCOMPILING)
  if(NOT ZOR_NATIVE_BUILD_DIR)
    set(ZOR_NATIVE_BUILD_DIR ${ZOR_KERNELS_DIR}/../build)
  endif()
  set(zor_check_pass ${ZOR_NATIVE_BUILD_DIR}/lib/libzor_check_pass.so)
  if(EXISTS ${zor_check_pass})
    set(ZOR_CHECK_PASS_FILE ${zor_check_pass} CACHE INTERNAL "The access-check pass plug-in")
  else()
    message(STATUS "Checked kernel modules: none (${zor_check_pass} does not exist; "
      "build the target zor_check_pass in the native build first)")
    set(ZOR_CHECK_PASS_FILE "" CACHE INTERNAL "")
  endif()
else()
  set(ZOR_CHECK_PASS_FILE ${CMAKE_BINARY_DIR}/lib/libzor_check_pass.so CACHE INTERNAL
      "The access-check pass plug-in")
endif()

function(zor_add_checked_kernel_module name unit dir base)
  if(NOT ZOR_CHECK_PASS_FILE)
    return()
  endif()
  # The hooks are compiled once, without the pass (they must not check
  # their own accesses).
  if(NOT TARGET zor_check_module_hooks)
    add_library(zor_check_module_hooks OBJECT ${ZOR_CHECK_HOOKS_SOURCE})
    target_include_directories(zor_check_module_hooks PRIVATE ${ZOR_INCLUDE_DIR})
    set_target_properties(zor_check_module_hooks PROPERTIES
      POSITION_INDEPENDENT_CODE ON CXX_STANDARD 20 CXX_VISIBILITY_PRESET hidden)
  endif()
  set(target ${name}_checked)
  add_library(${target} MODULE ${unit} $<TARGET_OBJECTS:zor_check_module_hooks>)
  set_source_files_properties(${unit} PROPERTIES LANGUAGE CXX)
  target_compile_options(${target} PRIVATE -x c++ -ffp-contract=off
                         "-fpass-plugin=${ZOR_CHECK_PASS_FILE}")
  target_include_directories(${target} PRIVATE ${ZOR_INCLUDE_DIR})
  if("address" IN_LIST ZOR_SANITIZE)
    target_compile_options(${target} PRIVATE "SHELL:-mllvm -asan-globals=0")
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${base}.checked
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${ZOR_KERNELS_DIR}/seal_module.py;${ZOR_CHECK_PASS_FILE}")
  # Recompile when the pass changes.
  set_property(SOURCE ${unit} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${ZOR_CHECK_PASS_FILE})
  if(TARGET zor_check_pass)
    add_dependencies(${target} zor_check_pass)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ZOR_PYTHON3} ${ZOR_KERNELS_DIR}/seal_module.py $<TARGET_FILE:${target}>
    VERBATIM)
  add_dependencies(${name} ${target})
endfunction()
