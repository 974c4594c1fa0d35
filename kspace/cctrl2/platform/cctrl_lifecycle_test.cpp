// Load and unload of the boardctl module object on the simulated card,
// each in a fresh process: the normal bring-up, every failure step, the
// serial interrupt and its deferred work, and repeated cycles.
#include <cstring>

#include "cctrl.h"
#include "cctrl_test_util.h"

using namespace cctrl_test;

namespace {

const char *const INIT = "boardctl_init";
const char *const SS = "boardctl_ss";
const char *const CMN = "boardctl_cmn";

template <class T>
T sym(const char *name)
{
    const void *p = sim_module_symbol(name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<T>(const_cast<void *>(p));
}

using get_reg_fn = int (*)(cc_ctrl_t, unsigned *);
using id_fn = int (*)(cc_ctrl_t);

int load(const char *params = "")
{
    sim_plend_set_nofilter(INIT, 101, 1);
    return sim_module_load(BOARDCTL_SO, params);
}

void unload_clean()
{
    EXPECT_EQ(sim_module_unload("boardctl"), 0);
    EXPECT_EQ(sim_violation_count(), 0u) << (sim_violation_count() ? sim_violation_text(0) : "");
    EXPECT_EQ(sim_plend_open_areas(), 0);
    EXPECT_EQ(sim_inter_module_count(), 0u);
    EXPECT_EQ(sim_srv_count(), 0u);
    EXPECT_LE(sim_irq_handlers(15), 0);
    for (unsigned w = 0; w < CARD_NUM_WINDOWS; w++)
        EXPECT_EQ(sim_mmio_mapped(card_win_phys(w)), 0) << "window " << w;
}

TEST(CctrlLifecycle, NormalLoad)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        card_reg_set(11, 0x1c, 1u << 10);
        ASSERT_EQ(load(), 0);

        EXPECT_EQ(sim_plend_open_areas(), 8);
        EXPECT_EQ(count_lines(INIT, 102, "HW base"), 20u);
        EXPECT_TRUE(has_line(INIT, 102, "Window 11 HW base fed50200 REMAP "));
        EXPECT_TRUE(has_line(INIT, 101, "Start user_passed_card_mode = 0"));
        EXPECT_TRUE(has_line(INIT, 101, "Card Mode = 1"));
        EXPECT_TRUE(has_line(INIT, 101, "End"));
        EXPECT_TRUE(has_line(CMN, 102, "Got our IOFPGA XILINX(10ee:7) device on bus 0x3 size 0x400000."));
        EXPECT_TRUE(has_line(CMN, 102, "IOFPGA device setup done: Vendor 0x10ee dev 0x7 bus 0x3"));

        std::vector<std::string> names;
        for (size_t i = 0; i < sim_inter_module_count(); i++)
            names.push_back(sim_inter_module_name(i));
        std::sort(names.begin(), names.end());
        std::vector<std::string> want = {"cctrl_read_reg2", "sys_card_ctrl_clear", "sys_card_ctrl_get_reg",
                                         "sys_card_ctrl_get_sup_type", "sys_card_ctrl_is_set",
                                         "sys_card_ctrl_set", "sys_cctrl_tw_read", "sys_cctrl_tw_write"};
        EXPECT_EQ(names, want);
        EXPECT_EQ(sim_inter_module_lookup("sys_card_ctrl_set"), sim_module_symbol("sys_card_ctrl_set"));
        EXPECT_NE(sim_inter_module_lookup("cctrl_read_reg2"), nullptr);
        EXPECT_EQ(sim_module_symbol("cctrl_read_reg2"), nullptr) << "an inter-module name only";

        // the parameter and no licence string
        EXPECT_EQ(sim_module_info("boardctl", "license"), nullptr);
        EXPECT_EQ(sim_module_info("boardctl", "description"), nullptr);
        EXPECT_STREQ(sim_module_info("boardctl", "parmdesc:user_passed_card_mode"), "Card Mode passed by the user");

        const uint32_t gsis[] = {16, 17, 20, 21, 22, 23, 14};
        ASSERT_EQ(sim_gsi_count(), 7u);
        for (size_t i = 0; i < 7; i++) {
            uint32_t g;
            int trig, pol;
            ASSERT_EQ(sim_gsi_get(i, &g, &trig, &pol), 0);
            EXPECT_EQ(g, gsis[i]);
            EXPECT_EQ(trig, 0);
            EXPECT_EQ(pol, i < 6 ? 1 : 0);
        }
        EXPECT_TRUE(has_line(INIT, 101, "registered irq 22 pin PIRQG"));
        EXPECT_EQ(sim_irq_handlers(15), 1);

        EXPECT_EQ(card_reg(0, 0x4), 0xceed0001u);
        EXPECT_TRUE(has_line(INIT, 102, "Verified value 0xceed0001 into IOFPGA ScratchPad reg"));
        EXPECT_EQ(card_reg(11, 0x1c) & (1u << 10), 0u);
        EXPECT_EQ(card_reg(14, 0x4) & 0x7f, 1u);
        EXPECT_EQ(card_reg(11, 0x28), (1u << 6) | (1u << 7) | (1u << 20));
        EXPECT_EQ(card_reg(19, 0xc), 14u);
        EXPECT_FALSE(has_line(INIT, 100, "SEM"));
        EXPECT_TRUE(has_line(CMN, 102, "Win 0 version check OK (0x00010001)"));

        // exported for the modules loaded after this one
        EXPECT_GE(sim_module_export_count("boardctl"), 17u);
        unsigned v = 0;
        EXPECT_EQ(sym<get_reg_fn>("sys_card_ctrl_get_reg")(CCTRL_SS_PM_PM_REVID_REG, &v), 0);
        EXPECT_EQ(v, 0xd8u);
        int sup = 7;
        EXPECT_EQ(sym<int (*)(int *)>("sys_card_ctrl_get_sup_type")(&sup), 0);
        EXPECT_EQ(sup, 0);

        sim_log_clear();
        unload_clean();
        // the masks are withdrawn on the way out
        EXPECT_EQ(card_reg(11, 0x28), 0u);
        EXPECT_TRUE(has_line(CMN, 102, "cleanup complete..."));
        EXPECT_EQ(sim_pci_bound(0), 0);
        EXPECT_EQ(sim_pci_enabled(0), 0);
    });
}

