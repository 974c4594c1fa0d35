// twobus's services from kernel callers and from 64-bit and 32-bit
// processes: record layouts, copies that fault, bad commands, and the
// device map operations.
#include <cstring>

#include "cctrl.h"
#include "cctrl_test_util.h"
#include "fatw_model.h"
#include "fatw_srv.h"
#include <ksim/sim.h>

extern "C" {
int init_module(void);
void cleanup_module(void);
int twobus_init_module(void);
void twobus_cleanup_module(void);
int fatw_dispatch_compat(int flag, uint32_t cmd, void *arg);
int sys_srv_invoke(uint32_t id, void *data);
}

using namespace cctrl_test;

namespace {

void load()
{
    fresh_card();
    ASSERT_EQ(fatw_model_setup(), 0);
    sim_violation_capture(1);
    ASSERT_EQ(init_module(), 0);
    ASSERT_EQ(twobus_init_module(), 0);
    sim_printk_clear();
}

void unload()
{
    twobus_cleanup_module();
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
    EXPECT_EQ(sim_srv_count(), 0u);
    for (size_t i = 0; i < sim_violation_count(); i++)
        ADD_FAILURE() << sim_violation_text(i);
}

template <class T>
T *user_copy(const T &v, size_t size = sizeof(T))
{
    void *p = sim_user_alloc(size);
    memcpy(p, &v, size < sizeof(T) ? size : sizeof(T));
    return static_cast<T *>(p);
}

TEST(TwobusServices, RecordLayouts)
{
    EXPECT_EQ(offsetof(fatw_read_param_t, cmdReg), 10u);
    EXPECT_EQ(offsetof(fatw_read_param_t, data), 16u);
    EXPECT_EQ(offsetof(fatw_read_param_t, access_size), 25u);
    EXPECT_EQ(offsetof(fatw_read_param_t, devType), 28u);
    EXPECT_EQ(offsetof(compat_fatw_read_param_t, data), 16u);
    EXPECT_EQ(offsetof(compat_fatw_read_param_t, devType), 24u);
    EXPECT_EQ(offsetof(fatw_write_param_t, instance), 13u);
    EXPECT_EQ(offsetof(fatw_write_param_t, devType), 16u);
    EXPECT_EQ(offsetof(fatw_write_param_t, data_array), 22u);
    EXPECT_EQ(offsetof(fatw_bus_cntr_param_t, cntrs.write_busy_count), 52u);
    EXPECT_EQ(offsetof(smbus_dev_map_t, busToUse), 16u);
    EXPECT_EQ(offsetof(pmbus_p2pm_mapping_tables_t, link2master_map_tbl), 132u);
}

TEST(TwobusServices, ReadFromKernelAnd64And32BitProcesses)
{
    in_child([] {
        load();
        fatw_model_atw_set(FATW_ATW_PMB, 0x56a0, 0x5c);
        unsigned char kb = 0;
        fatw_read_param_t k{};
        k.channel = FATW_CHANNEL_PWRMGMT;
        k.devAddr = 0x20;
        k.cmdReg = 0x1505;
        k.data = &kb;
        k.access_size = 1;
        EXPECT_EQ(sys_srv_invoke(SYSSRV_FATW_READ_STUB, &k), 0);
        EXPECT_EQ(kb, 0x5c);
        EXPECT_EQ(fatw_dispatch_compat(0, 450, &k), -EINVAL);

        // 64-bit process, SMBus two-byte read
        uint8_t *fan = fatw_model_smb_add(SMB_3, 0xC4);
        fan[9] = 0x34;
        fan[10] = 0x12;
        unsigned char *ub = static_cast<unsigned char *>(sim_user_alloc(4));
        memset(ub, 0xee, 4);
        fatw_read_param_t r{};
        r.channel = FATW_CHANNEL_SMBUS;
        r.devType = SMB_DEV_FAN;
        r.instance = 2;
        r.cmdReg = 9;
        r.access_size = 2;
        r.data = ub;
        fatw_read_param_t *ur = user_copy(r);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, ur), 0);
        EXPECT_EQ(ub[0], 0x34);
        EXPECT_EQ(ub[1], 0x12);
        EXPECT_EQ(ub[2], 0xee);
        // a short record, a record outside user memory
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(r, 28)), -EFAULT);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, &r), -EFAULT);
        // a failed transfer copies nothing out
        memset(ub, 0xee, 4);
        r.instance = 9;
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(r)), -ENODEV);
        EXPECT_EQ(ub[0], 0xee);
        r.instance = 2;
        r.data = reinterpret_cast<unsigned char *>(8);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(r)), -EFAULT);

        // 32-bit process: the pointer is widened, the rest kept
        sim_task_set_compat(1);
        compat_fatw_read_param_t c{};
        c.channel = FATW_CHANNEL_PWRMGMT;
        c.devAddr = 0x20;
        c.cmdReg = 0x1505;
        c.access_size = 1;
        c.data = (unsigned int)(uintptr_t)ub;
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(c)), 0);
        EXPECT_EQ(ub[0], 0x5c);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(c, 27)), -EFAULT);
        for (int mode : {1, 2}) {
            sim_compat_alloc_mode(mode);
            EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(c)), -EFAULT) << mode;
        }
        sim_compat_alloc_mode(0);
        sim_fail("put_user", 0, 1);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(c)), -EFAULT);
        sim_fail_clear();
        c.channel = (fatw_channel_t)9;
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_STUB, 0, user_copy(c)), -EINVAL);
        sim_task_set_compat(0);
        unload();
    });
}

