// Interrupt handlers: sharing, hard-interrupt context, free and injection.
#include "runtime_test_util.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class Interrupts : public ksim_test::Runtime {};

static int g_isr_seen;
static irqreturn_t isr_yes(int irq, void *dev)
{
    g_isr_seen += in_irq() && irqs_disabled();
    return IRQ_HANDLED;
}
static irqreturn_t isr_no(int irq, void *dev) { return IRQ_NONE; }

TEST_F(Interrupts, HandlersRunInHardIrqContext)
{
    g_isr_seen = 0;
    int a, b;
    EXPECT_EQ(sim_raise_irq(15), -1);
    EXPECT_EQ(request_irq(15, isr_yes, IRQF_SHARED, "a", &a), 0);
    EXPECT_EQ(request_irq(15, isr_no, IRQF_SHARED, "b", &b), 0);
    EXPECT_EQ(request_irq(15, isr_no, 0, "c", &b), -EBUSY);
    EXPECT_EQ(sim_raise_irq(15), 1);
    EXPECT_EQ(g_isr_seen, 1);
    free_irq(15, &a);
    EXPECT_EQ(sim_raise_irq(15), 0);
    free_irq(15, &a);
    EXPECT_TRUE(violated("unknown device cookie"));
    free_irq(15, &b);
    sim_fail("request_irq", 0, 1);
    EXPECT_EQ(request_irq(15, isr_yes, IRQF_SHARED, "a", &a), -EBUSY);
}

} // namespace

namespace {

class InterruptFree : public ksim_test::Runtime {};

static std::atomic<bool> g_in_isr, g_freed, g_freed_while_running;
static irqreturn_t isr_slow(int irq, void *dev)
{
    g_in_isr = true;
    // long enough for a free_irq that does not wait to come back
    for (int i = 0; i < 100 && !g_freed; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_freed_while_running = g_freed.load();
    return IRQ_HANDLED;
}

// free_irq returns only after a handler running on another CPU has ended:
// drivers cancel the handler's deferred work right after it.
TEST_F(InterruptFree, WaitsForARunningHandler)
{
    g_in_isr = g_freed = g_freed_while_running = false;
    int dev;
    ASSERT_EQ(request_irq(22, isr_slow, IRQF_SHARED, "slow", &dev), 0);
    std::thread cpu([] { EXPECT_EQ(sim_raise_irq(22), 1); });
    while (!g_in_isr)
        std::this_thread::yield();
    free_irq(22, &dev);
    g_freed = true;
    cpu.join();
    EXPECT_FALSE(g_freed_while_running);
    EXPECT_EQ(sim_irq_handlers(22), 0);
    EXPECT_EQ(sim_violation_count(), 0u);
}

static irqreturn_t isr_frees_itself(int irq, void *dev)
{
    free_irq((unsigned)irq, dev);
    return IRQ_HANDLED;
}

// A handler that frees its own line is reported, and does not wait for
// itself.
TEST_F(InterruptFree, FromItsOwnHandlerIsReportedWithoutHanging)
{
    int dev;
    ASSERT_EQ(request_irq(23, isr_frees_itself, 0, "self", &dev), 0);
    EXPECT_EQ(sim_raise_irq(23), 1);
    EXPECT_TRUE(violated("sleeping function free_irq"));
    EXPECT_EQ(sim_irq_handlers(23), 0);
}

} // namespace

namespace {

class InterruptBounded : public ksim_test::Runtime {};

static irqreturn_t isr_stuck(int irq, void *dev)
{
    for (;;)
        udelay(1000);
    return IRQ_HANDLED;
}

// A handler ended by the busy-wait limit is no longer running.
TEST_F(InterruptBounded, EndedHandlerDoesNotHoldUpFree)
{
    int dev;
    ASSERT_EQ(request_irq(21, isr_stuck, 0, "stuck", &dev), 0);
    sim_busy_wait_limit(5000);
    EXPECT_GT(sim_run_bounded([](void *) { sim_raise_irq(21); }, nullptr), 0u);
    free_irq(21, &dev);
    EXPECT_EQ(sim_irq_handlers(21), 0);
}

} // namespace
