# zarn-vt-tool: the type-description checker.
zarn_program(zarn-vt-tool SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zarn-vt-tool.cpp
             LIBS zarn_types zarn_expr zarn_base)
zarn_script_test(vt_tool_test SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/vt-tool/vt-tool-test.sh)
