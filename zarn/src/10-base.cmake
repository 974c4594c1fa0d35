# The ground floor of the library.  The LEB128 codec is its own part so that
# zarn-leb-tool links nothing else.
zarn_lib_part(zarn_leb SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/leb128.cpp)
zarn_lib_part(zarn_base
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/status.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/allocator.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/array.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/hashtbl.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bbuf.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/error.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/lock.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/stacktrace.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/log.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/ostream.cpp
    LIBS zarn_leb)

zarn_test(leb128_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/leb128_test.cpp LIBS zarn_base)
foreach(_t status array hashtbl bbuf error)
    zarn_test(${_t}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${_t}_test.cpp
              LIBS zarn_base zarn_testsupport)
endforeach()
zarn_test(stacktrace_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stacktrace_test.cpp LIBS zarn_base)
foreach(_t lock atomic)
    zarn_test(${_t}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${_t}_test.cpp LIBS zarn_base
              LABELS tsan)
endforeach()
foreach(_t log ostream)
    zarn_test(${_t}_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${_t}_test.cpp
              LIBS zarn_base zarn_testsupport)
endforeach()
zarn_test(log_stress_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log_stress_test.cpp
          LIBS zarn_base LABELS tsan)
zarn_fuzz(leb128_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/leb128_fuzz.cpp LIBS zarn_leb)
