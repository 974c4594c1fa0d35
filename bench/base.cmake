# Byte-level facilities of the library: LEB128 codec and the log ring.
zarn_bench(leb128_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/leb128_bench.cpp LIBS zarn_leb)
zarn_bench(log_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log_bench.cpp LIBS zarn_base)
