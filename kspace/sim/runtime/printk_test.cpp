// printk capture: level, text and search.
#include "runtime_test_util.h"

#include <string>

namespace {

class Printk : public ksim_test::Runtime {};

TEST_F(Printk, CapturesLevelAndText)
{
    printk(KERN_ERR "plend_dbg_init() failed for cctrl2 %s\n", "boardctl_atw");
    printk("<1> Could not register sys service calls, error = %d\n", -12);
    printk(KERN_INFO "x");
    ASSERT_EQ(sim_printk_count(), 3u);
    EXPECT_EQ(sim_printk_level(0), 3);
    EXPECT_STREQ(sim_printk_text(0), "plend_dbg_init() failed for cctrl2 boardctl_atw\n");
    EXPECT_EQ(sim_printk_level(1), -1);
    EXPECT_STREQ(sim_printk_text(1), "<1> Could not register sys service calls, error = -12\n");
    EXPECT_EQ(sim_printk_find(0, "error = -12"), 1);
    EXPECT_EQ(sim_printk_find(2, "error"), -1);
    std::string big(5000, 'x');
    printk("%s", big.c_str());
    EXPECT_EQ(std::string(sim_printk_text(3)).size(), 5000u);
}

} // namespace
