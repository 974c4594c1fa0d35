# Types, type-description strings, values and dicts.
set(_zt ${CMAKE_CURRENT_SOURCE_DIR})
zarn_lib_part(zarn_types
    SOURCES ${_zt}/namespace.cpp ${_zt}/ident.cpp ${_zt}/type.cpp ${_zt}/type_parse.cpp
            ${_zt}/type_layout.cpp ${_zt}/value_context.cpp ${_zt}/value.cpp
            ${_zt}/value_compare.cpp ${_zt}/dict.cpp
    LIBS zarn_base zarn_expr)
# Defaults and instance settings go through the expression resolver once it
# is part of the library; until then a literal-only stand-in lays them out.
set(_zt_expr_frag "")
if(EXISTS ${_zt}/30-expr.cmake)
    file(READ ${_zt}/30-expr.cmake _zt_expr_frag)
endif()
if(EXISTS ${_zt}/expr_resolve.cpp AND _zt_expr_frag MATCHES "expr_resolve.cpp")
    target_compile_definitions(zarn_types PRIVATE ZARN_HAVE_EXPR_RESOLVE=1)
endif()

foreach(_t type type_parse value dict)
    zarn_test(${_t}_test SOURCES ${_zt}/${_t}_test.cpp LIBS zarn_types zarn_expr zarn_base zarn_testsupport)
endforeach()

zarn_fuzz(type_parse_fuzz SOURCES ${_zt}/type_parse_fuzz.cpp LIBS zarn_types zarn_expr zarn_base)