// The load's and the unload's lines, in order.
TEST(CctrlLifecycle, ExactLines)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(sim_module_load(BOARDCTL_SO, ""), 0);
        std::vector<std::string> want = {"Start", "Registering the PCI driver", "pci_register_driver pci_count = 0"};
        for (unsigned w = 0; w < CARD_NUM_WINDOWS; w++) {
            char buf[96];
            unsigned base = (unsigned)card_win_phys(w);
            snprintf(buf, sizeof buf, "Window %u HW base %08x REMAP ", w, base);
            want.push_back(buf);
        }
        want.insert(want.end(), {"End", "current scratchpad register = 0x00000000",
                                 "Verified value 0xceed0001 into IOFPGA ScratchPad reg"});
        std::vector<std::string> got = lines(INIT, 102);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(got[i].compare(0, want[i].size(), want[i]), 0) << got[i];
        EXPECT_TRUE(lines(INIT, 100).empty());
        EXPECT_TRUE(lines(SS, 100).empty());
        EXPECT_TRUE(lines(CMN, 100).empty());

        sim_plend_clear();
        ASSERT_EQ(sim_module_unload("boardctl"), 0);
        std::vector<std::string> out = {"Start", "cleanup complete...",
                                        "REMOVE: Bus 3 Vendor 0x10ee device 0x7",
                                        "REMOVE: released addr 0xd0000000 len 0x400000", "End"};
        EXPECT_EQ(lines(CMN, 102), out);
    });
}

// Each way the I/O FPGA can be missing: the load still succeeds, and no
// register is reachable afterwards.
struct Absent {
    const char *name;
    void (*setup)(card_config *);
    const char *line;
};

void no_device(card_config *c) { c->iofpga_present = 0; }
void small_bar(card_config *c) { c->iofpga_bar_len = 0x3fffff; }
void enable_fails(card_config *) { sim_fail("pci_enable_device", 0, 1); }
void region_busy(card_config *) { sim_fail("request_mem_region", 0, 1); }

