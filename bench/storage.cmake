# Storage engine beside SQLite (WAL, synchronous=FULL) in the same run.
zorva_cc_bench(
  NAME storage_bench
  SRCS ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cc
  DEPS zorva_storage
)
if(TARGET storage_bench)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  target_link_libraries(storage_bench PRIVATE PkgConfig::SQLITE3)
endif()
