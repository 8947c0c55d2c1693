# The BM25 corpus driver that bench/bm25_bench.py runs beside its peers: our
# index and SQLite FTS5 (through its C API) in one process. Not named *_bench:
# it needs the corpus files the Python script prepares.
zorva_cc_bench(NAME bm25_driver SRCS ${CMAKE_CURRENT_LIST_DIR}/bm25_driver.cc DEPS zorva_index)
if(TARGET bm25_driver)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  target_link_libraries(bm25_driver PRIVATE PkgConfig::SQLITE3)
endif()