TEST(TwobusServices, WritePathAndCounters)
{
    in_child([] {
        load();
        fatw_write_param_t w{};
        w.channel = FATW_CHANNEL_PWRMGMT;
        w.devAddr = 0x20;
        w.cmdReg = 5;
        w.data = 0x11; // ignored
        w.data_array[0] = 0x3c;
        w.access_size = 1;
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_WRITE_STUB, 0, user_copy(w)), 0);
        EXPECT_EQ(fatw_model_atw_last_word(FATW_ATW_PMB), 0x1e02a0u);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_WRITE_STUB, 0, user_copy(w, 27)), -EFAULT);
        EXPECT_EQ(sys_srv_invoke(SYSSRV_FATW_WRITE_STUB, &w), 0);

        fatw_bus_cntr_param_t p{};
        p.channel = FATW_CHANNEL_PWRMGMT;
        fatw_bus_cntr_param_t *up = user_copy(p);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_CLR_STATS, 0, up), 0);
        EXPECT_EQ(up->cntrs.bytes_written, 2u);
        p.channel = (fatw_channel_t)20;
        p.cntrs.bytes_read = 99;
        up = user_copy(p);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_CLR_STATS, 0, up), -EINVAL);
        EXPECT_EQ(memcmp(up, &p, sizeof p), 0);
        p.channel = FATW_CHANNEL_PWRMGMT;
        p.oper = (fatw_bus_cntr_oper_t)5;
        up = user_copy(p);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_CLR_STATS, 0, up), 0);
        EXPECT_EQ(up->cntrs.bytes_read, 99u);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_READ_CLR_STATS, 0, user_copy(p, 55)), -EFAULT);

        fatw_set_bus_param_t b{};
        b.channel = FATW_CHANNEL_PWRMGMT;
        b.instance = (fatw_bus_path_t)2;
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_SET_TW_BUS_ACT_INST, 0, user_copy(b)), -EINVAL);
        b.instance = FATW_BUS_B;
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_SET_TW_BUS_ACT_INST, 0, user_copy(b, 11)), -EFAULT);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_SET_TW_BUS_ACT_INST, 0, user_copy(b)), 0);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_CS_GC_PMB_B_SEL), 1);
        unload();
    });
}

