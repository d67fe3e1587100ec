# Pass plug-ins of the build machine's clang-14 and opt-14 (the metering
# pass, the access-check pass, the thread-loop split pass), and the lit
# tests that run them. A plug-in is loaded into the compiler and resolves
# LLVM's symbols from the compiler's libLLVM-14.so, so it is built against
# LLVM 14's headers and links no LLVM. It runs on the build machine only:
# cross builds take the plug-ins from a native build and include nothing
# of this file.
#
#   zor_add_pass_plugin(TARGET source...)
#       lib/lib<TARGET>.so in the build tree.
#   zor_add_lit_test(NAME DIR EXEC_ROOT [PARAMS key=value...])
#       a CTest test running LLVM's lit over the tests in DIR, with each
#       PARAMS entry given as --param, zor_exec_root=EXEC_ROOT (where lit
#       writes its output) and zor_lit_common, the settings every suite's
#       lit.cfg.py loads (cmake/lit.common.cfg.py).

find_program(ZOR_LLVM_CONFIG NAMES llvm-config-14 REQUIRED)
execute_process(COMMAND ${ZOR_LLVM_CONFIG} --includedir
                OUTPUT_VARIABLE ZOR_LLVM_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${ZOR_LLVM_CONFIG} --bindir
                OUTPUT_VARIABLE ZOR_LLVM_BIN_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

function(zor_add_pass_plugin target)
  add_library(${target} MODULE ${ARGN})
  target_include_directories(${target} SYSTEM PRIVATE ${ZOR_LLVM_INCLUDE_DIR})
  target_compile_definitions(${target} PRIVATE
    __STDC_CONSTANT_MACROS __STDC_FORMAT_MACROS __STDC_LIMIT_MACROS)
  # The compiler it is loaded into carries no sanitizer runtime: none of
  # the tree's sanitizer or fuzzing flags. LLVM is built without RTTI and
  # exceptions.
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wno-unused-parameter -fno-rtti -fno-exceptions)
  set_target_properties(${target} PROPERTIES
    PREFIX "lib" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endfunction()

if(ZOR_BUILD_TESTS)
  find_program(ZOR_OPT NAMES opt-14 HINTS ${ZOR_LLVM_BIN_DIR} REQUIRED)
  find_program(ZOR_FILECHECK NAMES FileCheck-14 FileCheck HINTS ${ZOR_LLVM_BIN_DIR} REQUIRED)
  find_program(ZOR_SPLIT_FILE NAMES split-file-14 split-file HINTS ${ZOR_LLVM_BIN_DIR} REQUIRED)
  set(ZOR_LIT ${ZOR_LLVM_BIN_DIR}/../build/utils/lit/lit.py)
  if(NOT EXISTS ${ZOR_LIT})
    set(ZOR_LIT /usr/lib/llvm-14/build/utils/lit/lit.py)
  endif()
  # lit runs with the system's Python, which LLVM's lit is packaged for.
  find_program(ZOR_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT ZOR_PYTHON)
    find_program(ZOR_PYTHON NAMES python3 REQUIRED)
  endif()
endif()

set(ZOR_LIT_COMMON ${CMAKE_CURRENT_LIST_DIR}/lit.common.cfg.py)

function(zor_add_lit_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DIR;EXEC_ROOT" "PARAMS")
  set(params "")
  foreach(param IN LISTS arg_PARAMS)
    list(APPEND params --param ${param})
  endforeach()
  add_test(NAME ${arg_NAME}
    COMMAND ${ZOR_PYTHON} ${ZOR_LIT} -sv ${params} --param zor_exec_root=${arg_EXEC_ROOT}
      --param zor_lit_common=${ZOR_LIT_COMMON} ${arg_DIR})
endfunction()
