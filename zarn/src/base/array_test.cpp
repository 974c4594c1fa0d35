#include <zarn/zarn_array.h>

#include <stdint.h>

#include <gtest/gtest.h>

#include "zarn_fault_alloc.h"

namespace {

using zarn_test::FaultAllocator;

TEST(Array, CapacityDoublesFromOne)
{
    zarn_array a;
    zarn_array_init(&a, zarn_stdlib_allocator, sizeof(uint32_t));
    const uint32_t expected[] = {1, 2, 4, 4, 8};
    for (uint32_t i = 0; i < 5; i++) {
        ASSERT_EQ(zarn_array_append(&a, &i), 0);
        EXPECT_EQ(a.capacity, expected[i]);
    }
    EXPECT_EQ(a.count, 5u);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(((uint32_t *)a.buf)[i], i);
    // Capacity must end strictly greater than n.
    ASSERT_EQ(zarn_array_capacity_set(&a, 7), 0);
    EXPECT_EQ(a.capacity, 8u);
    ASSERT_EQ(zarn_array_capacity_set(&a, 8), 0);
    EXPECT_EQ(a.capacity, 16u);
    zarn_array_release(&a);
    EXPECT_EQ(a.buf, nullptr);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.elem_size, sizeof(uint32_t));
    EXPECT_EQ(a.allocator, zarn_stdlib_allocator);
}

TEST(Array, FirstGrowthSizes)
{
    FaultAllocator fa;
    zarn_array a;
    zarn_array_init(&a, fa.table(), 12);
    ASSERT_EQ(zarn_array_capacity_set(&a, 2), 0);
    EXPECT_EQ(a.capacity, 4u);
    ASSERT_EQ(fa.sizes().size(), 1u);
    EXPECT_EQ(fa.sizes()[0], 48u);
    zarn_array_release(&a);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(Array, FailedGrowthLeavesTheArrayUnchanged)
{
    FaultAllocator fa;
    zarn_array a;
    zarn_array_init(&a, fa.table(), sizeof(uint32_t));
    for (uint32_t i = 0; i < 4; i++)
        ASSERT_EQ(zarn_array_append(&a, &i), 0);
    void *buf = a.buf;
    fa.fail_at(1);
    uint32_t v = 99;
    EXPECT_EQ(zarn_array_append(&a, &v), 2);
    EXPECT_EQ(a.buf, buf);
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(a.capacity, 4u);
    EXPECT_EQ(zarn_array_append(&a, &v), 0);
    EXPECT_EQ(a.count, 5u);
    zarn_array_release(&a);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(Array, NullTableCannotGrow)
{
    zarn_array a;
    zarn_array_init(&a, NULL, 4);
    int v = 1;
    EXPECT_EQ(zarn_array_append(&a, &v), 2);
    EXPECT_EQ(a.count, 0u);
    zarn_array_release(&a);
}

TEST(Array, ByteSizeOverflowFails)
{
    FaultAllocator fa;
    zarn_array a;
    zarn_array_init(&a, fa.table(), 0x40000000u);
    // 8 elements of 1 GiB do not fit a 32-bit size; on 64 bits the request
    // is merely enormous.  Either way nothing may change.
    if (sizeof(size_t) == 4) {
        EXPECT_EQ(zarn_array_capacity_set(&a, 7), 2);
        EXPECT_TRUE(fa.sizes().empty());
    }
    EXPECT_EQ(zarn_array_capacity_set(&a, UINT32_MAX), 2);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.buf, nullptr);
}

TEST(Array, ZeroSizeElementsNeverAskForZeroBytes)
{
    zarn_array a;
    zarn_array_init(&a, zarn_stdlib_allocator, 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zarn_array_append(&a, NULL), 0);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.capacity, 4u);
    zarn_array_release(&a);
}

TEST(Array, StdlibReallocKeepsBlocksForZeroSize)
{
    zarn_allocator *al = zarn_allocator_create();
    EXPECT_EQ(al, zarn_stdlib_allocator);
    void *p = al->alloc(al, 16);
    ASSERT_NE(p, nullptr);
    void *q = al->realloc(al, p, 0);
    ASSERT_NE(q, nullptr);
    al->free(al, q);
    al->free(al, NULL);
    zarn_allocator_delete(al);
}

TEST(PtrArray, SlotsGainedByGrowthAreNull)
{
    FaultAllocator fa;
    zarn_ptr_array a;
    zarn_ptr_array_init(&a, fa.table());
    int x, y;
    ASSERT_EQ(zarn_ptr_array_append(&a, &x), 0);
    ASSERT_EQ(zarn_ptr_array_append(&a, &y), 0);
    EXPECT_EQ(a.capacity, 2u);
    ASSERT_EQ(zarn_ptr_array_capacity_set(&a, 7), 0);
    EXPECT_EQ(a.capacity, 8u);
    EXPECT_EQ(a.buf[0], &x);
    EXPECT_EQ(a.buf[1], &y);
    for (int i = 2; i < 8; i++)
        EXPECT_EQ(a.buf[i], nullptr) << i;

    fa.fail_at(1);
    EXPECT_EQ(zarn_ptr_array_capacity_set(&a, 8), 2);
    EXPECT_EQ(a.capacity, 8u);
    EXPECT_EQ(a.count, 2u);
    zarn_ptr_array_release(&a);
    EXPECT_EQ(a.buf, nullptr);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(PtrArray, AppendSweep)
{
    EXPECT_TRUE(zarn_test::fault_sweep([](FaultAllocator &fa) {
        zarn_ptr_array a;
        zarn_ptr_array_init(&a, fa.table());
        zarn_status st = 0;
        for (uintptr_t i = 1; i <= 9 && !st; i++)
            st = zarn_ptr_array_append(&a, (void *)i);
        if (!st) {
            for (uintptr_t i = 0; i < 9; i++)
                EXPECT_EQ(a.buf[i], (void *)(i + 1));
        }
        zarn_ptr_array_release(&a);
        return st;
    }));
}

} // namespace
