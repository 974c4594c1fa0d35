// CPU sets and model-specific registers.
#include "runtime_test_util.h"

namespace {

// Checks the CPU sets and register access from a freshly shaped machine, including the error codes
// for faulting, unset and offline reads.
class Cpus : public ksim_test::Runtime {};

TEST_F(Cpus, SetsAndMsrs)
{
    sim_cpus(4, 0x7, 0x3);
    EXPECT_EQ(num_possible_cpus(), 4u);
    EXPECT_EQ(num_present_cpus(), 3u);
    EXPECT_EQ(num_online_cpus(), 2u);
    EXPECT_TRUE(cpu_present(2));
    EXPECT_FALSE(cpu_online(2));
    sim_msr_set(1, 0x19c, 0x1122334455667788ull);
    sim_msr_fault(0, 0x1a2);
    // Non-zero start values, so the checks on both halves depend on the read having stored them.
    u32 lo = 1, hi = 1;
    EXPECT_EQ(rdmsr_safe_on_cpu(1, 0x19c, &lo, &hi), 0);
    EXPECT_EQ(lo, 0x55667788u);
    EXPECT_EQ(hi, 0x11223344u);
    EXPECT_EQ(rdmsr_safe_on_cpu(0, 0x1a2, &lo, &hi), -EIO);
    EXPECT_EQ(rdmsr_safe_on_cpu(0, 0x999, &lo, &hi), -EIO);
    EXPECT_EQ(rdmsr_safe_on_cpu(2, 0x19c, &lo, &hi), -ENXIO);
    EXPECT_EQ(sim_violation_count(), 0u);
    // Last on purpose: the count above must still be 0 after the safe reads fail.
    rdmsr_on_cpu(0, 0x1a2, &lo, &hi);
    EXPECT_TRUE(violated("unchecked read of faulting MSR"));
}

} // namespace
