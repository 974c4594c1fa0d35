# Dict and value-copy benchmarks.
zarn_bench(types_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/types_bench.cpp LIBS zarn_types zarn_expr zarn_base)
