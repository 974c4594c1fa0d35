#include <zarn/zarn_bbuf.h>

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "zarn_fault_alloc.h"

namespace {

using zarn_test::FaultAllocator;

TEST(Bbuf, CapacityStaysAboveTheLength)
{
    FaultAllocator fa;
    bbuf b;
    bbuf_init(&b, fa.table());
    // len + n must stay below cap: 1 byte needs cap 2, 3 bytes cap 4, 4 bytes cap 8.
    ASSERT_EQ(bbuf_append(&b, "a", 1), 0);
    EXPECT_EQ(b.cap, 2u);
    ASSERT_EQ(bbuf_append(&b, "bc", 2), 0);
    EXPECT_EQ(b.cap, 4u);
    ASSERT_EQ(bbuf_append_char(&b, 'd'), 0);
    EXPECT_EQ(b.cap, 8u);
    EXPECT_EQ(b.len, 4);
    ASSERT_EQ(bbuf_terminate(&b), 0);
    EXPECT_STREQ(b.buf, "abcd");
    EXPECT_EQ(b.len, 4);
    bbuf_release(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(Bbuf, FailedGrowthLeavesTheBuffer)
{
    FaultAllocator fa;
    bbuf b;
    ASSERT_EQ(bbuf_init_cap(&b, fa.table(), 4), 0);
    ASSERT_EQ(bbuf_append_str(&b, "abc"), 0);
    EXPECT_EQ(b.cap, 4u);
    char *buf = b.buf;
    fa.fail_at(1, true);
    EXPECT_EQ(bbuf_append_str(&b, "d"), 2);
    EXPECT_EQ(b.buf, buf);
    EXPECT_EQ(b.len, 3);
    EXPECT_EQ(b.cap, 4u);
    EXPECT_EQ(bbuf_printf(&b, "%d", 12345), 2);
    EXPECT_EQ(b.len, 3);
    fa.fail_never();
    ASSERT_EQ(bbuf_printf(&b, "<%s:%d>", "x", 42), 0);
    ASSERT_EQ(bbuf_terminate(&b), 0);
    EXPECT_STREQ(b.buf, "abc<x:42>");
    bbuf_release(&b);
    EXPECT_EQ(fa.leak_report(), "");

    bbuf n;
    bbuf_init(&n, NULL);
    EXPECT_EQ(bbuf_append_char(&n, 'x'), 2);
    EXPECT_EQ(bbuf_init_cap(&n, NULL, 8), 2);
    bbuf_release(&n);
}

TEST(Bbuf, LongPrintf)
{
    bbuf b;
    bbuf_init(&b, zarn_stdlib_allocator);
    std::string big(1000, 'q');
    ASSERT_EQ(bbuf_printf(&b, "%s!", big.c_str()), 0);
    EXPECT_EQ(b.len, 1001);
    EXPECT_GT(b.cap, 1001u);
    EXPECT_EQ(std::string(b.buf, b.len), big + "!");
    bbuf_release(&b);
}

} // namespace
