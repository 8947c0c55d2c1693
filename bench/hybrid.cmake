# Fused hybrid search latency of the index manager (Google Benchmark).
zorva_cc_bench(NAME hybrid_bench SRCS ${CMAKE_CURRENT_LIST_DIR}/hybrid_bench.cc DEPS zorva_index)
