# The local embedding model driver that bench/embed_bench.py runs beside
# sentence-transformers. Not named *_bench: it needs the model cache and the
# text file the Python script prepares.
zorva_cc_bench(NAME embed_driver SRCS ${CMAKE_CURRENT_LIST_DIR}/embed_driver.cc DEPS zorva_embedding)
