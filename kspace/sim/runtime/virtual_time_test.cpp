// Delays and sleeps move the virtual clock and jiffies, without waiting.
#include "runtime_test_util.h"

#include <chrono>

namespace {

class VirtualTime : public ksim_test::Runtime {};

TEST_F(VirtualTime, DelaysMoveJiffiesWithoutWaiting)
{
    EXPECT_EQ(jiffies, INITIAL_JIFFIES);
    EXPECT_GT(jiffies, 180000ul);
    unsigned long j0 = jiffies;
    auto t0 = std::chrono::steady_clock::now();
    msleep(90000);
    EXPECT_EQ(jiffies - j0, 90000ul);
    udelay(500);
    udelay(500);
    EXPECT_EQ(jiffies - j0, 90001ul);
    EXPECT_EQ(schedule_timeout_uninterruptible(5), 0);
    EXPECT_EQ(jiffies - j0, 90006ul);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    sim_time_advance_jiffies(180001);
    EXPECT_TRUE(time_after(jiffies, j0 + 270006));
    EXPECT_EQ(msecs_to_jiffies(1000), (unsigned long)HZ);
    EXPECT_GT(sim_thread_delay_us(), 90000000u);
}

} // namespace
