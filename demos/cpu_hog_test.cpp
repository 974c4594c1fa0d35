#include "cpu_hog.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuHog, NanosecondsCarryAcrossSeconds) {
    struct timespec a = {3, 5}, b = {1, 999999999}, c = {0, 0};
    EXPECT_EQ(ts_to_ns(&a), 3000000005ull);
    EXPECT_EQ(ts_to_ns(&b), 1999999999ull);
    EXPECT_EQ(ts_to_ns(&c), 0ull);
    // Past 2^32 seconds' worth of nanoseconds on the 32-bit ABI too.
    struct timespec d = {2000000000, 1};
    EXPECT_EQ(ts_to_ns(&d), 2000000000000000001ull);
}

TEST(CpuHog, PeriodSplit) {
    struct Case {
        float load;
        uint64_t busy;
        long sleep_ns;
    } cases[] = {
        {0.0f, 0, 200000000},
        {0.25f, 50000000, 150000000},
        {0.5f, 100000000, 100000000},
        {0.75f, 150000000, 50000000},
        {1.0f, 200000000, 0},
    };
    for (const Case &c : cases) {
        hog_period p = hog_split(c.load);
        EXPECT_EQ(p.busy_ns, c.busy) << c.load;
        EXPECT_EQ(p.sleep.tv_sec, 0) << c.load;
        EXPECT_EQ(p.sleep.tv_nsec, c.sleep_ns) << c.load;
    }
}

TEST(CpuHog, NowIsTheWallClock) {
    // Between two readings of time(), however long the thread waits.
    uint64_t before = static_cast<uint64_t>(time(nullptr)) * kNsPerSec;
    uint64_t t = now_ns();
    uint64_t after = static_cast<uint64_t>(time(nullptr)) * kNsPerSec;
    EXPECT_GE(t, before);
    EXPECT_LT(t, after + 2 * kNsPerSec);
}

}  // namespace
