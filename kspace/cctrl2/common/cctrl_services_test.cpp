// boardctl's service table from kernel and user callers: the kernel-flag
// answers, copy faults and exact record sizes of every row, the sized and
// two-wire records, field operations, LEDs, boot device, chassis type, the
// registrations and their withdrawal.
#include <cstring>
#include <string>
#include <vector>

#include "cctrl_test_util.h"
#include "mdio_model.h"
#include "pmbus_model.h"
#include "cctrl_srv.h"
#include "cctrl_tw.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
}

using namespace cctrl_test;

namespace {

const char *const SS = "boardctl_ss";

void load()
{
    fresh_card();
    ASSERT_EQ(mdio_model_setup(), 0);
    ASSERT_EQ(pmbus_model_setup(), 0);
    sim_plend_set_nofilter(SS, 100, 1);
    sim_plend_set_nofilter(SS, 102, 1);
    ASSERT_EQ(init_module(), 0);
    sim_plend_clear();
    sim_printk_clear();
    sim_log_clear();
}

void unload()
{
    cleanup_module();
    EXPECT_EQ(sim_srv_count(), 0u);
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

const int ANY = 1;
struct Row {
    uint32_t id;
    const char *name;
    int kernel_rc; // ANY: runs for kernel callers
    size_t size;   // record bytes, 0 for none
};
const Row rows[] = {
    {144, "sys_set_mod_status_led", -38, 1},
    {5, "sys_srvc_get_lc_mode", -38, 1},
    {8, "sys_srvc_set_lc_mode", -38, 1},
    {9, "sys_srvc_reinit_lc_mode", ANY, 0},
    {392, "sys_srvc_set_lc_status", -38, 4},
    {115, "sys_srvc_get_slot_id", -38, 1},
    {0x20000071, "sys_srvc_cctrl_save_states", ANY, 0},
    {826, "cctrl_sse_clear_multi", -22, 8},
    {825, "cctrl_sse_clear", -22, 4},
    {827, "cctrl_sse_set_multi", -22, 8},
    {824, "cctrl_sse_set", -22, 4},
    {10, "sys_srvc_eobc_ena_dis", -22, 1},
    {450, "sys_srvc_atw_read", -22, 32},
    {451, "sys_srvc_atw_write", -22, 32},
    {463, "sys_srvc_atw_repeat_write", -22, 160},
    {11, "sys_srvc_boot_device_ctrl", -38, 4},
    {455, "sys_srvc_cctrl_i2c_dbg_lvl_set", -22, 1},
    {456, "sys_srvc_cctrl_i2c_get_stats", -22, 36},
    {457, "sys_srvc_cctrl_i2c_clear_stats", ANY, 0},
    {12, "sys_srvc_is_net_boot_mode", -38, 1},
    {828, "sys_srvc_cctrl_reg_read", -22, 16},
    {829, "sys_srvc_cctrl_reg_write", -22, 16},
    {830, "sys_srvc_cctrl_is_set", -22, 12},
    {17, "sys_srvc_get_bios_version", ANY, 0},
    {16, "sys_srvc_is_boot_failed", ANY, 0},
    {458, "sys_srvc_cctrl_tw_read", -22, 32},
    {459, "sys_srvc_cctrl_tw_write", -22, 32},
    {954, "sys_srvc_cctrl_reg_read3", -22, 16},
    {955, "sys_srvc_cctrl_reg_write3", -22, 16},
    {956, "sys_srvc_cctrl_get_status_compat", -22, 16},
    {460, "sys_srvc_cctrl_tw_read_inc", -22, 32},
    {818, "sys_srvc_cctrl_atw_receive", -22, 32},
    {957, "sys_srvc_cctrl_field_ops", -22, 16},
    {461, "sys_srvc_cctrl_stw_ops", -22, 812},
    {149, "sys_srvc_set_mod_locator_led", -38, 1},
    {819, "sys_srvc_atw_get_read_status", ANY, 0},
    {820, "sys_srvc_get_iofpga_phys_addr", -38, 4},
    {821, "sys_srvc_get_pmfpga_phys_addr", -38, 4},
    {822, "sys_srvc_get_cpu_core_msr", -38, 4},
    {823, "sys_srvc_get_bios_upd_lock", -38, 4},
    {1363, "sys_srvc_set_chassis_type", -38, 4},
};
// Rows whose failed copy-in prints at critical level.
const char *const crit_rows[] = {"cctrl_sse_clear_multi", "cctrl_sse_clear", "cctrl_sse_set_multi",
                                 "cctrl_sse_set", "sys_srvc_boot_device_ctrl", "sys_srvc_cctrl_reg_read",
                                 "sys_srvc_cctrl_reg_write", "sys_srvc_cctrl_is_set",
                                 "sys_srvc_cctrl_reg_read3", "sys_srvc_cctrl_reg_write3",
                                 "sys_srvc_cctrl_field_ops", "sys_srvc_cctrl_stw_ops",
                                 "sys_srvc_get_cpu_core_msr", "sys_srvc_get_bios_upd_lock"};

bool is_crit(const char *name)
{
    for (const char *c : crit_rows)
        if (!strcmp(c, name))
            return true;
    return false;
}

std::string dump()
{
    std::vector<char> b(65536);
    size_t n = sim_srv_dump(b.data(), b.size());
    return std::string(b.data(), n < b.size() ? n : b.size() - 1);
}

TEST(Services, RegistrationInTableOrderAndWithdrawal)
{
    in_child([] {
        load();
        EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 41u);
        std::string d = dump();
        size_t at = 0;
        for (const Row &r : rows) {
            EXPECT_EQ(sim_srv_registered(r.id, 0), 1) << r.name;
            size_t f = d.find(std::string(" 0 ") + r.name + "\n", at);
            ASSERT_NE(f, std::string::npos) << r.name;
            at = f;
        }
        for (uint32_t id : {0x4000000au, 0x40000029u})
            for (uint32_t c : {1u, 25u})
                EXPECT_EQ(sim_srv_registered(id, c), 1) << std::hex << id << " " << c;
        EXPECT_EQ(sim_srv_registered(0x4000000a, 2), 0);
        EXPECT_EQ(sim_srv_count(), 45u);
        unload();
    });
}

TEST(Services, RegistryFailureLeavesNothing)
{
    in_child([] {
        fresh_card();
        sim_plend_set_nofilter("boardctl_ss", 100, 1);
        sim_fail("srv_register", 0, 1);
        // the load goes on without services
        EXPECT_EQ(init_module(), 0);
        EXPECT_EQ(sim_srv_count(), 0u);
        EXPECT_TRUE(has_line("boardctl_ss", 100, "*** Srvc Reg failed"));
        sim_fail_clear();
        cleanup_module();
        EXPECT_EQ(sim_srv_count(), 0u);
    });
}

TEST(Services, KernelCallers)
{
    in_child([] {
        load();
        for (const Row &r : rows) {
            std::vector<unsigned char> rec(r.size ? r.size : 4, 0);
            int rc = sim_srv_invoke(r.id, 0, 0, rec.data());
            if (r.kernel_rc != ANY) {
                EXPECT_EQ(rc, r.kernel_rc) << r.name;
            } else {
                EXPECT_TRUE(rc != -38 || r.id == 17) << r.name << " " << rc;
            }
        }
        EXPECT_EQ(sim_srv_invoke(17, 0, 0, nullptr), -38);
        EXPECT_EQ(sim_srv_invoke(16, 0, 0, nullptr), 0);
        unload();
    });
}

TEST(Services, CopyFaultsAndExactRecordSizes)
{
    in_child([] {
        load();
        for (const Row &r : rows) {
            if (!r.size)
                continue;
            sim_printk_clear();
            EXPECT_EQ(sim_srv_invoke_user(r.id, 0, (void *)0x10), -14) << r.name;
            if (is_crit(r.name)) {
                EXPECT_TRUE(has_printk((std::string("copy_from_user: ") + r.name).c_str())) << r.name;
            }
            if (r.size > 1) {
                void *s = sim_user_alloc(r.size - 1);
                memset(s, 0, r.size - 1);
                EXPECT_EQ(sim_srv_invoke_user(r.id, 0, s), -14) << r.name << " short";
                sim_user_free(s);
            }
            // zeros: field operation 0 and lock operation 0 by a non-holder are refused
            void *u = sim_user_alloc(r.size);
            memset(u, 0, r.size);
            int rc = sim_srv_invoke_user(r.id, 0, u);
            EXPECT_NE(rc, -14) << r.name;
            sim_user_free(u);
        }
        unload();
    });
}

atw_rw_param_t *tw_rec(int type, unsigned addr, unsigned inst, unsigned reg, unsigned len)
{
    atw_rw_param_t *p = (atw_rw_param_t *)sim_user_alloc(sizeof(atw_rw_param_t));
    memset(p, 0, sizeof(*p));
    p->dev_type = type;
    p->dev_addr = (unsigned char)addr;
    p->inst = (unsigned char)inst;
    p->cmd_reg = (unsigned short)reg;
    p->len = (unsigned char)len;
    return p;
}

TEST(Services, SizedReadAndWrite)
{
    in_child([] {
        load();
        uint8_t *dev = pmbus_model_add_device(0x48, 256);
        dev[0x10] = 0xb0, dev[0x11] = 0xb1, dev[0x12] = 0xb2, dev[0x13] = 0xb3;
        struct Case {
            unsigned len;
            int rc;
            unsigned char d[4];
        } cases[] = {
            {1, 0, {0xb0}},
            {3, 0, {0xb0, 0xb1, 0xb2}},
            {4, 0, {0xb0, 0xb1, 0xb2, 0xb3}},
            {2, 0, {0xb1, 0xb0}}, // the 16-bit read is least significant byte first on the bus
        };
        for (const Case &c : cases) {
            atw_rw_param_t *p = tw_rec(ATW_SENSOR, 0x48, 0, 0x10, c.len);
            EXPECT_EQ(sim_srv_invoke_user(450, 0, p), c.rc) << c.len;
            EXPECT_EQ(memcmp(p->data, c.d, c.len), 0) << c.len;
            sim_user_free(p);
        }
        atw_rw_param_t *p = tw_rec(ATW_SENSOR, 0x48, 0, 0x10, 0);
        p->data[0] = 0x77;
        sim_plend_clear();
        EXPECT_EQ(sim_srv_invoke_user(450, 0, p), -22);
        EXPECT_TRUE(has_line(SS, 100, "Invalid ATW length (0)"));
        p->len = 17;
        EXPECT_EQ(sim_srv_invoke_user(450, 0, p), -22);

        // writes: the value is built most significant byte first
        p->len = 3;
        p->cmd_reg = 0x20;
        p->data[0] = 0x12, p->data[1] = 0x34, p->data[2] = 0x56;
        EXPECT_EQ(sim_srv_invoke_user(451, 0, p), 0);
        EXPECT_EQ(dev[0x20], 0x12);
        EXPECT_EQ(dev[0x22], 0x56);
        for (unsigned len : {0u, 5u, 16u, 17u, 255u}) {
            p->len = (unsigned char)len;
            EXPECT_EQ(sim_srv_invoke_user(451, 0, p), -22) << len;
        }
        sim_user_free(p);

        atw_repeat_rw_param_t *g = (atw_repeat_rw_param_t *)sim_user_alloc(sizeof(*g));
        memset(g, 0, sizeof(*g));
        g->len = 1;
        g->num_dev = 0;
        g->dev_type = ATW_SENSOR;
        EXPECT_EQ(sim_srv_invoke_user(463, 0, g), -22);
        g->num_dev = 129;
        EXPECT_EQ(sim_srv_invoke_user(463, 0, g), -22);
        sim_user_free(g);
        unload();
    });
}

TEST(Services, TwoWireRowsMoveWordsForMdio)
{
    in_child([] {
        load();
        uint16_t *regs = mdio_model_add_regs(0, 16);
        regs[2] = 0x1122;
        regs[3] = 0x3344;
        atw_rw_param_t *p = tw_rec(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 2, 4);
        EXPECT_EQ(sim_srv_invoke_user(458, 0, p), 0);
        const unsigned char want[] = {0x11, 0x22, 0x33, 0x44};
        EXPECT_EQ(memcmp(p->data, want, 4), 0);
        EXPECT_EQ(p->len, 4);
        unsigned before = mdio_model_commands(0);
        p->len = 3;
        EXPECT_EQ(sim_srv_invoke_user(458, 0, p), -22);
        EXPECT_EQ(mdio_model_commands(0), before);

        // the second access fails: that error, len the bytes moved
        mdio_model_detach(0, 16);
        uint16_t *one = mdio_model_add_regs(0, 16);
        (void)one;
        p->len = 4;
        p->cmd_reg = 31; // register 32 is out of range for the second access
        EXPECT_EQ(sim_srv_invoke_user(459, 0, p), -22);
        EXPECT_EQ(p->len, 2);
        // the incrementing read has no master on this card
        p->len = 2;
        p->dev_type = CCTRL_TW_TYPE_XGMDIO_PHY;
        EXPECT_EQ(sim_srv_invoke_user(460, 0, p), -22);
        EXPECT_EQ(p->len, 0);
        sim_user_free(p);
        unload();
    });
}

cctrl_rw_params_t *rw_rec(unsigned offset, unsigned data, unsigned option)
{
    cctrl_rw_params_t *p = (cctrl_rw_params_t *)sim_user_alloc(sizeof(*p));
    memset(p, 0, sizeof(*p));
    p->offset = offset;
    p->data = data;
    p->option = option;
    return p;
}

struct WdtArg {
    cctrl_rw_params_t *p;
    int rc;
};

void run_field_op4(void *a)
{
    WdtArg *w = (WdtArg *)a;
    w->rc = sim_srv_invoke_user(957, 0, w->p);
}

TEST(Services, FieldOperationsAndRegisterRows)
{
    in_child([] {
        load();
        // the slot field (window 11 offset 0x8, bits 0-4)
        cctrl_rw_params_t *p = rw_rec(0xb00011, 0, 1);
        EXPECT_EQ(sim_srv_invoke_user(957, 0, p), 0);
        EXPECT_EQ(p->data, 2u);
        *p = cctrl_rw_params_t{0xc0000a, 3, 2, 0}; // the SUP OK bits, window 12 offset 0x4
        EXPECT_EQ(sim_srv_invoke_user(957, 0, p), 0);
        EXPECT_EQ(card_reg(12, 0x4) >> 5 & 3, 3u);
        // an active-low signal reads 1 for asserted
        card_reg_set(11, 0x4, card_reg(11, 0x4) & ~(1u << 14));
        *p = cctrl_rw_params_t{0xb0000a, 0, 3, 0};
        EXPECT_EQ(sim_srv_invoke_user(957, 0, p), 0);
        EXPECT_EQ(p->data, 1u);
        *p = cctrl_rw_params_t{0xb0000a, 0x99, 5, 0};
        EXPECT_EQ(sim_srv_invoke_user(957, 0, p), 0);
        *p = cctrl_rw_params_t{0xb0000a, 0x99, 6, 0};
        EXPECT_EQ(sim_srv_invoke_user(957, 0, p), -22);
        EXPECT_EQ(p->data, 0x99u);

        // option 4 spins with interrupts off until the watchdog ends it
        *p = cctrl_rw_params_t{0, 0, 4, 0};
        sim_busy_wait_limit(1000);
        WdtArg w = {p, 1};
        EXPECT_GT(sim_run_bounded(run_field_op4, &w), 0u);
        EXPECT_EQ(w.rc, 1);
        EXPECT_TRUE(has_line(SS, 100, "INTERRUPTS LOCKED HANGGING THE SYSTEM"));

        // raw window access and by signal id
        *p = cctrl_rw_params_t{0x4, 0, 0, 0};
        EXPECT_EQ(sim_srv_invoke_user(828, 0, p), 0);
        EXPECT_EQ(p->data, 0xceed0001u);
        *p = cctrl_rw_params_t{0x4, 0, 20, 0};
        EXPECT_EQ(sim_srv_invoke_user(828, 0, p), -22);
        *p = cctrl_rw_params_t{0x4, 0, 0, 0};
        EXPECT_EQ(sim_srv_invoke_user(954, 0, p), 0);
        EXPECT_EQ(p->data, 0xceed0001u);
        *p = cctrl_rw_params_t{0x4, 0x1234, 0, 0};
        EXPECT_EQ(sim_srv_invoke_user(955, 0, p), 0);
        EXPECT_EQ(card_reg(0, 0x4), 0x1234u);
        sim_user_free(p);

        cctrl_is_set_params_t *s = (cctrl_is_set_params_t *)sim_user_alloc(sizeof(*s));
        *s = cctrl_is_set_params_t{0xb0000a, 0, 7};
        EXPECT_EQ(sim_srv_invoke_user(830, 0, s), 0);
        EXPECT_EQ(s->flag, 1);
        *s = cctrl_is_set_params_t{0x1400001, 0, 7};
        int rc = sim_srv_invoke_user(830, 0, s);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(s->flag, rc);
        sim_user_free(s);
        unload();
    });
}

TEST(Services, LedsBootDeviceChassis)
{
    in_child([] {
        load();
        unsigned char *b = (unsigned char *)sim_user_alloc(4);
        struct Led {
            unsigned char v;
            int rc;
            unsigned grn, red;
        } leds[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 1, 1}, {3, 0, 1, 0}};
        for (const Led &l : leds) {
            b[0] = l.v;
            EXPECT_EQ(sim_srv_invoke_user(144, 0, b), l.rc);
            EXPECT_EQ(card_reg(10, 0x4c) >> 2 & 1, l.grn) << (int)l.v;
            EXPECT_EQ(card_reg(10, 0x4c) >> 3 & 1, l.red) << (int)l.v;
        }
        uint32_t before = card_reg(10, 0x4c);
        b[0] = 4;
        EXPECT_EQ(sim_srv_invoke_user(144, 0, b), -22);
        EXPECT_EQ(card_reg(10, 0x4c), before);
        b[0] = 5;
        EXPECT_EQ(sim_srv_invoke_user(149, 0, b), 0);
        EXPECT_EQ(card_reg(10, 0x4c) & 1, 1u);
        b[0] = 0;
        EXPECT_EQ(sim_srv_invoke_user(149, 0, b), 0);
        EXPECT_EQ(card_reg(10, 0x4c) & 1, 0u);
        b[0] = 1;
        EXPECT_EQ(sim_srv_invoke_user(149, 0, b), -22);

        uint32_t *op = (uint32_t *)b;
        struct Boot {
            uint32_t op;
            unsigned bit, val;
        } boots[] = {{0, 17, 1}, {1, 17, 0}, {2, 18, 1}, {3, 18, 0}};
        for (const Boot &x : boots) {
            *op = x.op;
            EXPECT_EQ(sim_srv_invoke_user(11, 0, b), 0);
            EXPECT_EQ(card_reg(11, 0x68) >> x.bit & 1, x.val) << x.op;
        }
        *op = 4;
        EXPECT_EQ(sim_srv_invoke_user(11, 0, b), -22);

        *op = 300;
        EXPECT_EQ(sim_srv_invoke_user(1363, 0, b), 0);
        *op = 7;
        sim_plend_clear();
        EXPECT_EQ(sim_srv_invoke_user(1363, 0, b), 0);
        EXPECT_TRUE(has_line(SS, 102, "Chassis-type set: 7"));
        *op = 300;
        sim_plend_clear();
        EXPECT_EQ(sim_srv_invoke_user(1363, 0, b), 0);
        EXPECT_TRUE(has_line(SS, 102, "Chassis-type set: 255"));

        // net boot: the low nibble of the LCP control register
        card_reg_set(10, 0x9c, 0xe);
        b[0] = 9;
        EXPECT_EQ(sim_srv_invoke_user(12, 0, b), 0);
        sim_user_free(b);
        unload();
    });
}

TEST(Services, DefaultBootFailureFromBootConfig)
{
    in_child([] {
        fresh_card();
        card_reg_set(11, 0x88, 2u << 9);
        ASSERT_EQ(init_module(), 0);
        EXPECT_EQ(sim_srv_invoke(16, 0, 0, nullptr), -1);
        cleanup_module();
    });
}

} // namespace
