# The fault-injecting allocator and the failure sweep for every folder's tests.
add_library(zarn_testsupport STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fault_alloc.cpp)
target_include_directories(zarn_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                           ${CMAKE_SOURCE_DIR}/zarn/src)
target_compile_options(zarn_testsupport PRIVATE ${ZARN_WARN_FLAGS})
target_link_libraries(zarn_testsupport PUBLIC GTest::gtest Threads::Threads)
zarn_test(fault_alloc_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fault_alloc_test.cpp
          LIBS zarn_testsupport)
