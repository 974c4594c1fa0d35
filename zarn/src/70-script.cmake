# The script language: reader, statements, linking, TCF-shell writer and
# the parse entry points.
set(_sc_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET zarn_epcore)
    zarn_lib_part(zarn_script
        SOURCES
            ${_sc_dir}/script_reader.cpp
            ${_sc_dir}/script_statements.cpp
            ${_sc_dir}/script_link.cpp
            ${_sc_dir}/script_tcfsh.cpp
            ${_sc_dir}/script_parse.cpp
        LIBS zarn_epcore zarn_types zarn_base)
    zarn_fuzz(script_reader_fuzz SOURCES ${_sc_dir}/script_reader_fuzz.cpp
        LIBS zarn_script zarn_epcore CORPUS ${_sc_dir}/fuzz/script_reader_fuzz)
endif()
