# Script mode (cmake -P), run after a GoogleTest program is linked: writes
# CTEST_FILE with one add_test per test suite of TEST_EXECUTABLE, or per test
# for the suites named in PER_TEST_SUITES (a comma-separated list).
# See GTestSuites.cmake.
cmake_minimum_required(VERSION 3.24)
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${TEST_WORKING_DIR}
  TIMEOUT 120
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
endif()
string(REPLACE "," ";" per_test_suites "${PER_TEST_SUITES}")

function(add_one name filter cost)
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${TEST_TIMEOUT} COST ${cost})\n")
  if(filter MATCHES "(^|/|\\.)DISABLED_")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
  set(script "${script}" PARENT_SCOPE)
endfunction()

# A suite line is the suite's name and a dot, perhaps followed by a comment
# ("Suite.  # TypeParam = int"); its tests follow, indented the same way.
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(script "")
set(suite "")
set(tests "")
macro(flush_suite)
  if(NOT suite STREQUAL "")
    if(suite IN_LIST per_test_suites)
      foreach(test IN LISTS tests)
        add_one("${TEST_PREFIX}${suite}.${test}" "${suite}.${test}" 1)
      endforeach()
    else()
      list(LENGTH tests count)
      add_one("${TEST_PREFIX}${suite}" "${suite}.*" ${count})
    endif()
  endif()
  set(suite "")
  set(tests "")
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(next "${CMAKE_MATCH_1}")
    flush_suite()
    set(suite "${next}")
  elseif(line MATCHES "^  ([^ ]+)")
    list(APPEND tests "${CMAKE_MATCH_1}")
  endif()
endforeach()
flush_suite()
file(WRITE ${CTEST_FILE} "${script}")
