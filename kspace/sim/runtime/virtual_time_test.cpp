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
    // Waiting for real would take the 90 s slept; a busy machine, seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(45));
    sim_time_advance_jiffies(180001);
    EXPECT_TRUE(time_after(jiffies, j0 + 270006));
    EXPECT_EQ(msecs_to_jiffies(1000), (unsigned long)HZ);
    EXPECT_GT(sim_thread_delay_us(), 90000000u);
}

// A busy wait past the limit ends the bounded call it runs in, with the
// processor's state as at the call; a sleep starts the count again.
TEST_F(VirtualTime, BusyWaitLimitEndsABoundedCall)
{
    const struct {
        const char *what;
        void (*fn)(void *);
        uint64_t ended;
    } rows[] = {
        {"returns", [](void *) { udelay(900); }, 0},
        {"spins", [](void *) {
             local_irq_disable();
             for (;;)
                 cpu_relax();
         },
         1001},
        {"polls", [](void *) {
             static DEFINE_SPINLOCK(lock);
             spin_lock(&lock);
             for (;;)
                 udelay(10);
         },
         1010},
        {"sleeps between", [](void *) {
             for (int i = 0; i < 10; i++) {
                 mdelay(1);
                 msleep(1);
             }
         },
         0},
    };
    sim_busy_wait_limit(1000);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(sim_run_bounded(r.fn, nullptr), r.ended);
        EXPECT_EQ(sim_atomic_depth(), 0);
        EXPECT_EQ(irqs_disabled(), 0);
    }
    EXPECT_EQ(sim_violation_count(), 0u);
    sim_busy_wait_limit(0);
    EXPECT_EQ(sim_run_bounded([](void *) { mdelay(20000); }, nullptr), 0u) << "no limit";
    sim_reset();
    EXPECT_EQ(sim_busy_wait_limit_get(), 10000000u);
}

TEST_F(VirtualTime, YieldingStartsTheBusyStretchAgain)
{
    sim_busy_wait_limit(1000);
    // 3 x 600 us busy, with a yield between them: never past the limit
    EXPECT_EQ(sim_run_bounded(
                  [](void *) {
                      for (int i = 0; i < 3; i++) {
                          udelay(600);
                          cond_resched();
                      }
                  },
                  nullptr),
              0u);
    EXPECT_EQ(sim_run_bounded(
                  [](void *) {
                      udelay(600);
                      schedule();
                      udelay(600);
                  },
                  nullptr),
              0u);
    EXPECT_NE(sim_run_bounded([](void *) { udelay(600); udelay(600); }, nullptr), 0u);
}

TEST_F(VirtualTime, EndlessBusyWaitOutsideABoundedCallStops)
{
    sim_busy_wait_limit(100);
    EXPECT_DEATH(
        {
            for (;;)
                cpu_relax();
        },
        "busy wait of 101 us without end");
}

} // namespace
