# file_stream_writer and file_stream_reader over the event-stream codec.
set(_fs_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET zarn_stream)
    zarn_ep_part(zarn_ep_filestream
        SOURCES ${_fs_dir}/file_stream_writer.cpp ${_fs_dir}/file_stream_reader.cpp
        LIBS zarn_stream zarn_epcore)
    target_compile_definitions(zarn_ep_filestream PRIVATE _FILE_OFFSET_BITS=64)
    zarn_test(file_stream_writer_test SOURCES ${_fs_dir}/file_stream_writer_test.cpp
        LIBS zarn_ep_filestream zarn_epcore)
    zarn_test(file_stream_reader_test SOURCES ${_fs_dir}/file_stream_reader_test.cpp
        LIBS zarn_ep_filestream zarn_epcore LABELS tsan)
    target_compile_definitions(file_stream_reader_test PRIVATE _FILE_OFFSET_BITS=64)
endif()