TEST(CctrlLifecycle, IoFpgaAbsent)
{
    const Absent cases[] = {
        {"no device", no_device, nullptr},
        {"small region", small_bar, "Ignoring Palsk XILINX(10ee:7) device on bus 0x3 size 0x3fffff."},
        {"enable fails", enable_fails, "pci_enable_device() FAILED"},
        {"region taken", region_busy, "request_mem_region failed addr 0xd0000000 size 0x400000)"},
    };
    for (const Absent &a : cases) {
        SCOPED_TRACE(a.name);
        in_child([&] {
            card_config c = config();
            sim_reset();
            a.setup(&c);
            ASSERT_EQ(card_setup(&c), 0);
            sim_violation_capture(1);
            ASSERT_EQ(load(), 0);
            EXPECT_TRUE(has_line(INIT, 100, "IOFPGA not found, probe failed ?"));
            if (a.line) {
                EXPECT_TRUE(has_line(CMN, 100, a.line) || has_line(CMN, 102, a.line)) << a.line;
            }
            EXPECT_EQ(count_lines(INIT, 102, "HW base"), 0u);
            unsigned v;
            EXPECT_EQ(sym<get_reg_fn>("sys_card_ctrl_get_reg")(CCTRL_SS_IO_CS_REV_REG, &v), -22);
            EXPECT_EQ(sym<id_fn>("sys_card_ctrl_set")(CCTRL_SS_PM_LEDC_BLUE_LED), -22);
            EXPECT_EQ(sym<id_fn>("sys_card_ctrl_is_set")(CCTRL_SS_PM_LEDC_BLUE_LED), 0);
            EXPECT_EQ(sim_inter_module_count(), 0u);
            EXPECT_LE(sim_irq_handlers(15), 0);
            EXPECT_TRUE(all_accesses().empty());
            if (c.iofpga_present) {
                EXPECT_EQ(sim_pci_enabled(0), 0) << "a refused device is disabled again";
            }
            unload_clean();
        });
    }
}

TEST(CctrlLifecycle, MappingFailurePerWindow)
{
    for (unsigned w = 0; w < CARD_NUM_WINDOWS; w++) {
        SCOPED_TRACE("window " + std::to_string(w));
        in_child([w] {
            fresh_card();
            sim_violation_capture(1);
            sim_fail_ioremap_at(card_win_phys(w));
            ASSERT_EQ(load(), 0);
            EXPECT_TRUE(has_line(INIT, 100, "Unable to map IO region, win_id " + std::to_string(w)));
            EXPECT_EQ(count_lines(INIT, 102, "HW base"), 19u);
            unsigned v;
            auto get_reg = sym<get_reg_fn>("sys_card_ctrl_get_reg");
            // the first register of the window is unreachable, the others are not
            EXPECT_EQ(get_reg(CCTRL_SIG_ID(w, 1), &v), -22);
            EXPECT_EQ(get_reg(CCTRL_SIG_ID((w + 1) % CARD_NUM_WINDOWS, 1), &v), 0);
            unload_clean();
        });
    }
}

// Interrupt routing failures are logged at critical level and end only
// their own step.
TEST(CctrlLifecycle, InterruptRoutingFailures)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        sim_gsi_result(20, -5);
        ASSERT_EQ(load(), 0);
        long at = sim_printk_find(0, "failed to register irq 20 pin PIRQE (rc=-5)");
        for (size_t i = 0; at < 0 && i < sim_printk_count(); i++)
            printf("printk %d: %s", sim_printk_level(i), sim_printk_text(i));
        ASSERT_GE(at, 0);
        EXPECT_EQ(sim_printk_level((size_t)at), 2);
        ASSERT_EQ(sim_gsi_count(), 4u) << "16, 17, the failing 20, then 14";
        uint32_t g;
        int trig, pol;
        sim_gsi_get(3, &g, &trig, &pol);
        EXPECT_EQ(g, 14u);
        EXPECT_EQ(sim_irq_handlers(15), 1);
        unload_clean();
    });
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        sim_gsi_result(14, -19);
        ASSERT_EQ(load(), 0);
        EXPECT_TRUE(has_printk("failed to register irq 14 (rc=-19)"));
        EXPECT_LE(sim_irq_handlers(15), 0);
        unload_clean();
    });
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        sim_fail("request_irq", 0, 1);
        ASSERT_EQ(load(), 0);
        long at = sim_printk_find(0, "failed to request serial irq 15");
        ASSERT_GE(at, 0);
        EXPECT_EQ(sim_printk_level((size_t)at), 2);
        EXPECT_LE(sim_irq_handlers(15), 0);
        unload_clean();
    });
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        sim_fail("pci_register_driver", 0, 1);
        sim_fail_rc("pci_register_driver", -12);
        ASSERT_EQ(load(), 0);
        EXPECT_TRUE(has_line(INIT, 100, "PCI register failed rc = -12"));
        EXPECT_EQ(count_lines(INIT, 102, "HW base"), 0u);
        unload_clean();
    });
}

