// Memory tracking, double free and allocation failures.
#include "runtime_test_util.h"

namespace {

class Memory : public ksim_test::Runtime {};

TEST_F(Memory, TrackingAndInjection)
{
    size_t live = sim_kmem_live();
    void *p = kzalloc(40, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(((char *)p)[39], 0);
    EXPECT_EQ(sim_kmem_live(), live + 1);
    EXPECT_EQ(ksize(p), 40u);
    kfree(p);
    EXPECT_EQ(sim_kmem_live(), live);
    kfree(p);
    EXPECT_TRUE(violated("not allocated"));
    sim_fail("kmalloc", 1, 1);
    void *a = kmalloc(1, GFP_KERNEL);
    void *b = kmalloc(1, GFP_KERNEL);
    void *c = kmalloc(1, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(sim_fail_hits("kmalloc"), 1);
    kfree(a);
    kfree(c);
    kfree(nullptr);
    // a misspelt site arms nothing
    EXPECT_EQ(sim_fail("kmallok", 0, -1), -EINVAL);
    EXPECT_EQ(sim_fail_rc("kmallok", -5), -EINVAL);
    a = kmalloc(1, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    kfree(a);
    EXPECT_STREQ(sim_fail_site(0), "kmalloc");
}

} // namespace
