# Kernel modules: CUDA-style .cu sources, built twice from one text.
#
# - The CPU module for the simulated device: an ELF shared object compiled
#   as C++ through the shim in kernels/zor_kernel.h, with floating-point
#   contraction off so that its results match the GPU build bit for bit,
#   and sealed (seal_module.py) because the device loads sealed modules
#   only.
# - PTX for a real GPU, where nvcc is installed (never in cross builds):
#   nvcc -ptx without fused multiply-add, with IEEE division and square root
#   and without flush-to-zero, for the same bits as the CPU build. The tests
#   kernel_ptx_<module>_<sm> check it with ptxas for each of
#   ZOR_PTXAS_ARCHS.
#
# A module of several sources is compiled as one translation unit, a
# generated .cu that includes them all, in both builds.
#
# zor_add_kernel_module(<module> [SOURCES] <sources>...
#                       [OUTPUT_DIRECTORY <dir>] [OUTPUT_NAME <base>])
#   Builds <dir>/<base>.so (the target <module>) and, where nvcc is
#   installed, <dir>/<base>.ptx (the target <module>_ptx, built with the
#   module). The defaults are <lib>/kernels and <module>, where <lib> is
#   the calling project's CMAKE_LIBRARY_OUTPUT_DIRECTORY, or the calling
#   folder's build folder when it sets none. Sources are relative to the
#   calling folder; a kernel source includes "kernels/zor_kernel.h". Both
#   builds see ZOR_INCLUDE_DIR and the calling folder's include
#   directories.
#
# Used in the tree and from the installed package alike: everything the
# function needs is a cache variable set when this file is included
# (ZOR_KERNELS_DIR: vector_search.cu, seal_module.py and
# register_kernels.py; ZOR_INCLUDE_DIR:
# the folder the kernel headers are included from), so it works from any
# folder of any project.
include_guard(GLOBAL)

if(NOT ZOR_KERNELS_DIR OR NOT ZOR_INCLUDE_DIR)
  message(FATAL_ERROR "ZorKernels.cmake: ZOR_KERNELS_DIR and ZOR_INCLUDE_DIR must be set first "
    "(by ZorAlgorithm.cmake in the tree, by find_package(zor) outside it)")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZOR_PYTHON3 ${Python3_EXECUTABLE} CACHE INTERNAL "Python that seals kernel modules")

option(ZOR_PTX "Build each kernel module as PTX too, where nvcc is installed" ON)
set(ZOR_PTX_ARCH compute_80 CACHE STRING "Virtual architecture of the PTX modules (nvcc -arch)")
set(ZOR_PTXAS_ARCHS sm_80 sm_90 CACHE STRING "GPU architectures the PTX modules are checked for")
set(ZOR_NVCC_FLAGS "" CACHE STRING "Further nvcc options, e.g. -ccbin g++-12 for its host compiler")
# The most dynamic shared memory a launch may ask for (the simulated
# device's opt-in maximum per block); each worker of a module with extern
# __shared__ arrays holds this much thread-local storage.
set(ZOR_KERNEL_DYNAMIC_SHARED_BYTES 166912 CACHE STRING "Dynamic shared memory of CPU kernel modules, bytes")
find_program(ZOR_CXXFILT NAMES llvm-cxxfilt-14 llvm-cxxfilt c++filt DOC "demangler, to register kernels by their C++ names")
if(NOT ZOR_CXXFILT)
  message(FATAL_ERROR "ZorKernels.cmake: no demangler (llvm-cxxfilt or c++filt) found")
endif()
if(ZOR_PTX AND NOT CMAKE_CROSSCOMPILING)
  find_program(ZOR_NVCC nvcc HINTS ENV CUDA_PATH ENV CUDA_HOME PATH_SUFFIXES bin
               PATHS /usr/local/cuda/bin DOC "nvcc, for the PTX modules")
  if(ZOR_NVCC)
    get_filename_component(zor_nvcc_dir ${ZOR_NVCC} DIRECTORY)
    find_program(ZOR_PTXAS ptxas HINTS ${zor_nvcc_dir} DOC "ptxas, to check the PTX modules")
  endif()
endif()
if(ZOR_PTX AND NOT CMAKE_CROSSCOMPILING AND ZOR_NVCC)
  set(ZOR_BUILD_PTX ON CACHE INTERNAL "")
  message(STATUS "Kernel modules: CPU modules and PTX (${ZOR_NVCC}, ${ZOR_PTX_ARCH})")
