# The version of the packaged nlohmann_json headers.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake OPTIONAL RESULT_VARIABLE _zor_found)
if(NOT _zor_found)
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
