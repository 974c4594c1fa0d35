// The module objects as the host loads them: mgrport needs boardctl's
// exports, serves the device until it unloads, leaves nothing behind and
// loads again; the card-offline list and power-down-all reach handlers in
// another module.
#include <cstring>

#include "cctrl_test_util.h"
#include "pfmcmn.h"

using namespace cctrl_test;

namespace {

long find_from(long from, const char *needle)
{
    return from < 0 ? -1 : sim_printk_find((size_t)from, needle);
}

TEST(MgrportModule, LoadServeUnloadReload)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        EXPECT_EQ(sim_module_load(MGRPORT_SO, ""), -ENOENT) << "boardctl's exports are missing";
        EXPECT_TRUE(has_printk("mgrport: Unknown symbol"));
        EXPECT_EQ(sim_chrdev_registered(PFMCMN_DEV_NAME), -1);
        ASSERT_EQ(sim_module_load(BOARDCTL_SO, ""), 0);
        size_t kmem = sim_kmem_live();
        size_t services = sim_srv_count();
        ASSERT_EQ(sim_module_load(MGRPORT_SO, ""), 0);
        EXPECT_EQ(sim_module_info("mgrport", "license"), nullptr) << "mgrport declares no licence string";
        EXPECT_EQ(sim_srv_count(), services) << "mgrport serves nothing itself";
        int major = sim_chrdev_registered(PFMCMN_DEV_NAME);
        ASSERT_GT(major, 0);
        EXPECT_EQ(sim_module_unload("boardctl"), -EBUSY);

        card_reg_set(11, 0x8, 0x04);
        unsigned char *slot = static_cast<unsigned char *>(sim_user_alloc(1));
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_GET_SLOT_NUM, (unsigned long)slot, 0), 0);
        EXPECT_EQ(*slot, 3);

        // nothing on the card-offline list yet
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 0), -EFAULT);
        ASSERT_EQ(sim_module_load(OFFLINE_PROBE_SO, ""), 0);
        sim_printk_clear();
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 0), 0);
        long first = sim_printk_find(0, "offline_probe: priority 10 handler, data none");
        EXPECT_GE(first, 0);
        EXPECT_GT(find_from(first, "offline_probe: priority 100 handler, data none"), first);
        sim_task_set_compat(1);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_PWR_DN_ALL_MODS, 0x1234, 1), 0);
        sim_task_set_compat(0);
        EXPECT_TRUE(has_printk("offline_probe: power down 0x1234 from kernel"));
        // the handler's failure comes back as -EFAULT
        EXPECT_EQ(sim_module_unload("offline_probe"), 0);
        ASSERT_EQ(sim_module_load(OFFLINE_PROBE_SO, "probe_rc=-5"), 0);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 0), -EFAULT);
        EXPECT_EQ(sim_module_unload("offline_probe"), 0);

        EXPECT_EQ(sim_module_unload("mgrport"), 0);
        EXPECT_EQ(sim_chrdev_registered(PFMCMN_DEV_NAME), -1);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_GET_SLOT_NUM, (unsigned long)slot, 0), -ENXIO);
        EXPECT_EQ(sim_srv_count(), services);
        EXPECT_EQ(sim_kmem_live(), kmem);
        EXPECT_EQ(sim_module_mapped(MGRPORT_SO), 0);

        ASSERT_EQ(sim_module_load(MGRPORT_SO, ""), 0);
        EXPECT_GT(sim_chrdev_registered(PFMCMN_DEV_NAME), 0);
        EXPECT_EQ(sim_module_unload("mgrport"), 0);
        EXPECT_EQ(sim_module_unload("boardctl"), 0);
        EXPECT_EQ(sim_srv_count(), 0u);
        EXPECT_EQ(sim_plend_open_areas(), 0);
        for (size_t i = 0; i < sim_violation_count(); i++)
            ADD_FAILURE() << sim_violation_text(i);
    });
}

} // namespace
