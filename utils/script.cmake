# zarn-script runs one script file; its tests use the real processors.
set(_zs_src ${CMAKE_SOURCE_DIR}/zarn/src)
if(TARGET zarn_script AND TARGET zarn_ep_text AND TARGET zarn_ep_time AND TARGET zarn_tcf
        AND TARGET zarn_ep_filestream)
    zarn_program(zarn-script SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zarn-script.cpp
        LIBS zarn_script zarn_ep_filestream zarn_eps zarn zarn_tcf)
    zarn_test(script_test SOURCES ${_zs_src}/script_test.cpp
        LIBS zarn_script zarn_ep_text zarn_ep_time zarn_epcore zarn_testsupport)
    target_compile_definitions(script_test PRIVATE ZARN_SCRIPT_TESTDATA="${_zs_src}/testdata/script")
    target_include_directories(script_test PRIVATE ${CMAKE_SOURCE_DIR}/zarn/ep)
    zarn_script_test(zarn-script SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/zarn-script_test.sh
        DEPENDS zarn-script zarn-log-dump)
endif()
