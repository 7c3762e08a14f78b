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
# Every variable the runner reads that a CI job sets once for all its tests: under
# `ctest -j`, each would make the case's processes shard themselves away, or all
# write one report (the last to end wins) or one status file.
set(job_wide XML_OUTPUT_FILE GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX TEST_TOTAL_SHARDS
    TEST_SHARD_INDEX GTEST_SHARD_STATUS_FILE TEST_SHARD_STATUS_FILE)
list(TRANSFORM job_wide APPEND "=unset:" OUTPUT_VARIABLE unset_job_wide)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_]+): test$")
    set(name "${CMAKE_MATCH_1}")
    # --timeout below TIMEOUT: a hang is reported by the runner, with the case's
    # transcript, before CTest would kill it. A test named after one case must run
    # it and report it alone: --no-tests=fail, and no job-wide variable reaches it.
    string(APPEND script "add_test(\"${PREFIX}.${name}\" \"${SUITE}\" --exact \"${name}\" --timeout 45 --no-tests=fail)\n")
    string(APPEND script "set_tests_properties(\"${PREFIX}.${name}\" PROPERTIES TIMEOUT 60 LABELS case ENVIRONMENT_MODIFICATION \"${unset_job_wide}\")\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