else()
  set(ZOR_BUILD_PTX OFF CACHE INTERNAL "")
  message(STATUS "Kernel modules: CPU modules only (no nvcc)")
endif()

# The thread-loop split pass (kernels/thread_loop_pass), with which CPU
# modules are compiled where it exists: in zor's tree (a cross build takes
# it from its native build, ZOR_NATIVE_BUILD_DIR) and in the installed
# package (ZOR_THREAD_LOOP_PASS_FILE, set by zorConfig.cmake). It only
# makes guarded element-wise kernels vectorise; without it modules compute
# the same, more slowly.
if(EXISTS ${ZOR_KERNELS_DIR}/thread_loop_pass/CMakeLists.txt)
  # zor's own tree. (Cache variables: this file may first be read in a
  # folder's scope.)
  set(ZOR_THREAD_LOOP_PASS_TARGET "" CACHE INTERNAL "Builds ZOR_THREAD_LOOP_PASS_FILE")
  if(NOT CMAKE_CROSSCOMPILING)
    set(ZOR_THREAD_LOOP_PASS_FILE ${CMAKE_BINARY_DIR}/lib/libzor_thread_loop_pass.so CACHE INTERNAL
        "The thread-loop pass")
    set(ZOR_THREAD_LOOP_PASS_TARGET zor_thread_loop_pass CACHE INTERNAL "Builds ZOR_THREAD_LOOP_PASS_FILE")
  else()
    if(NOT ZOR_NATIVE_BUILD_DIR)
      set(ZOR_NATIVE_BUILD_DIR ${ZOR_KERNELS_DIR}/../build)
    endif()
    if(EXISTS ${ZOR_NATIVE_BUILD_DIR}/lib/libzor_thread_loop_pass.so)
      set(ZOR_THREAD_LOOP_PASS_FILE ${ZOR_NATIVE_BUILD_DIR}/lib/libzor_thread_loop_pass.so CACHE INTERNAL
          "The thread-loop pass")
    else()
      message(STATUS "Kernel modules: without the thread-loop pass (build the target zor_thread_loop_pass "
        "in the native build ${ZOR_NATIVE_BUILD_DIR} first)")
      set(ZOR_THREAD_LOOP_PASS_FILE "" CACHE INTERNAL "The thread-loop pass")
    endif()
  endif()
elseif(NOT DEFINED ZOR_THREAD_LOOP_PASS_FILE)
  # An installation without the pass (zorConfig.cmake sets it where there is one).
  set(ZOR_THREAD_LOOP_PASS_FILE "" CACHE INTERNAL "The thread-loop pass")
endif()

# Checked builds for the simulated device's checking mode, where available.
include(${CMAKE_CURRENT_LIST_DIR}/ZorCheckedKernels.cmake OPTIONAL)

