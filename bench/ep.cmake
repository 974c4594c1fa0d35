# Dispatch cost per handler through the action-list slot table.
zarn_bench(ep_dispatch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ep_dispatch_bench.cpp
    LIBS zarn_eal zarn_base)
