# zarn-leb-tool links only the LEB128 codec.
zarn_program(zarn-leb-tool SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zarn-leb-tool.cpp LIBS zarn_leb)
zarn_script_test(zarn-leb-tool SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/zarn-leb-tool_test.sh)
