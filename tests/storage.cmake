# Storage crash tests: enumerated crash points under the fault-injecting env,
# real SIGKILLs of a child process, the independent Python reader, and the
# concurrency stress test.
zorva_cc_test(
  NAME zorva_storage_crash_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/storage_crash_test.cc ${CMAKE_CURRENT_LIST_DIR}/storage_kill_test.cc
  DEPS zorva_storage zorva_testing
)

zorva_cc_test(
  NAME zorva_storage_reader_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/storage_reader_test.cc
  DEPS zorva_storage zorva_testing
)
if(TARGET zorva_storage_reader_test)
  target_compile_definitions(zorva_storage_reader_test PRIVATE ZORVA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

zorva_cc_test(
  NAME zorva_storage_concurrency_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/storage_concurrency_test.cc
  DEPS zorva_storage zorva_testing
)
