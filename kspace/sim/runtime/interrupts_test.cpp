// Interrupt handlers: sharing, hard-interrupt context, free and injection.
#include "runtime_test_util.h"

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