// The card has one I/O FPGA; a second matching device does not re-base
// the windows.
TEST(CctrlLifecycle, SecondIoFpgaRefused)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        sim_pci_desc d{};
        d.vendor = 0x10ee;
        d.device = 0x0007;
        d.subvendor = d.subdevice = 0xffff;
        d.bus = 5;
        d.bar[0].start = 0xe0000000;
        d.bar[0].len = 0x400000;
        int second = sim_pci_add(&d);
        ASSERT_GE(second, 0);
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(sim_pci_bound(0), 1);
        EXPECT_EQ(sim_pci_bound(second), 0);
        EXPECT_TRUE(has_line(CMN, 100, "IOFPGA already set up, ignoring device on bus 0x5"));
        EXPECT_TRUE(has_line(INIT, 102, "Window 0 HW base d0000000 REMAP"));
        unload_clean();
    });
}

TEST(CctrlLifecycle, RevisionMismatchStillLoads)
{
    in_child([] {
        fresh_card();
        card_reg_set(0, 0x0, 0x00020001);
        ASSERT_EQ(load(), 0);
        EXPECT_TRUE(has_line(CMN, 100, "Win 0 EXP 0x10001 GOT 0x20001 signal 0x1"));
        unload_clean();
    });
}

TEST(CctrlLifecycle, DebugAreaFailure)
{
    const char *areas[] = {"boardctl_init", "boardctl_ss",    "boardctl_cmn", "boardctl_atw",
                           "boardctl_pmbio", "boardctl_mdio", "boardctl_stw", "boardctl_spd"};
    for (const char *area : areas) {
        SCOPED_TRACE(area);
        in_child([area] {
            fresh_card();
            sim_violation_capture(1);
            sim_fail_plend_area(area);
            EXPECT_EQ(load(), -1);
            EXPECT_TRUE(has_printk((std::string("plend_dbg_init() failed for cctrl2 ") + area).c_str()));
            EXPECT_EQ(sim_plend_open_areas(), 0) << "areas opened before the failure are closed";
            EXPECT_EQ(sim_module_count(), 0u);
            EXPECT_EQ(sim_violation_count(), 0u);
            EXPECT_TRUE(all_accesses().empty());
        });
    }
    for (const char *site : {"plend_hist_init", "plend_hist_init_for_uuid"}) {
        SCOPED_TRACE(site);
        in_child([site] {
            fresh_card();
            sim_violation_capture(1);
            sim_fail(site, 3, 1);
            sim_fail_rc(site, -5);
            EXPECT_EQ(load(), -1);
            EXPECT_TRUE(has_printk((std::string(site) + "() failed (err=-5) for cctrl2 boardctl_atw").c_str()));
            EXPECT_EQ(sim_plend_open_areas(), 0);
            EXPECT_EQ(sim_violation_count(), 0u);
        });
    }
}

