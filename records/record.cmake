# Produces the platform record of one build and checks it against the
# committed record (ZOR_RECORD_MODE=check) or rewrites it (update).
#   cmake -DZOR_RECORD_SETTINGS=<build>/records/record-settings.cmake
#         -DZOR_RECORD_MODE=check|update [-DZOR_RECORD_FILE_OVERRIDE=<record>]
#         -P records/record.cmake
# The record holds, as "name value" lines:
# - the fuel and signature of one call of the retired plug-in
#   (zor run lib/libsable_probe.so --json);
# - the GPU layer's counters after the fixed sequence of gpu_sequence.cpp;
# - the cluster count, instance draw and content hash of generated
#   instances (zor generate --json), or the refusal of an empty track.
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
set(library_path "${ZOR_RECORD_LIBRARY_PATH}")
function(run_program out_var what)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${library_path}" ${emulator} ${ARGN}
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

# The GPU sequence's cuBLAS is the stand-in, ahead of lib/simdevice's
# simulated one.
set(library_path "${ZOR_RECORD_GPU_SEQUENCE_LIBRARY_PATH}")
run_program(gpu "the GPU sequence" ${ZOR_RECORD_GPU_SEQUENCE} ${ZOR_RECORD_KERNELS})
set(library_path "${ZOR_RECORD_LIBRARY_PATH}")

# Instances: the same seed and track must give the same bytes on every
# platform and with any number of device workers. Each entry is
# "label|track|seed option"; query_count 0 records the driver's refusal of
# the empty grid instead of a hash.
set(zero_seed 0000000000000000000000000000000000000000000000000000000000000000)
set(first_byte_one 0100000000000000000000000000000000000000000000000000000000000000)
set(instance_table
  "q0.zero|query_count=0|--seed=${zero_seed}"
  "q1.zero|query_count=1|--seed=${zero_seed}"
  "q10.zero|query_count=10|--seed=${zero_seed}"
  "q35.zero|query_count=35|--seed=${zero_seed}"
  "q1.first_byte_one|query_count=1|--seed=${first_byte_one}"
  "q10.first_byte_one|query_count=10|--seed=${first_byte_one}"
  "q0.nonce1|query_count=0|--nonce=1"
  "q1.nonce1|query_count=1|--nonce=1"
  "q10.nonce1|query_count=10|--nonce=1"
  "q35.nonce1|query_count=35|--nonce=1"
  "q1000.nonce1|query_count=1000|--nonce=1"
  "q10.nonce2|query_count=10|--nonce=2")
set(instances "")
foreach(entry IN LISTS instance_table)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 label)
  list(GET fields 1 track)
  list(GET fields 2 seed_option)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${ZOR_RECORD_LIBRARY_PATH}" ${emulator}
            ${ZOR_RECORD_ZOR} generate --track ${track} ${seed_option} --json
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    foreach(field cluster_count instance_draw content_hash)
      string(JSON value ERROR_VARIABLE json_error GET "${out}" ${field})
      if(json_error)
        message(FATAL_ERROR "zor generate ${track} ${seed_option}: no ${field} in\n${out}")
      endif()
      string(APPEND instances "instance.${label}.${field} ${value}\n")
    endforeach()
  else()
    string(STRIP "${err}" err)
    string(REGEX REPLACE "\n.*" "" err "${err}")
    string(APPEND instances "instance.${label}.refused ${err}\n")
  endif()
endforeach()

# The number of device workers must not change an instance.
foreach(check "q35.nonce1|query_count=35|1" "q1000.nonce1|query_count=1000|2")
  string(REPLACE "|" ";" fields "${check}")
  list(GET fields 0 label)
  list(GET fields 1 track)
  list(GET fields 2 workers)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${ZOR_RECORD_LIBRARY_PATH}" "ZOR_SIMDEVICE_THREADS=${workers}"
            ${emulator} ${ZOR_RECORD_ZOR} generate --track ${track} --nonce=1 --json
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(JSON hash ERROR_VARIABLE json_error GET "${out}" content_hash)
  if(NOT status EQUAL 0 OR json_error OR NOT instances MATCHES "instance[.]${label}[.]content_hash ${hash}\n")
    message(FATAL_ERROR "zor generate --track ${track} --nonce=1 with ${workers} device worker(s) "
      "gives another instance (status ${status}):\n${out}${err}\nthan with the default workers:\n${instances}")
  endif()
endforeach()

set(record "# Figures of one build for ${ZOR_RECORD_PLATFORM}; regenerate with: scripts/records update\n")
string(APPEND record "# zor run lib/libsable_probe.so --json\n")
string(APPEND record "sable_probe.fuel_used ${fuel}\n")
string(APPEND record "sable_probe.signature ${signature}\n")
string(APPEND record "# records/gpu_sequence.cpp on the simulated device\n")
string(APPEND record "${gpu}")
string(APPEND record "# zor generate --json of a table of tracks and seeds\n")
string(APPEND record "${instances}")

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
