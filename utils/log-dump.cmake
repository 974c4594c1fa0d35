# zarn-log-dump: the dump logic lives in the stream library.
if(TARGET zarn_stream)
    zarn_program(zarn-log-dump SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zarn-log-dump.cpp
        LIBS zarn_stream)
    zarn_script_test(zarn-log-dump SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/zarn-log-dump_test.sh
        DEPENDS zarn-log-dump)
endif()
