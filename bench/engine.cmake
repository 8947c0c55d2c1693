# The engine benchmark: store throughput, recall latency and open time,
# each beside the storage engine or the index manager measured in the same
# run, so the engine's own overhead shows as a ratio.
zorva_cc_bench(
  NAME engine_bench
  SRCS ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc
  DEPS zorva_engine zorva_testing
)