TEST(CctrlLifecycle, HundredCycles)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        size_t live = sim_kmem_live();
        for (int i = 0; i < 100; i++) {
            sim_plend_clear();
            ASSERT_EQ(load(), 0) << "cycle " << i;
            ASSERT_TRUE(has_line(INIT, 102, "Verified value 0xceed0001 into IOFPGA ScratchPad reg"));
            ASSERT_EQ(count_lines(INIT, 102, "HW base"), 20u);
            ASSERT_EQ(sim_module_unload("boardctl"), 0);
            ASSERT_EQ(sim_plend_open_areas(), 0);
        }
        EXPECT_EQ(sim_kmem_live(), live);
        EXPECT_EQ(sim_violation_count(), 0u);
        EXPECT_EQ(sim_inter_module_count(), 0u);
    });
}

TEST(CctrlLifecycle, CardMode)
{
    in_child([] {
        fresh_card();
        sim_log_clear();
        ASSERT_EQ(load("user_passed_card_mode=3"), 0);
        EXPECT_EQ(sym<unsigned char (*)(void)>("sys_get_card_mode")(), 3);
        EXPECT_TRUE(accesses_at(phys(10, 0x24)).empty()) << "the user's mode needs no hardware read";
        EXPECT_TRUE(has_line(INIT, 101, "Card Mode = 3"));
        unload_clean();
    });
    const struct {
        uint32_t lcp;
        int fail_win10;
        unsigned mode;
    } rows[] = {{0x7, 0, 1}, {0x4, 0, 4}, {0x15, 0, 5}, {0xe, 0, 1}, {0x4, 1, 1}};
    for (const auto &r : rows) {
        in_child([r] {
            fresh_card();
            card_reg_set(10, 0x24, r.lcp);
            if (r.fail_win10)
                sim_fail_ioremap_at(card_win_phys(10));
            ASSERT_EQ(load(), 0);
            EXPECT_EQ(sym<unsigned char (*)(void)>("sys_get_card_mode")(), r.mode) << std::hex << r.lcp;
            unload_clean();
        });
    }
}

TEST(CctrlLifecycle, WatchdogHooks)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(load(), 0);
        struct hooks {
            int (*test)(void);
            int (*set)(void);
            int (*clear)(void);
        };
        const hooks *h = static_cast<const hooks *>(sim_wdt_funcs());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->set(), 0);
        EXPECT_NE(card_reg(11, 0x1c) & (1u << 10), 0u);
        EXPECT_EQ(h->test(), 1);
        EXPECT_EQ(card_reg(10, 0x18), 252u);
        EXPECT_EQ(h->clear(), 0);
        EXPECT_EQ(card_reg(11, 0x1c) & (1u << 10), 0u);
        EXPECT_EQ(h->test(), 0);
        unload_clean();
        EXPECT_EQ(sim_wdt_funcs(), nullptr);
    });
}

// Another party holds the platform's watchdog hooks: boardctl's load
// cannot take them, and its unload must leave them with their owner.
struct foreign_hooks {
    int (*test)(void);
    int (*set)(void);
    int (*clear)(void);
};
extern "C" int welk_reg_wdt_funcs(foreign_hooks *funcs);

int foreign_hook(void) { return 7; }

TEST(CctrlLifecycle, ForeignWatchdogHooksSurviveUnload)
{
    in_child([] {
        fresh_card();
        static foreign_hooks theirs = {foreign_hook, foreign_hook, foreign_hook};
        ASSERT_EQ(welk_reg_wdt_funcs(&theirs), 0);
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(sim_wdt_funcs(), &theirs);
        unload_clean();
        EXPECT_EQ(sim_wdt_funcs(), &theirs) << "unload withdrew hooks boardctl never held";
    });
}

TEST(CctrlLifecycle, SoftErrorEngine)
{
    in_child([] {
        fresh_card();
        card_sem_idle_after(-1);
        uint64_t t0 = sim_time_us();
        ASSERT_EQ(load(), 0);
        uint64_t dt = sim_time_us() - t0;
        EXPECT_TRUE(has_line(INIT, 100, "Sem IP disable failed SEM Stat Reg: 0x01"));
        EXPECT_EQ(card_reg_reads(19, 0x10), 20u);
        EXPECT_GE(dt, 20000u);
        EXPECT_LT(dt, 25000u);
        unload_clean();
    });
    in_child([] {
        fresh_card();
        card_sem_idle_after(3);
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(card_reg_reads(19, 0x10), 3u);
        EXPECT_FALSE(has_line(INIT, 100, "SEM"));
        EXPECT_FALSE(has_line(INIT, 100, "Sem IP"));
        unload_clean();
    });
}

