# The driver bench/scale_bench.py fills stores and measures memory with.
zorva_cc_bench(
  NAME scale_driver
  SRCS ${CMAKE_CURRENT_LIST_DIR}/scale_driver.cc
  DEPS zorva_engine
)
