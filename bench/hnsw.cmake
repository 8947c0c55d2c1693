# The vector index benchmark: kernel figures when run alone, and the driver
# that bench/hnsw_bench.py feeds vectors through files.
zorva_cc_bench(
  NAME hnsw_bench
  SRCS ${CMAKE_CURRENT_LIST_DIR}/hnsw_bench.cc
  DEPS zorva_index
)
# The C interface bench/hnsw_bench.py loads with ctypes, to run our index in
# the same process as the Python peers.
if(ZORVA_BUILD_BENCH)
  add_library(hnsw_bench_capi SHARED ${CMAKE_CURRENT_LIST_DIR}/hnsw_bench_capi.cc)
  target_link_libraries(hnsw_bench_capi PRIVATE zorva_index)
endif()
