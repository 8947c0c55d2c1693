# The enrichment benchmark: a whole run against an instantly answering local
# chat service beside bare requests to it, and batched entity linking beside
# per-edge relate.
zorva_cc_bench(
  NAME enrichment_bench
  SRCS ${CMAKE_CURRENT_LIST_DIR}/enrichment_bench.cc
  DEPS zorva_engine zorva_testing
)
