# The vector index benchmark: kernel figures when run alone, and the driver
# that bench/hnsw_bench.py feeds vectors through files.
zorva_cc_bench(
  NAME hnsw_bench
  SRCS ${CMAKE_CURRENT_LIST_DIR}/hnsw_bench.cc
  DEPS zorva_index
)
