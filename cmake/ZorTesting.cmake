# Test helpers shared by every folder.
# A cross build compiles GoogleTest from the sources Debian ships, since
# the packaged libraries are for the build machine only.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names its targets GTest::… from 1.11 on.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# zor_add_gtest(NAME SOURCES ... [LIBS ...] [ENV ...])
# Builds a GoogleTest executable and registers its cases with CTest.
# ENV entries (VAR=value) are set for every case, e.g. the loader path of
# the simulated device. In cross builds every case also gets
# ZOR_TEST_EMULATOR, the emulator command line (words separated by spaces)
# that a test puts in front of any program of the build it runs itself:
# CTest runs the test through the emulator, but the emulator does not
# follow an exec into another foreign program.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " ZOR_TEST_EMULATOR)
else()
  set(ZOR_TEST_EMULATOR "")
endif()

function(zor_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  # Test discovery passes properties on as a flat list, losing empty values
  # and splitting list values, so each environment property gets exactly
  # one non-empty value: ENV's in ENVIRONMENT, the emulator's in
  # ENVIRONMENT_MODIFICATION.
  list(LENGTH ARG_ENV env_entries)
  if(env_entries GREATER 1)
    message(FATAL_ERROR "zor_add_gtest(${name}): give at most one ENV entry (test discovery splits "
      "a list into separate arguments); join paths with ':' within one entry")
  endif()
  set(env_properties "")
  if(ARG_ENV)
    list(APPEND env_properties ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ZOR_TEST_EMULATOR)
    list(APPEND env_properties ENVIRONMENT_MODIFICATION "ZOR_TEST_EMULATOR=set:${ZOR_TEST_EMULATOR}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ZOR_TEST_EMULATOR)
    # GoogleTest starts the child of a "threadsafe" death test by exec'ing
    # its own argv[0]. Under the emulator argv[0] is a small launcher that
    # starts the test under the emulator again, with itself as argv[0].
    set(launcher ${CMAKE_BINARY_DIR}/test-launchers/${name})
    file(GENERATE OUTPUT ${launcher}
      CONTENT "#!/bin/sh\nexec ${ZOR_TEST_EMULATOR} -0 \"$0\" \"$<TARGET_FILE:${name}>\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR};-0;${launcher}")
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  # Without ZOR_BUILD_TESTS (zor added to another project) the executable
  # stays defined, for the settings other folders make on it, but is
  # neither built by default nor registered.
  if(NOT ZOR_BUILD_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${env_properties})
endfunction()

# zor_add_device_test(NAME SOURCES ... [LIBS ...] [DEPENDS ...])
# A test of the simulated device through simdevice/tests/sim_driver.h,
# which opens lib/simdevice/libcuda.so (SIMDEVICE_LIBRARY) and the kernel
# modules in lib/kernels (KERNELS_DIR); DEPENDS names the modules it loads.
# Every SimDriver is another copy of the device, with its initial-exec
# thread-local block in glibc's spare static TLS, so the test runs with
# more of it than glibc's default.
function(zor_add_device_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  find_package(Threads REQUIRED)
  zor_add_gtest(${name}
    SOURCES ${ARG_SOURCES}
    LIBS simdevice_test_support ${CMAKE_DL_LIBS} Threads::Threads ${ARG_LIBS}
    ENV GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536)
  target_compile_definitions(${name} PRIVATE
    SIMDEVICE_LIBRARY="$<TARGET_FILE:simdevice>"
    KERNELS_DIR="${CMAKE_BINARY_DIR}/lib/kernels")
  add_dependencies(${name} simdevice ${ARG_DEPENDS})
endfunction()

# Sanitizer builds: every test of the tree runs with the sanitizers'
# options, whether CTest is started by scripts/test-sanitizer or by hand,
# from the top of the tree or from any folder of it. A finding stops the
# program that made it (halt_on_error), reported and with a non-zero exit
# status rather than a core dump (abort_on_error=0). Leak checking stays on
# under ASan; the only leaks suppressed are those inside NVIDIA's
# libraries, whose code is not ours (they keep process-wide state they
# never free). Options already in the environment win.
#
# The options are set in CTest's own environment, by a file every test
# folder's CTestTestfile includes, and every test inherits them: a test's
# ENVIRONMENT property could carry only one variable for the discovered
# GoogleTest cases (discovery passes properties on as a flat list).
function(zor_sanitizer_test_environment)
  if(NOT ZOR_SANITIZE)
    return()
  endif()
  set(suppressions ${CMAKE_BINARY_DIR}/lsan.supp)
  file(WRITE ${suppressions} "\
leak:libcublas.so
leak:libcublasLt.so
leak:libcurand.so
leak:libnvrtc.so
leak:libnvrtc-builtins.so
leak:libcudart.so
")
  set(options
    "LSAN_OPTIONS=suppressions=${suppressions}:print_suppressions=0"
    "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0:halt_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4")
  set(script "# Sanitizer options for the tests of this tree (cmake/ZorTesting.cmake).\n")
  foreach(entry IN LISTS options)
    string(FIND "${entry}" "=" at)
    string(SUBSTRING "${entry}" 0 ${at} name)
    math(EXPR value_at "${at} + 1")
    string(SUBSTRING "${entry}" ${value_at} -1 value)
    string(APPEND script "if(NOT DEFINED ENV{${name}})\n  set(ENV{${name}} [==[${value}]==])\nendif()\n")
  endforeach()
  set(environment_file ${CMAKE_BINARY_DIR}/sanitizer-test-environment.cmake)
  file(WRITE ${environment_file} "${script}")
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    # First, so that test discovery runs with the options too.
    get_property(includes DIRECTORY ${folder} PROPERTY TEST_INCLUDE_FILES)
    set_property(DIRECTORY ${folder} PROPERTY TEST_INCLUDE_FILES ${environment_file} ${includes})
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
  endwhile()
endfunction()
# After the whole tree is read, when every folder is known.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zor_sanitizer_test_environment)
