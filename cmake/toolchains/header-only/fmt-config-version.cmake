# The version of the packaged fmt headers.
file(GLOB _zor_fmt_version_files /usr/lib/*/cmake/fmt/fmt-config-version.cmake)
list(FILTER _zor_fmt_version_files EXCLUDE REGEX "aarch64")
if(_zor_fmt_version_files)
  list(GET _zor_fmt_version_files 0 _zor_fmt_version_file)
  include(${_zor_fmt_version_file})
else()
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
