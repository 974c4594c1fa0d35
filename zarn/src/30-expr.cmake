# The expression language: parser, resolution and evaluation.
set(_expr_dir ${CMAKE_CURRENT_SOURCE_DIR})
zarn_lib_part(zarn_expr
    SOURCES
        ${_expr_dir}/expr_tree.cpp
        ${_expr_dir}/expr_lex.cpp
        ${_expr_dir}/expr_parse.cpp
        ${_expr_dir}/expr_convert.cpp
        ${_expr_dir}/expr_resolve.cpp
        ${_expr_dir}/expr_builtins.cpp
        ${_expr_dir}/expr_eval_ops.cpp
        ${_expr_dir}/expr_eval.cpp
        ${_expr_dir}/expr_tmp.cpp
    LIBS zarn_base)

if(TARGET zarn_types)
    target_link_libraries(zarn_expr PUBLIC zarn_types)
    zarn_test(expr_parse_test
        SOURCES ${_expr_dir}/expr_parse_test.cpp
        LIBS zarn_expr zarn_types zarn_base)
    zarn_test(expr_eval_test
        SOURCES ${_expr_dir}/expr_eval_test.cpp
        LIBS zarn_expr zarn_types zarn_base)
    zarn_fuzz(expr_fuzz
        SOURCES ${_expr_dir}/expr_fuzz.cpp
        LIBS zarn_expr zarn_types zarn_base)
    zarn_test(expr_resolve_test
        SOURCES ${_expr_dir}/expr_resolve_test.cpp
        LIBS zarn_expr zarn_types zarn_base)
endif()
