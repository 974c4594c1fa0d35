# The event stream codec, the event map, the inspection printers and the
# log dump.
set(_st_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET zarn_epcore AND TARGET zarn_print)
    zarn_lib_part(zarn_stream
        SOURCES
            ${_st_dir}/slog_encode.cpp
            ${_st_dir}/slog_fdecode.cpp
            ${_st_dir}/slog_mdecode.cpp
            ${_st_dir}/event_map.cpp
            ${_st_dir}/inspect_print.cpp
            ${_st_dir}/log_dump.cpp
        LIBS zarn_epcore zarn_print zarn_types zarn_expr zarn_base)
    # Stream files pass 2 GB; offsets are 64-bit on both ABIs.
    target_compile_definitions(zarn_stream PRIVATE _FILE_OFFSET_BITS=64)

    zarn_test(slog_test SOURCES ${_st_dir}/slog_test.cpp
        LIBS zarn_stream zarn_testsupport)
    target_compile_definitions(slog_test PRIVATE
        ZARN_STREAM_TESTDATA="${_st_dir}/testdata/stream" _FILE_OFFSET_BITS=64)
    zarn_fuzz(slog_mdecode_fuzz SOURCES ${_st_dir}/slog_mdecode_fuzz.cpp LIBS zarn_stream
        CORPUS ${_st_dir}/fuzz/slog_mdecode_fuzz)
    zarn_fuzz(log_dump_fuzz SOURCES ${_st_dir}/log_dump_fuzz.cpp LIBS zarn_stream
        CORPUS ${_st_dir}/fuzz/log_dump_fuzz)
endif()