TEST(TwobusServices, DeviceMap)
{
    in_child([] {
        load();
        auto *m = static_cast<fatw_conf_smbus_dev_addr_map_param_t *>(sim_user_alloc(920));
        memset(m, 0, 920);
        m->operation = FATW_BUS_DEV_MAP_GET;
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, 0, m), 0);
        const smbus_dev_map_t *rows = m->dev_map_tbl.smbus_dev_map_tbl;
        EXPECT_EQ(rows[0].devType, SMB_DEV_PS_MUX);
        EXPECT_EQ(rows[0].devAddr, 0xE2);
        EXPECT_EQ(rows[13].busToUse, SMB_USE_BUS_B);
        EXPECT_EQ(rows[14].devType, SMB_DEV_NULL);
        EXPECT_EQ(rows[14].busAddrWidth, 1);
        for (int i = 15; i < SMBUS_DEV_MAP_ROWS; i++)
            EXPECT_EQ(rows[i].devType, SMB_DEV_NULL);

        // the last row of a segment decides its PEC enable
        fatw_conf_smbus_dev_addr_map_param_t s{};
        s.operation = (fatw_bus_dev_map_oper_t)7;
        s.dev_map_tbl.smbus_dev_map_tbl[0] = {SMB_DEV_FAN, 0, 0xC2, SMB_2, 1, SMB_USE_BUS_ACTIVE, 1};
        s.dev_map_tbl.smbus_dev_map_tbl[1] = {SMB_DEV_FAN, 1, 0xC2, SMB_2, 1, SMB_USE_BUS_ACTIVE, 0};
        // a segment that does not exist is refused when used
        s.dev_map_tbl.smbus_dev_map_tbl[2] = {SMB_DEV_PS, 0, 0x80, (smb_bus_t)40, 1, SMB_USE_BUS_ACTIVE, 1};
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, 0, user_copy(s)), 0);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_PEC_ENABLE_SMB2), 0);
        unsigned char d[1] = {};
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_PS, 0, 0, 0, d, 1), -ENODEV);
        fatw_model_smb_add(SMB_2, 0xC2)[0] = 0x21;
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_FAN, 0, 1, 0, d, 1), 0);
        EXPECT_EQ(d[0], 0x21);

        // an empty map: the cached row past the end is not used
        fatw_conf_smbus_dev_addr_map_param_t e{};
        e.operation = FATW_BUS_DEV_MAP_SET;
        EXPECT_EQ(sys_srv_invoke(SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, &e), 0);
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_FAN, 0, 1, 0, d, 1), -ENODEV);

        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, 0, user_copy(s, 919)), -EFAULT);
        sim_fail("kmalloc", 0, 1);
        EXPECT_EQ(sim_srv_invoke_user(SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, 0, user_copy(s)), -EFAULT);
        sim_fail_clear();

        // no register is assigned to the P2PM maps
        fatw_conf_smbus_dev_addr_map_param_t p{};
        p.operation = FATW_BUS_P2PM_PORT_MAP_SET;
        p.dev_map_tbl.p2pm_mapping.master2link_rec_count = 0x0102; // low byte only
        EXPECT_EQ(sys_srv_invoke(SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, &p), -EINVAL);
        EXPECT_TRUE(has_printk("ERR:set_p2pm_port_mappings Unable to set P2PM map entry: 80000000"));
        p.operation = FATW_BUS_P2PM_PORT_MAP_GET;
        p.dev_map_tbl.p2pm_mapping.master2link_rec_count = 0;
        EXPECT_EQ(sys_srv_invoke(SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, &p), 0);
        unload();
    });
}

TEST(TwobusServices, RegistrationFailureFailsTheLoad)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(init_module(), 0);
        sim_fail("srv_register", 0, 1);
        int rc = twobus_init_module();
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(has_printk("<1> Could not register sys service calls, error = "));
        sim_fail_clear();
        sim_fail("plend_hist_init", 0, 1);
        EXPECT_EQ(twobus_init_module(), -EINVAL);
        EXPECT_TRUE(has_printk("fatw: Cant initialise history"));
        sim_fail_clear();
        cleanup_module();
        EXPECT_EQ(sim_plend_open_areas(), 0);
    });
}

} // namespace
