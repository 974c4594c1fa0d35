#include "zarn_fault_alloc.h"

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

using zarn_test::FaultAllocator;

TEST(FaultAllocator, FailsTheNthCallAndCountsBlocks)
{
    FaultAllocator fa;
    zarn_allocator *al = fa.table();
    void *a = al->alloc(al, 10);
    ASSERT_NE(a, nullptr);
    fa.fail_at(2);
    void *b = al->alloc(al, 20);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(al->alloc(al, 30), nullptr);
    void *c = al->realloc(al, b, 40);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fa.calls(), 3u);
    EXPECT_EQ(fa.failures(), 1u);
    EXPECT_EQ(fa.live_blocks(), 2u);
    EXPECT_EQ(fa.live_bytes(), 50u);
    EXPECT_EQ(fa.sizes(), (std::vector<size_t>{10, 20, 30, 40}));
    EXPECT_EQ(fa.leak_report(), "2 block(s) leaked, sizes: 10 40");

    // A failed realloc keeps the old block.
    fa.fail_at(1);
    EXPECT_EQ(al->realloc(al, c, 80), nullptr);
    memset(c, 1, 40);
    al->free(al, a);
    al->free(al, c);
    al->free(al, NULL);
    EXPECT_EQ(fa.leak_report(), "");
    EXPECT_EQ(fa.bad_frees(), 0u);
    int x;
    al->free(al, &x);
    EXPECT_EQ(fa.bad_frees(), 1u);
}

TEST(FaultAllocator, FailAfter)
{
    FaultAllocator fa;
    zarn_allocator *al = fa.table();
    fa.fail_at(2, true);
    void *a = al->alloc(al, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(al->alloc(al, 1), nullptr);
    EXPECT_EQ(al->alloc(al, 1), nullptr);
    fa.fail_never();
    void *b = al->alloc(al, 1);
    EXPECT_NE(b, nullptr);
    al->free(al, a);
    al->free(al, b);
}

// Builds a list of three blocks, giving everything back on failure.
int build_three(FaultAllocator &fa, bool leak_on_failure, bool succeed_anyway)
{
    zarn_allocator *al = fa.table();
    void *p[3] = {};
    for (int i = 0; i < 3; i++) {
        p[i] = al->alloc(al, 8);
        if (!p[i]) {
            if (!leak_on_failure)
                for (int j = 0; j < i; j++)
                    al->free(al, p[j]);
            return succeed_anyway ? 0 : 2;
        }
    }
    for (void *q : p)
        al->free(al, q);
    return 0;
}

TEST(FaultSweep, PassesACleanBody)
{
    int runs = 0;
    EXPECT_TRUE(zarn_test::fault_sweep([&](FaultAllocator &fa) {
        runs++;
        return build_three(fa, false, false);
    }));
    EXPECT_EQ(runs, 4);
}

TEST(FaultSweep, CatchesLeaksAndSuccessOnFailure)
{
    auto leaky = zarn_test::fault_sweep(
        [](FaultAllocator &fa) { return build_three(fa, true, false); });
    EXPECT_FALSE(leaky);
    EXPECT_NE(std::string(leaky.message()).find("leaked"), std::string::npos);

    auto silent = zarn_test::fault_sweep(
        [](FaultAllocator &fa) { return build_three(fa, false, true); });
    EXPECT_FALSE(silent);
    EXPECT_NE(std::string(silent.message()).find("returned success"), std::string::npos);

    zarn_test::FaultSweepOptions lenient;
    lenient.allow_success_on_failure = true;
    EXPECT_TRUE(zarn_test::fault_sweep(
        [](FaultAllocator &fa) { return build_three(fa, false, true); }, lenient));
}

} // namespace
