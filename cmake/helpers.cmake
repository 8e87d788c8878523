# ap_test(NAME name SOURCES ... LIBS ...): a GoogleTest binary registered with ctest.
function(ap_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ASSETS_PROXY_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()

# ap_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark binary.
function(ap_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ASSETS_PROXY_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# ap_e2e_test(NAME name (SOURCES ... [LIBS ...] | COMMAND cmd args...)
#             [ORIGIN dir | NO_ORIGIN] [HOSTS names...] [TIMEOUT seconds]
#             [LABELS ...] [SLOW suites...])
# An end-to-end test run inside tests/sandbox/run-in-sandbox, which trusts the
# development CA of this build and, unless NO_ORIGIN, starts the test origin
# serving ORIGIN (default tests/origin/www). SOURCES builds a GoogleTest binary
# linked with ap_e2e_support, registered as one test per GoogleTest suite
# ("name/Suite"), each in a sandbox of its own, so that ctest spreads a long
# binary over the cores; TIMEOUT applies to each suite. SLOW names the suites
# that take longest, which start first. COMMAND runs anything else, as one
# test. The command finds the proxy binary in $ASSETS_PROXY_BIN.
function(ap_e2e_test)
  cmake_parse_arguments(T "NO_ORIGIN" "NAME;ORIGIN;TIMEOUT" "SOURCES;LIBS;COMMAND;HOSTS;LABELS;SLOW" ${ARGN})
  if(NOT ASSETS_PROXY_TESTS)
    return()
  endif()
  if(NOT T_SOURCES AND NOT T_COMMAND)
    message(FATAL_ERROR "ap_e2e_test(${T_NAME}) needs SOURCES or COMMAND")
  endif()
  set(sandbox ${CMAKE_SOURCE_DIR}/tests/sandbox/run-in-sandbox --ca "${ASSETS_PROXY_DEV_CA}")
  if(NOT T_NO_ORIGIN)
    if(NOT T_ORIGIN)
      set(T_ORIGIN ${CMAKE_SOURCE_DIR}/tests/origin/www)
    endif()
    list(APPEND sandbox --origin ${T_ORIGIN})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  list(JOIN T_HOSTS "," hosts)
  # COST: without timings of an earlier run, ctest starts the costliest tests
  # first; a long end-to-end test started last would run alone at the end.
  set(labels "e2e;${T_LABELS}")
  set(environment "ASSETS_PROXY_BIN=${CMAKE_BINARY_DIR}/bin/assets-proxy;ASSETS_PROXY_DEV_CA=${ASSETS_PROXY_DEV_CA};SANDBOX_HOSTS=${hosts}")
  if(T_COMMAND)
    add_test(NAME ${T_NAME} COMMAND ${sandbox} -- ${T_COMMAND})
    set_tests_properties(${T_NAME} PROPERTIES
      TIMEOUT ${T_TIMEOUT} COST 100 LABELS "${labels}" ENVIRONMENT "${environment}")
    return()
  endif()

  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ap_e2e_support GTest::gtest GTest::gtest_main)
  # The suites are known once the binary is built, as gtest_discover_tests
  # learns the tests; ctest reads them through the file below.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.suites)
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${T_NAME}> -D OUTPUT=${suites}
            -P ${CMAKE_SOURCE_DIR}/cmake/list_test_suites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  set(command "")
  foreach(arg IN LISTS sandbox ITEMS -- $<TARGET_FILE:${T_NAME}>)
    string(APPEND command " [==[${arg}]==]")
  endforeach()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT "\
if(NOT EXISTS [==[${suites}]==])
  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)
  return()
endif()
set(slow [==[${T_SLOW}]==])
file(STRINGS [==[${suites}]==] suites)
foreach(suite IN LISTS suites)
  set(name \"${T_NAME}/\${suite}\")
  add_test(\${name}${command} \"--gtest_filter=\${suite}.*\")
  # ctest reads this file under the oldest policies: no IN_LIST.
  list(FIND slow \${suite} at)
  set(cost 100)
  if(at GREATER -1)
    set(cost 1000)
  endif()
  set_tests_properties(\${name} PROPERTIES COST \${cost} TIMEOUT ${T_TIMEOUT}
    LABELS [==[${labels}]==] ENVIRONMENT [==[${environment}]==])
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# ap_fuzz(NAME name SOURCES ... LIBS ... [DICT file]): a libFuzzer target,
# part of the `fuzzers` target. Its seed corpus is the folder NAME_corpus
# beside the calling CMakeLists.txt. scripts/fuzz learns the corpus and the
# dictionary from fuzz-targets/NAME in the build folder.
function(ap_fuzz)
  cmake_parse_arguments(F "" "NAME;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT ASSETS_PROXY_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${F_NAME})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}_corpus)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "ap_fuzz(${F_NAME}): no seed corpus at ${corpus}")
  endif()
  set(dict "")
  if(F_DICT)
    set(dict ${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${F_NAME}
       CONTENT
       "binary='$<TARGET_FILE:${F_NAME}>'\ncorpus='${corpus}'\ndict='${dict}'\n")
endfunction()
