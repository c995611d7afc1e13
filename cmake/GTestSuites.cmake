# Registers a GoogleTest program with CTest as one test per test suite: CTest
# starts the program once per suite ("--gtest_filter=Suite.*") instead of once
# per test. Starting a sanitized test program costs about a second (the
# sanitizers' set-up, the leak check at exit), so one start per test made up
# most of the test step. GoogleTest still names every test that fails, and a
# crash fails its suite with the output up to the test that was running.
#
# The suites are listed after each link (as gtest_discover_tests does with
# the tests); CTest reads the generated list when it runs. Tests are named
# after their suite, prefixed with the program's name for every program but
# the main one (zent_unit_tests), so that two programs may share a suite name.
set(ZENT_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

#
#   zent_add_test_suites(target [PREFIX prefix] [TIMEOUT seconds]
#                        [PER_TEST_SUITES suite...])
#
# PER_TEST_SUITES keeps one process per test for the suites named (their
# tests are named "Suite.Test").
function(zent_add_test_suites target)
  cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "PER_TEST_SUITES" ${ARGN})
  string(REPLACE ";" "," per_test_suites "${ARG_PER_TEST_SUITES}")
  if(NOT DEFINED ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -D TEST_PREFIX=${ARG_PREFIX}
      -D TEST_TIMEOUT=${ARG_TIMEOUT}
      -D PER_TEST_SUITES=${per_test_suites}
      -D CTEST_FILE=${list_file}
      -P ${ZENT_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  # Read by CTest: the list once the program is built, else one failing test
  # that says it is not.
  file(WRITE ${include_file}
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${ARG_PREFIX}${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
