# The BM25 corpus driver that bench/bm25_bench.py runs beside its peers. Not
# named *_bench: it needs the corpus files the Python script prepares.
zorva_cc_bench(NAME bm25_driver SRCS ${CMAKE_CURRENT_LIST_DIR}/bm25_driver.cc DEPS zorva_index)
