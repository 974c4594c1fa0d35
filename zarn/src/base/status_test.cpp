#include <zarn/zarn_status.h>

#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

TEST(Status, TextsOfEveryCode)
{
    const char *const texts[] = {
        "success",
        "logic error",
        "out of memory",
        "invalid value type string",
        "namespace not found",
        "namespace already exists",
        "session busy",
        "invalid initializer",
        "invalid state",
        "invalid contribution",
        "invalid connection",
        "unresolved value type",
        "redeclaration of incompatible value type",
        "stale event action list handle",
        "too many references to event action list handle",
        "event action list table is full",
        "uninitialized value",
        "syntax error",
        "stack overflow",
        "type mismatch",
        "timestamp not running",
        "resource unavailable",
    };
    for (int i = 0; i <= 21; i++)
        EXPECT_STREQ(zarn_strerror(i), texts[i]) << i;
    EXPECT_STREQ(zarn_strerror(ZARN_ERR_NOMEM), "out of memory");
    EXPECT_STREQ(zarn_strerror(ZARN_ERR_UNAVAILABLE), "resource unavailable");
}

TEST(Status, UnknownCodes)
{
    for (int code : {22, -1, INT_MAX, INT_MIN, 1000})
        EXPECT_STREQ(zarn_strerror(code), "unknown error") << code;
}

TEST(Status, TraceIsReadAtTheFirstInitOnly)
{
    zarn_lib_release();
    unsetenv("ZARN_TRACE");
    ASSERT_EQ(zarn_lib_init(), 0);
    EXPECT_EQ(zarn_trace, 0);

    // Set now, but the library is already initialised.
    setenv("ZARN_TRACE", "", 1);
    ASSERT_EQ(zarn_lib_init(), 0);
    EXPECT_EQ(zarn_trace, 0);

    // Release, then init again: an empty value counts as set.
    zarn_lib_release();
    ASSERT_EQ(zarn_lib_init(), 0);
    EXPECT_EQ(zarn_trace, 1);

    unsetenv("ZARN_TRACE");
    zarn_lib_release();
    ASSERT_EQ(zarn_lib_init(), 0);
    EXPECT_EQ(zarn_trace, 0);
    zarn_lib_release();
}

} // namespace
