# text_file_provider and print.
set(_text_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET zarn_epcore AND TARGET zarn_print)
    zarn_ep_part(zarn_ep_text
        SOURCES
            ${_text_dir}/text_file_provider.cpp
            ${_text_dir}/text_file_provider_cmd.cpp
            ${_text_dir}/print_ep.cpp
        LIBS zarn_epcore zarn_print)
endif()

if(TARGET zarn_ep_text)
    zarn_test(text_file_provider_test SOURCES ${_text_dir}/text_file_provider_test.cpp
        LIBS zarn_ep_text zarn_epcore LABELS tsan)
    target_compile_definitions(text_file_provider_test PRIVATE
        ZARN_TEXT_TESTDATA="${_text_dir}/testdata/text")
    zarn_fuzz(text_file_provider_cmd_fuzz SOURCES ${_text_dir}/text_file_provider_cmd_fuzz.cpp
        LIBS zarn_ep_text zarn_epcore)
endif()
