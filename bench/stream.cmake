# Stream file throughput: writing, replaying and dumping 1M-event files.
if(TARGET zarn_ep_filestream)
    zarn_bench(stream_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_bench.cpp
        LIBS zarn_ep_filestream zarn_stream zarn_epcore)
    target_compile_definitions(stream_bench PRIVATE _FILE_OFFSET_BITS=64)
endif()