std::vector<std::string> rekl()
{
    std::vector<std::string> v;
    for (size_t i = 0; i < sim_rekl_count(); i++) {
        int id = 0, level = -1;
        v.push_back(sim_rekl_text(i, &id, &level));
        EXPECT_EQ(id, 510);
        EXPECT_EQ(level, 0);
    }
    return v;
}

TEST(CctrlLifecycle, SerialInterrupt)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(load(), 0);

        card_cp_int_raise(0x08);
        EXPECT_EQ(sim_raise_irq(15), 0);
        EXPECT_EQ(sim_pending_work(), 0);

        card_lpc_error(0x800b1234);
        card_cp_int_raise(0x40);
        sim_log_clear();
        EXPECT_EQ(sim_raise_irq(15), 1);
        std::vector<sim_access> w = accesses_at(phys(11, 0x24));
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[1].kind, 'W');
        EXPECT_EQ(w[1].value, 0x40u);
        EXPECT_EQ(card_reg(11, 0x24), 0x08u) << "acknowledged bit 6 only";
        EXPECT_EQ(sim_pending_work(), 1);
        EXPECT_TRUE(rekl().empty()) << "the failure log is written by the work, not the handler";
        EXPECT_EQ(sim_run_work(), 1);
        std::vector<std::string> l = rekl();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0], "LPC: CP transaction targetted an invalid address\nErrored address: 0x1234\n"
                        "Read access to FPGA Register\nError Type: Timeout, New Error\n");
        EXPECT_EQ(card_reg(11, 0x30), 0x000b1234u);
        w = accesses_at(phys(11, 0x30));
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[1].value, 0x80000000u);

        // a second interrupt before the work runs adds to the first
        sim_rekl_clear();
        card_lpc_error(0x00000042);
        card_cp_int_raise(0x40);
        EXPECT_EQ(sim_raise_irq(15), 1);
        card_cp_int_raise(0x80);
        EXPECT_EQ(sim_raise_irq(15), 1);
        sim_run_work();
        l = rekl();
        ASSERT_EQ(l.size(), 2u);
        EXPECT_NE(l[0].find("Errored address: 0x0042\nWrite access to I/O Range\nError Type: No error, Old Error"),
                  std::string::npos);
        EXPECT_EQ(l[1], "LPC: CP transaction timed out internally\n");

        // the battery warning masks itself
        sim_rekl_clear();
        card_cp_int_raise(1u << 20);
        EXPECT_EQ(sim_raise_irq(15), 1);
        EXPECT_EQ(card_reg(11, 0x28) & (1u << 20), 0u);
        EXPECT_NE(card_reg(11, 0x28) & (1u << 6), 0u);
        sim_run_work();
        l = rekl();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0], "NVRAM Low Battery Warning!!! \n");
        unload_clean();
    });
}

// The battery warning comes once per load, also while the cause register
// goes on showing bit 20: later interrupts on the shared line are judged
// by their own causes.
TEST(CctrlLifecycle, BatteryWarningOncePerLoad)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        ASSERT_EQ(load(), 0);
        card_cp_int_raise(1u << 20);
        EXPECT_EQ(sim_raise_irq(15), 1);
        sim_run_work();
        card_cp_int_raise(0x80);
        EXPECT_EQ(sim_raise_irq(15), 1);
        sim_run_work();
        EXPECT_NE(card_reg(11, 0x24) & (1u << 20), 0u) << "the model reports the raw cause";
        EXPECT_EQ(sim_raise_irq(15), 0) << "no new cause: another device's interrupt";
        EXPECT_EQ(sim_pending_work(), 0);
        EXPECT_EQ(rekl(), (std::vector<std::string>{"NVRAM Low Battery Warning!!! \n",
                                                   "LPC: CP transaction timed out internally\n"}));
        unload_clean();
    });
    // the next load warns again
    in_child([] {
        fresh_card();
        card_cp_int_raise(1u << 20);
        for (int load_no = 0; load_no < 2; load_no++) {
            sim_rekl_clear();
            ASSERT_EQ(load(), 0);
            EXPECT_EQ(sim_raise_irq(15), 1);
            EXPECT_EQ(sim_raise_irq(15), 0);
            sim_run_work();
            EXPECT_EQ(rekl(), std::vector<std::string>{"NVRAM Low Battery Warning!!! \n"}) << "load " << load_no;
            unload_clean();
        }
    });
}

