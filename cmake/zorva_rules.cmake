# zorva_cc_library(NAME name SRCS ... DEPS ...)
#   One static library per subsystem folder. Includes are rooted at src/.
#   DEPS are public: a library's users see what it builds on.
# zorva_cc_test(NAME name SRCS ... DEPS ...)
#   A GoogleTest binary registered with CTest. It links only the DEPS named,
#   so a test that needs a library above its own fails to link.
# zorva_cc_bench(NAME name SRCS ... DEPS ...)
#   A Google Benchmark program, built only with ZORVA_BUILD_BENCH.

set(ZORVA_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(zorva_cc_library)
  cmake_parse_arguments(Z "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(${Z_NAME} STATIC ${Z_SRCS})
  target_include_directories(${Z_NAME} PUBLIC ${ZORVA_SRC_ROOT})
  target_link_libraries(${Z_NAME} PUBLIC ${Z_DEPS})
endfunction()

function(zorva_cc_test)
  if(NOT ZORVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Z "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${Z_NAME} ${Z_SRCS})
  target_include_directories(${Z_NAME} PRIVATE ${ZORVA_SRC_ROOT})
  target_link_libraries(${Z_NAME} PRIVATE ${Z_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${Z_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "ZORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(zorva_cc_bench)
  if(NOT ZORVA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(Z "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${Z_NAME} ${Z_SRCS})
  target_include_directories(${Z_NAME} PRIVATE ${ZORVA_SRC_ROOT})
  target_link_libraries(${Z_NAME} PRIVATE ${Z_DEPS} benchmark::benchmark)
endfunction()
