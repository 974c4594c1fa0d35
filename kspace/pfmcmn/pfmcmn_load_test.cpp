// The module objects as the host loads them: mgrport needs boardctl's
// exports, serves the device until it unloads, leaves nothing behind and
// loads again; the card-offline list and power-down-all reach handlers in
// another module.
#include <cstring>
#include <string>
#include <vector>

#include "cctrl_test_util.h"
#include "mdio_model.h"
#include "pfmcmn.h"
#include "switch_model.h"
// the registry's declarations beside libc, as the runtime takes them
#define KSIM_RUNTIME 1
#include <plat/srv.h>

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

// Port p's MAC control register: bit 0 enables the port.
uint32_t port_control(unsigned p)
{
    static const uint32_t base[4] = {0x04000000, 0x04800000, 0x05000000, 0x05800000};
    return switch_model_reg(base[p / 6] + (p % 6) * 0x100);
}

// The enabled ports as a bitmap, bit p for port p.
uint32_t enabled_ports()
{
    uint32_t m = 0;
    for (unsigned p = 0; p < 24; p++)
        m |= (port_control(p) & 1u) << p;
    return m;
}

// What the switch ports looked like to handlers on either side of
// mgmtswitch's priority on the card-offline list.
std::vector<uint32_t> seen_before, seen_after;

int offline_before(caller_flag_t, u32, void *)
{
    seen_before.push_back(enabled_ports());
    return 0;
}

int offline_after(caller_flag_t, u32, void *)
{
    seen_after.push_back(enabled_ports());
    return 0;
}

// All four modules in their load order on a supervisor in slot number 8
// of the 18-slot chassis: the card-offline request reaches mgmtswitch's
// handler at priority 100, which disables switch ports 1 to 23 and keeps
// port 0; the modules unload in reverse order and leave nothing behind.
TEST(MgrportModule, CardOfflineThroughMgmtswitch)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(mdio_model_setup(), 0);
        ASSERT_EQ(switch_model_setup(), 0);
        card_reg_set(11, 0x8, 9);
        sim_violation_capture(1);
        ASSERT_EQ(sim_srv_fake(783, 0, nullptr, 0), 0);
        ASSERT_EQ(sim_srv_fake(785, 0, nullptr, 0), 0);
        size_t base_services = sim_srv_count();
        size_t kmem = sim_kmem_live();
        ASSERT_EQ(sim_module_load(BOARDCTL_SO, ""), 0);
        ASSERT_EQ(sim_module_load(MGMTSWITCH_SO, ""), 0);
        ASSERT_TRUE(has_printk("sup_port_mapping_init: Slot_num fetched 8"));
        ASSERT_EQ(sim_module_load(TWOBUS_SO, ""), 0);
        ASSERT_EQ(sim_module_load(MGRPORT_SO, ""), 0);
        int major = sim_chrdev_registered(PFMCMN_DEV_NAME);
        ASSERT_GT(major, 0);
        // bring-up leaves the supervisor's, line cards' and other supervisor's ports up
        uint32_t up = enabled_ports();
        ASSERT_EQ(up & 0xFF8003u, 0xFF8003u) << std::hex << up;

        std::vector<char> dump(sim_srv_dump(nullptr, 0) + 1);
        sim_srv_dump(dump.data(), dump.size());
        EXPECT_NE(std::string(dump.data()).find("0x80000000 - 100 0 eobc_supsw_offline\n"), std::string::npos)
            << dump.data();
        EXPECT_EQ(sim_srv_registered(SYSSRV_LIST_CARD_OFFLINE, 0), 1);
        ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 101, offline_after, "offline_after"), 0);
        ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 99, offline_before, "offline_before"), 0);

        // refused without CAP_SYS_ADMIN: no handler runs, the ports stay up
        uint64_t caps = sim_task_caps();
        sim_task_set_caps(0);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 0), -EPERM);
        sim_task_set_compat(1);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 1), -EPERM);
        sim_task_set_compat(0);
        sim_task_set_caps(caps);
        EXPECT_TRUE(seen_before.empty());
        EXPECT_TRUE(seen_after.empty());
        EXPECT_EQ(enabled_ports(), up);

        // a switch chip that cannot be reached: the ports stay up, so the
        // request fails rather than reporting the card offline
        mdio_fault no_data{};
        no_data.no_data = 1;
        mdio_model_fault(0, &no_data);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 0), -EFAULT);
        mdio_fault none{};
        mdio_model_fault(0, &none);
        EXPECT_EQ(enabled_ports(), up);
        EXPECT_EQ(seen_before.size(), 1u);
        EXPECT_EQ(seen_after.size(), 1u) << "the list goes on past a failing handler";
        seen_before.clear();
        seen_after.clear();

        uint32_t before_ctl[24];
        for (unsigned p = 0; p < 24; p++)
            before_ctl[p] = port_control(p);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 0), 0);
        ASSERT_EQ(seen_before.size(), 1u);
        ASSERT_EQ(seen_after.size(), 1u);
        EXPECT_EQ(seen_before[0], up) << "priority 99 runs before mgmtswitch's 100";
        EXPECT_EQ(seen_after[0], 0x1u) << "priority 101 runs after it";
        for (unsigned p = 0; p < 24; p++)
            EXPECT_EQ(port_control(p), p == 0 ? before_ctl[p] : before_ctl[p] & ~1u) << "port " << p;

        // again from a 32-bit caller: the list runs once more
        sim_task_set_compat(1);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_CARD_OFFLINE, 0, 1), 0);
        sim_task_set_compat(0);
        EXPECT_EQ(seen_after.size(), 2u);
        EXPECT_EQ(enabled_ports(), 0x1u);

        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, offline_before);
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, offline_after);
        EXPECT_EQ(sim_module_unload("boardctl"), -EBUSY);
        EXPECT_EQ(sim_module_unload("mgrport"), 0);
        EXPECT_EQ(sim_chrdev_registered(PFMCMN_DEV_NAME), -1);
        EXPECT_EQ(sim_module_unload("twobus"), 0);
        EXPECT_EQ(sim_module_unload("mgmtswitch"), 0);
        EXPECT_EQ(sim_srv_registered(SYSSRV_LIST_CARD_OFFLINE, 0), 0);
        EXPECT_EQ(sim_module_unload("boardctl"), 0);
        EXPECT_EQ(sim_srv_count(), base_services);
        EXPECT_EQ(sim_kmem_live(), kmem);
        EXPECT_EQ(sim_plend_open_areas(), 0);
        for (const char *so : {BOARDCTL_SO, MGMTSWITCH_SO, TWOBUS_SO, MGRPORT_SO})
            EXPECT_EQ(sim_module_mapped(so), 0) << so;
        for (size_t i = 0; i < sim_violation_count(); i++)
            ADD_FAILURE() << sim_violation_text(i);
    });
}

} // namespace
