# The value printer and the line tokenizer.
set(_pr_dir ${CMAKE_CURRENT_SOURCE_DIR})
if(TARGET zarn_types)
    zarn_lib_part(zarn_print
        SOURCES ${_pr_dir}/value_print.cpp ${_pr_dir}/tokenizer.cpp
        LIBS zarn_types zarn_expr zarn_base)
    zarn_test(value_print_test SOURCES ${_pr_dir}/value_print_test.cpp
        LIBS zarn_print zarn_types zarn_expr zarn_base LABELS tsan)
    zarn_test(tokenizer_test SOURCES ${_pr_dir}/tokenizer_test.cpp
        LIBS zarn_print zarn_base zarn_testsupport)
    zarn_fuzz(tokenizer_fuzz SOURCES ${_pr_dir}/tokenizer_fuzz.cpp LIBS zarn_print zarn_base)
endif()
