# Expression evaluation per event: a filter and a bucket cell.
zarn_bench(expr_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expr_bench.cpp
    LIBS zarn_expr zarn_types zarn_base)
