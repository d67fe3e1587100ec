# Produces the platform record of one build and checks it against the
# committed record (ZOR_RECORD_MODE=check) or rewrites it (update).
#   cmake -DZOR_RECORD_SETTINGS=<build>/records/record-settings.cmake
#         -DZOR_RECORD_MODE=check|update [-DZOR_RECORD_FILE_OVERRIDE=<record>]
#         -P records/record.cmake
# The record holds, as "name value" lines:
# - the fuel and signature of one call of the retired plug-in
#   (zor run lib/libsable_probe.so --json);
# - the GPU layer's counters after the fixed sequence of gpu_sequence.cpp.
cmake_minimum_required(VERSION 3.25)

if(NOT ZOR_RECORD_SETTINGS OR NOT EXISTS "${ZOR_RECORD_SETTINGS}")
  message(FATAL_ERROR "record.cmake: ZOR_RECORD_SETTINGS must name a build's records/record-settings.cmake")
endif()
include(${ZOR_RECORD_SETTINGS})
# Another record to compare with (the test of this script's own check).
if(ZOR_RECORD_FILE_OVERRIDE)
  set(ZOR_RECORD_FILE ${ZOR_RECORD_FILE_OVERRIDE})
endif()
if(NOT ZOR_RECORD_MODE MATCHES "^(check|update)$")
  message(FATAL_ERROR "record.cmake: ZOR_RECORD_MODE must be check or update, not '${ZOR_RECORD_MODE}'")
endif()
separate_arguments(emulator UNIX_COMMAND "${ZOR_RECORD_EMULATOR}")

# Runs a program of the build (under the emulator in cross builds) with the
# simulated device on its loader path; fails with its output unless it
# exits with status 0.
function(run_program out_var what)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${ZOR_RECORD_LIBRARY_PATH}" ${emulator} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${what} failed (status ${status})\ncommand: ${ZOR_RECORD_EMULATOR} ${command}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

run_program(report "zor run of the retired plug-in" ${ZOR_RECORD_ZOR} run ${ZOR_RECORD_PLUGIN} --json)
string(JSON fuel ERROR_VARIABLE json_error GET "${report}" fuel_used)
string(JSON signature ERROR_VARIABLE json_error2 GET "${report}" signature)
if(json_error OR json_error2)
  message(FATAL_ERROR "zor's report lacks fuel_used or signature: ${json_error} ${json_error2}\n${report}")
endif()

run_program(gpu "the GPU sequence" ${ZOR_RECORD_GPU_SEQUENCE} ${ZOR_RECORD_KERNELS})

set(record "# Figures of one build for ${ZOR_RECORD_PLATFORM}; regenerate with: scripts/records update\n")
string(APPEND record "# zor run lib/libsable_probe.so --json\n")
string(APPEND record "sable_probe.fuel_used ${fuel}\n")
string(APPEND record "sable_probe.signature ${signature}\n")
string(APPEND record "# records/gpu_sequence.cpp on the simulated device\n")
string(APPEND record "${gpu}")

if(ZOR_RECORD_MODE STREQUAL "update")
  file(WRITE ${ZOR_RECORD_FILE} "${record}")
  message(STATUS "wrote ${ZOR_RECORD_FILE}")
  return()
endif()

if(NOT EXISTS ${ZOR_RECORD_FILE})
  message(FATAL_ERROR "no record for ${ZOR_RECORD_PLATFORM} at ${ZOR_RECORD_FILE}; this build gives:\n${record}"
    "write it with: scripts/records update")
endif()
file(READ ${ZOR_RECORD_FILE} expected)
if(NOT record STREQUAL expected)
  message(FATAL_ERROR "this build's figures differ from ${ZOR_RECORD_FILE}\n"
    "--- recorded\n${expected}--- this build\n${record}"
    "If the change is intended, rewrite the records with: scripts/records update")
endif()
message(STATUS "${ZOR_RECORD_PLATFORM}: figures match ${ZOR_RECORD_FILE}")
