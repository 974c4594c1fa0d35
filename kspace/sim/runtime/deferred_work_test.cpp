// Timers, work items and delayed work run only at the safe points.
#include "runtime_test_util.h"

namespace {

class DeferredWork : public ksim_test::Runtime {};

static int g_ticks;
static int g_tick_depth;
static void tick_fn(unsigned long data)
{
    g_ticks++;
    g_tick_depth = sim_atomic_depth();
    if (data)
        mod_timer((timer_list *)data, jiffies + 100);
}

TEST_F(DeferredWork, TimersRunOnlyAtSafePoints)
{
    g_ticks = 0;
    static timer_list t;
    setup_timer(&t, tick_fn, (unsigned long)&t);
    mod_timer(&t, jiffies + 10);
    EXPECT_TRUE(timer_pending(&t));
    sim_time_advance_jiffies(9);
    EXPECT_EQ(sim_run_timers(), 0);
    sim_time_advance_jiffies(1);
    EXPECT_EQ(g_ticks, 0);
    EXPECT_EQ(sim_run_timers(), 1);
    EXPECT_EQ(g_ticks, 1);
    EXPECT_GT(g_tick_depth, 0);
    EXPECT_EQ(sim_tick_jiffies(250), 2);
    EXPECT_EQ(g_ticks, 3);
    EXPECT_EQ(del_timer_sync(&t), 1);
    EXPECT_EQ(del_timer(&t), 0);
    EXPECT_EQ(sim_pending_timers(), 0);
}

static int g_works;
static void work_fn(work_struct *w)
{
    g_works++;
    msleep(1); // process context may sleep
}

TEST_F(DeferredWork, WorkItemsRunInProcessContext)
{
    g_works = 0;
    static work_struct w;
    INIT_WORK(&w, work_fn);
    EXPECT_EQ(schedule_work(&w), 1);
    EXPECT_EQ(schedule_work(&w), 0);
    EXPECT_EQ(g_works, 0);
    EXPECT_EQ(sim_run_work(), 1);
    EXPECT_EQ(g_works, 1);
    schedule_work(&w);
    EXPECT_EQ(cancel_work_sync(&w), 1);
    EXPECT_EQ(sim_run_work(), 0);
    static delayed_work dw;
    INIT_DELAYED_WORK(&dw, work_fn);
    schedule_delayed_work(&dw, 50);
    EXPECT_EQ(sim_tick_jiffies(49), 0);
    EXPECT_EQ(sim_tick_jiffies(1), 2); // the timer and then the work
    EXPECT_EQ(g_works, 2);
    EXPECT_EQ(sim_violation_count(), 0u);
}

} // namespace
