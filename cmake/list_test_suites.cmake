# cmake -D BINARY=... -D OUTPUT=... -P list_test_suites.cmake
# Writes the GoogleTest suites of BINARY, one a line, to OUTPUT ("Suite" and
# "Prefix/Suite" for parameterised ones), as its --gtest_list_tests names them.
# OUTPUT is rewritten only when the list changes.
execute_process(COMMAND ${BINARY} --gtest_list_tests
  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${rc}):\n${listing}${err}")
endif()
# A suite's line starts in the first column and ends with a dot (then,
# for a typed suite, a comment); its tests follow, indented.
string(REGEX MATCHALL "(^|\n)[^ \n][^\n]*" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
  if(NOT suite STREQUAL line)
    string(APPEND suites "${suite}\n")
  endif()
endforeach()
if(suites STREQUAL "")
  message(FATAL_ERROR "${BINARY} lists no tests:\n${listing}")
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${suites}")
