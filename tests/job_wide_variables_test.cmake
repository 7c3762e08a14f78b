# The per-case registrations under each variable a CI job may set once for all its
# tests: the case still runs on its own, and nothing is written where the job's
# variable points. Inputs: SUITE (a small case table), DISCOVER (the script that
# registers its cases), WORK (a scratch folder), CTEST.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" -D "SUITE=${SUITE}" -D "OUT=${WORK}/cases.cmake"
                        -D PREFIX=fixture -P "${DISCOVER}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "registering the cases failed: ${status}")
endif()
file(WRITE "${WORK}/CTestTestfile.cmake" "include(\"${WORK}/cases.cmake\")\n")

# Each row: the variable, the job's value, and whether the value is a path that
# must stay unwritten. A shard variable alone is malformed (exit 1), and a total
# of 2 would leave the case to the other shard: either way the case would not pass.
set(rows
    "XML_OUTPUT_FILE|${WORK}/job.xml|path"
    "GTEST_SHARD_STATUS_FILE|${WORK}/gtest-status|path"
    "TEST_SHARD_STATUS_FILE|${WORK}/test-status|path"
    "GTEST_TOTAL_SHARDS|0|"
    "GTEST_SHARD_INDEX|1|"
    "TEST_TOTAL_SHARDS|0|"
    "TEST_SHARD_INDEX|1|")
set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 value)
  list(LENGTH fields count)
  set(kind "")
  if(count GREATER 2)
    list(GET fields 2 kind)
  endif()
  # One passing and one failing case at once, as `ctest -j` runs them.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "${name}=${value}"
                          "${CTEST}" --test-dir "${WORK}" -j 2
                          -R "^fixture\\.(quick_pass|fails_its_check)$"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT out MATCHES "fixture\\.quick_pass [.]+ +Passed")
    string(APPEND failures "${name}=${value}: the passing case did not pass on its own:\n${out}\n")
  endif()
  if(NOT out MATCHES "fixture\\.fails_its_check [.]+[*]+Failed")
    string(APPEND failures "${name}=${value}: the failing case did not fail:\n${out}\n")
  endif()
  if(kind STREQUAL "path" AND EXISTS "${value}")
    file(READ "${value}" written)
    string(APPEND failures "${name}=${value}: a case wrote the job's file:\n${written}\n")
    file(REMOVE "${value}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
