# Test helpers shared by every folder.
find_package(GTest REQUIRED)
include(GoogleTest)

# zor_add_gtest(NAME SOURCES ... [LIBS ...] [ENV ...])
# Builds a GoogleTest executable and registers its cases with CTest.
# ENV entries (VAR=value) are set for every case, e.g. the loader path of
# the simulated device.
function(zor_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${ARG_ENV}")
endfunction()
