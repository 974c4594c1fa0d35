#include <zarn/zarn_log.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "zarn_fault_alloc.h"

namespace {

using zarn_test::FaultAllocator;

uint8_t *data(zarn_log *log)
{
    return (uint8_t *)(log + 1);
}

void put(zarn_log *log, const char *s)
{
    uint32_t n = (uint32_t)strlen(s);
    void *p = zarn_log_write_reserve(log, n);
    ASSERT_NE(p, nullptr) << s;
    memcpy(p, s, n);
    zarn_log_write_commit(log, n);
}

std::string take(zarn_log *log, uint32_t max = UINT32_MAX)
{
    uint32_t avail = 99;
    const void *p = zarn_log_read_reserve(log, &avail);
    EXPECT_NE(p, nullptr);
    uint32_t n = avail < max ? avail : max;
    std::string s((const char *)p, n);
    zarn_log_read_commit(log, n);
    return s;
}

TEST(Log, CreateRefusesWhatCannotWork)
{
    FaultAllocator fa;
    EXPECT_EQ(zarn_log_create(8, NULL), nullptr);
    EXPECT_EQ(zarn_log_create(0, fa.table()), nullptr);
    EXPECT_EQ(zarn_log_create(1, fa.table()), nullptr);
    fa.fail_at(1);
    EXPECT_EQ(zarn_log_create(8, fa.table()), nullptr);
    fa.fail_never();
    zarn_log *log = zarn_log_create(8, fa.table());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(fa.sizes().back(), sizeof(zarn_log) + 8);
    EXPECT_EQ(log->size, 8u);
    EXPECT_EQ(log->read, log->write);
    EXPECT_EQ(log->wrap_end, 8u);
    fa.table()->free(fa.table(), log);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(Log, InitOverCallerMemory)
{
    alignas(8) uint8_t mem[sizeof(zarn_log) + 16];
    EXPECT_EQ(zarn_log_init(mem, sizeof(zarn_log)), 0);
    EXPECT_EQ(zarn_log_init(mem, sizeof(zarn_log) + 1), 0);
    ASSERT_EQ(zarn_log_init(mem, sizeof mem), 1);
    zarn_log *log = (zarn_log *)mem;
    EXPECT_EQ(log->size, 16u);
    put(log, "hello");
    EXPECT_EQ(take(log), "hello");
}

TEST(Log, FullSizeOnlyWhileTheConsumerIsAtTheStart)
{
    zarn_log *log = zarn_log_create(8, zarn_stdlib_allocator);
    uint32_t avail = 0;
    EXPECT_EQ(zarn_log_write_reserve_min(log, 8, &avail), data(log));
    EXPECT_EQ(avail, 8u);
    put(log, "abcdefgh");
    avail = 77;
    EXPECT_EQ(zarn_log_write_reserve_min(log, 1, &avail), nullptr);
    EXPECT_EQ(avail, 77u);

    EXPECT_EQ(take(log, 4), "abcd");
    // The tail is full; the wrap keeps one byte free: 3, not 4.
    EXPECT_EQ(zarn_log_write_reserve(log, 4), nullptr);
    void *p = zarn_log_write_reserve_min(log, 1, &avail);
    EXPECT_EQ(p, data(log));
    EXPECT_EQ(avail, 3u);
    EXPECT_EQ(log->wrap_end, 8u);
    memcpy(p, "XYZ", 3);
    zarn_log_write_commit(log, 3);
    EXPECT_EQ(zarn_log_write_reserve(log, 1), nullptr);

    // Tail chunk first, then the wrapped head.
    EXPECT_EQ(take(log), "efgh");
    EXPECT_EQ(take(log), "XYZ");
    EXPECT_EQ(take(log), "");
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

TEST(Log, WrapEndMarksAShortTail)
{
    zarn_log *log = zarn_log_create(10, zarn_stdlib_allocator);
    put(log, "0123456");
    EXPECT_EQ(take(log), "0123456");
    // 3 bytes of tail room; 5 are wanted, so the producer wraps at 7.
    put(log, "abcde");
    EXPECT_EQ(log->wrap_end, 7u);
    EXPECT_EQ(log->write, 5u);
    EXPECT_EQ(take(log), "abcde");
    // The consumer has moved back to the start.
    EXPECT_EQ(log->read, 5u);
    put(log, "xy");
    EXPECT_EQ(take(log), "xy");
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

TEST(Log, SmallestRingKeepsWorking)
{
    zarn_log *log = zarn_log_create(2, zarn_stdlib_allocator);
    for (int i = 0; i < 20; i++) {
        char s[2] = {(char)('a' + i), 0};
        put(log, s);
        EXPECT_EQ(take(log), s) << i;
    }
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

} // namespace