function(zor_add_kernel_module name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY;OUTPUT_NAME" "SOURCES" ${ARGN})
  set(given ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  if(NOT given)
    message(FATAL_ERROR "zor_add_kernel_module(${name}): no sources given")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    if(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
      set(ARG_OUTPUT_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/kernels)
    else()
      set(ARG_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/kernels)
    endif()
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  set(sources "")
  foreach(src IN LISTS given)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "zor_add_kernel_module(${name}): no such kernel source: ${src}")
    endif()
    list(APPEND sources ${src})
  endforeach()

  # One translation unit per module: the source itself, or a generated
  # file that includes every source in the order given.
  list(LENGTH sources source_count)
  if(source_count EQUAL 1)
    set(unit ${sources})
  else()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_module.cu)
    set(text "// Generated by zor_add_kernel_module(${name}): its sources as one translation unit.\n")
    foreach(src IN LISTS sources)
      string(APPEND text "#include \"${src}\"\n")
    endforeach()
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
  endif()

  # CPU module, in two steps: the unit compiled alone shows which kernels,
  # globals and extern __shared__ arrays it has (register_kernels.py reads
  # its symbols); the module is then the generated file that includes the
  # unit and registers them (and defines the worker's dynamic shared
  # memory). -x c++: clang would otherwise take a .cu file for CUDA.
  set_source_files_properties(${unit} PROPERTIES LANGUAGE CXX)
  set(registry ${CMAKE_CURRENT_BINARY_DIR}/${name}_registry.cpp)
  add_library(${name}_scan OBJECT EXCLUDE_FROM_ALL ${unit})
  add_library(${name} MODULE ${registry})
  foreach(target ${name}_scan ${name})
    target_compile_options(${target} PRIVATE -x c++ -ffp-contract=off)
    target_include_directories(${target} PRIVATE ${ZOR_INCLUDE_DIR})
    if("address" IN_LIST ZOR_SANITIZE)
      # A module's globals are device memory whose sizes the device reports;
      # AddressSanitizer's redzones around them would change those sizes.
      # Their code is still checked.
      target_compile_options(${target} PRIVATE "SHELL:-mllvm -asan-globals=0")
    endif()
    set_target_properties(${target} PROPERTIES
      CXX_STANDARD 20
      CXX_STANDARD_REQUIRED ON
      CXX_EXTENSIONS OFF
      POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
  endforeach()
  add_custom_command(OUTPUT ${registry}
    COMMAND ${ZOR_PYTHON3} ${ZOR_KERNELS_DIR}/register_kernels.py
            --cxxfilt ${ZOR_CXXFILT} --unit ${unit} --object $<TARGET_OBJECTS:${name}_scan>
            --registry ${registry}
            --shared-bytes ${ZOR_KERNEL_DYNAMIC_SHARED_BYTES}
    DEPENDS ${name}_scan $<TARGET_OBJECTS:${name}_scan> ${ZOR_KERNELS_DIR}/register_kernels.py
    COMMENT "Registering the kernels of kernel module ${name}"
    VERBATIM)
  if(ZOR_THREAD_LOOP_PASS_FILE)
    target_compile_options(${name} PRIVATE "-fpass-plugin=${ZOR_THREAD_LOOP_PASS_FILE}")
    # Recompile when the pass changes.
    set_property(SOURCE ${registry} APPEND PROPERTY OBJECT_DEPENDS ${ZOR_THREAD_LOOP_PASS_FILE})
    if(ZOR_THREAD_LOOP_PASS_TARGET)
      add_dependencies(${name} ${ZOR_THREAD_LOOP_PASS_TARGET})
    endif()
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    LINK_DEPENDS ${ZOR_KERNELS_DIR}/seal_module.py)
  # The simulated device loads sealed modules only.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${ZOR_PYTHON3} ${ZOR_KERNELS_DIR}/seal_module.py $<TARGET_FILE:${name}>
    VERBATIM)
  if(COMMAND zor_add_checked_kernel_module)
    zor_add_checked_kernel_module(${name} ${registry} ${ARG_OUTPUT_DIRECTORY} ${ARG_OUTPUT_NAME})
  endif()

  if(NOT ZOR_BUILD_PTX)
    return()
  endif()
  set(ptx ${ARG_OUTPUT_DIRECTORY}/${ARG_OUTPUT_NAME}.ptx)
  set(depfile ${CMAKE_CURRENT_BINARY_DIR}/${name}.ptx.d)
  separate_arguments(extra_flags UNIX_COMMAND "${ZOR_NVCC_FLAGS}")
  add_custom_command(OUTPUT ${ptx}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIRECTORY}
    COMMAND ${ZOR_NVCC} -ptx -arch=${ZOR_PTX_ARCH}
            -fmad=false -prec-div=true -prec-sqrt=true -ftz=false
            ${extra_flags} "-I$<JOIN:$<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>,;-I>"
            -MD -MF ${depfile} -MT ${ptx}
            -x cu ${unit} -o ${ptx}
    DEPENDS ${unit} ${sources}
    DEPFILE ${depfile}
    COMMENT "Building PTX of kernel module ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name}_ptx ALL DEPENDS ${ptx})
  add_dependencies(${name} ${name}_ptx)
  # zor's own build registers the ptxas checks only when it builds its
  # tests; a project that uses the package gets them for its modules.
  if(ZOR_PTXAS AND NOT (DEFINED ZOR_BUILD_TESTS AND NOT ZOR_BUILD_TESTS))
    foreach(arch IN LISTS ZOR_PTXAS_ARCHS)
      add_test(NAME kernel_ptx_${name}_${arch} COMMAND ${ZOR_PTXAS} -arch=${arch} ${ptx} -o /dev/null)
    endforeach()
  endif()
endfunction()
