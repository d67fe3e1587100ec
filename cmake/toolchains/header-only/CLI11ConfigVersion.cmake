# The version of the packaged CLI11 headers.
include(/usr/share/cmake/CLI11/CLI11ConfigVersion.cmake OPTIONAL RESULT_VARIABLE _zor_found)
if(NOT _zor_found)
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