// Other modules link only against the exports: a module referring to a
// function boardctl keeps to itself does not load.
TEST(CctrlLifecycle, OnlyExportsAreLinkable)
{
    const struct {
        const char *fn;
        bool exported;
    } rows[] = {
        {"cctrl_read_reg2", false},     {"cctrl_write_reg2", false}, {"sys_set_card_mode", false},
        {"sys_reinit_card_mode", false}, {"sys_get_card_mode", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.fn);
        in_child([&r] {
            fresh_card();
            sim_violation_capture(1);
            ASSERT_EQ(load(), 0);
            std::string mod = std::string("calls_") + r.fn;
            int rc = sim_module_load((std::string(CALLS_DIR) + "/" + mod + ".so").c_str(), "");
            if (r.exported) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(sim_module_unload(mod.c_str()), 0);
            } else {
                EXPECT_EQ(rc, -ENOENT);
                EXPECT_TRUE(has_printk((mod + ": Unknown symbol " + r.fn).c_str()));
                EXPECT_EQ(sim_module_count(), 1u);
            }
            unload_clean();
        });
    }
}

// At most eight failure-log lines in any 180000 jiffies.
TEST(CctrlLifecycle, FailureLogLimiter)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(load(), 0);
        for (int i = 0; i < 12; i++) {
            card_cp_int_raise(0x80);
            ASSERT_EQ(sim_raise_irq(15), 1);
            sim_run_work();
            sim_time_advance_jiffies(1000);
        }
        EXPECT_EQ(rekl().size(), 8u);
        // the oldest stamp is 180000 jiffies old only after the window passes
        sim_time_advance_jiffies(180000 - 12 * 1000);
        card_cp_int_raise(0x80);
        sim_raise_irq(15);
        sim_run_work();
        EXPECT_EQ(rekl().size(), 8u);
        sim_time_advance_jiffies(1001);
        card_cp_int_raise(0x80);
        sim_raise_irq(15);
        sim_run_work();
        EXPECT_EQ(rekl().size(), 9u);
        unload_clean();
    });
}

// Each kind of report has a limit of its own: a burst of time-outs does
// not silence the other causes, least of all the one battery warning of
// the load, which is masked once it has been seen.
TEST(CctrlLifecycle, FailureLogLimitPerKind)
{
    in_child([] {
        fresh_card();
        ASSERT_EQ(load(), 0);
        for (int i = 0; i < 10; i++) {
            card_cp_int_raise(0x80);
            ASSERT_EQ(sim_raise_irq(15), 1);
            sim_run_work();
        }
        ASSERT_EQ(rekl().size(), 8u);
        sim_rekl_clear();
        card_cp_int_raise(0x40);
        ASSERT_EQ(sim_raise_irq(15), 1);
        sim_run_work();
        card_cp_int_raise(1u << 20);
        ASSERT_EQ(sim_raise_irq(15), 1);
        sim_run_work();
        std::vector<std::string> r = rekl();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].rfind("LPC: CP transaction targetted an invalid address\n", 0), 0u) << r[0];
        EXPECT_EQ(r[1], "NVRAM Low Battery Warning!!! \n");
        unload_clean();
    });
}

// Unloading with a report still queued: the work is cancelled, it never
// runs against the unmapped windows.
TEST(CctrlLifecycle, UnloadCancelsPendingWork)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        ASSERT_EQ(load(), 0);
        card_cp_int_raise(0x80);
        ASSERT_EQ(sim_raise_irq(15), 1);
        ASSERT_EQ(sim_pending_work(), 1);
        unload_clean();
        EXPECT_EQ(sim_pending_work(), 0);
        EXPECT_EQ(sim_run_work(), 0);
        EXPECT_TRUE(rekl().empty());
    });
}

} // namespace
