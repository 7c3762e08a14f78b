# Runs after the suite is built: asks it for its cases and registers each one as
# a CTest test of its own, so `ctest -R <name>` and IDE test explorers work.
# Inputs: SUITE (the executable), OUT (the file CTest includes), PREFIX.
execute_process(COMMAND "${SUITE}" --list
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SUITE} --list failed with ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(unshard "GTEST_TOTAL_SHARDS=unset:;GTEST_SHARD_INDEX=unset:;TEST_TOTAL_SHARDS=unset:;TEST_SHARD_INDEX=unset:")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_]+): test$")
    set(name "${CMAKE_MATCH_1}")
    # --timeout below TIMEOUT: a hang is reported by the runner, with the case's
    # transcript, before CTest would kill it. A test named after one case must run
    # it: --no-tests=fail, and a job's shard variables do not reach it.
    string(APPEND script "add_test(\"${PREFIX}.${name}\" \"${SUITE}\" --exact \"${name}\" --timeout 45 --no-tests=fail)\n")
    string(APPEND script "set_tests_properties(\"${PREFIX}.${name}\" PROPERTIES TIMEOUT 60 LABELS case ENVIRONMENT_MODIFICATION \"${unshard}\")\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
