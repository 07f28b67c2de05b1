# Lists the test suites of a GoogleTest program and writes one ctest entry per
# suite: its cases run in one process, so the program starts once per suite
# instead of once per case. Run after each link of the program, as
#   cmake -D TEST_EXECUTABLE=... -D OUTPUT=... -D TIMEOUT=... -P discover_suites.cmake
# `ctest -R <suite>` picks suites; one case runs with the program's own
# --gtest_filter.

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE status
  TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(current "${CMAKE_MATCH_1}")
    if(NOT current MATCHES "^DISABLED_" AND NOT current MATCHES "/DISABLED_")
      list(APPEND suites "${current}")
      set(count_${current} 0)
    endif()
  elseif(line MATCHES "^  [^ ]" AND DEFINED count_${current})
    math(EXPR count_${current} "${count_${current}} + 1")
  endif()
endforeach()

set(script "# Written by discover_suites.cmake from ${TEST_EXECUTABLE}\n")
foreach(suite IN LISTS suites)
  # The larger suites start first (COST), so they do not end the run alone.
  string(APPEND script
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_color=no)\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${count_${suite}}"
    " SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests]==])\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
