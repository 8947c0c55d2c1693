# Engine crash and concurrency tests: real SIGKILLs of a child process that
# drives the engine, threads storing, recalling, relating, forgetting and
# modifying at once, and failed edge-journal operations.
zorva_cc_test(
  NAME zorva_engine_crash_test
  SRCS ${CMAKE_CURRENT_LIST_DIR}/engine_kill_test.cc ${CMAKE_CURRENT_LIST_DIR}/engine_concurrency_test.cc
       ${CMAKE_CURRENT_LIST_DIR}/engine_crash_points_test.cc
       ${CMAKE_CURRENT_LIST_DIR}/engine_journal_faults_test.cc
  DEPS zorva_engine zorva_testing
)
