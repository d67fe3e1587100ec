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
  if(ZOR_TEST_EMULATOR)
    list(APPEND ARG_ENV "ZOR_TEST_EMULATOR=${ZOR_TEST_EMULATOR}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${ARG_ENV}")
endfunction()
