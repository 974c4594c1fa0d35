// The register layer and the signal-id operations, over the card model.
// The module's objects are linked in, so its internal operations can be
// called directly; each test loads it in a fresh child process.
#include <atomic>
#include <thread>

#include "cctrl.h"
#include "cctrl_test_util.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
int cctrl_read_reg2(unsigned int offset, unsigned int *val, unsigned int win_id);
int cctrl_write_reg2(unsigned int offset, unsigned int val, unsigned int win_id);
int cctrl_validate2(unsigned int win_id, unsigned int sig_off, cctrl_rec_t **tbl);
int cctrl_set_a_bit2(unsigned int offset, unsigned int bit, unsigned int win_id);
int cctrl_clr_a_bit2(unsigned int offset, unsigned int bit, unsigned int win_id);
int cctrl_build_lkup_tbl(cctrl_main_table_rec_t *w);
unsigned int cctrl_get_table_size(unsigned int win_id, unsigned int type);
int cctrl_check_revs(void);
int cctrl_pfm_get_cpu_core_msr(unsigned int *val);
// the lock and the stand-in's lock calls, by name only
extern char reg_lock[];
extern int oops_in_progress;
unsigned long ksim_spin_lock_irqsave(void *l);
void spin_unlock_irqrestore(void *l, unsigned long flags);
}

using namespace cctrl_test;

namespace {

const char *const SS = "boardctl_ss";
const char *const CMN = "boardctl_cmn";

struct Rec {
    const char *name;
    unsigned id, addr, reg_sz, lo, hi, act, attr;
};

const std::vector<Rec> &records()
{
    static const std::vector<Rec> v = [] {
        std::vector<Rec> r;
#define S(n, i, a, sz, l, h, ac, d, at) r.push_back({#n, n, a, sz, l, h, ac, at});
#include "sig/cctrl_w00_io_cs.def"
#include "sig/cctrl_w01_io_in.def"
#include "sig/cctrl_w02_io_pe.def"
#include "sig/cctrl_w03_io_jt.def"
#include "sig/cctrl_w04_io_tw.def"
#include "sig/cctrl_w05_io_st.def"
#include "sig/cctrl_w06_io_sp.def"
#include "sig/cctrl_w07_io_tb.def"
#include "sig/cctrl_w08_io_fi.def"
#include "sig/cctrl_w09_io_sf.def"
#include "sig/cctrl_w10_pm_pm.def"
#include "sig/cctrl_w11_pm_cs.def"
#include "sig/cctrl_w12_pm_stw.def"
#include "sig/cctrl_w13_pm_pmb.def"
#include "sig/cctrl_w14_pm_s2s.def"
#include "sig/cctrl_w15_pm_tb.def"
#include "sig/cctrl_w16_pm_sm.def"
#include "sig/cctrl_w17_pm_fi.def"
#include "sig/cctrl_w18_pm_sf.def"
#include "sig/cctrl_w19_io_car.def"
#undef S
        return r;
    }();
    return v;
}

void load(const card_config *cfg = nullptr)
{
    fresh_card(cfg);
    sim_plend_set_nofilter(SS, 101, 1);
    sim_plend_set_nofilter(CMN, 101, 1);
    ASSERT_EQ(init_module(), 0);
}

void unload()
{
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

unsigned field_mask(const Rec &r)
{
    unsigned w = r.hi - r.lo + 1;
    return (w >= 32 ? 0xffffffffu : ((1u << w) - 1)) << r.lo;
}

TEST(CctrlRegs, Validation)
{
    in_child([] {
        load();
        sim_task_set(4242, "tester");
        unsigned v = 0;
        struct Case {
            unsigned id;
            int rc;
            const char *line;
        } cases[] = {
            {0x0, -22, "Invalid control (0) for win 0 signal offset 0 pid 4242(tester)"},
            {CCTRL_SS_IO_CS_END, 0, nullptr},
            {0x79, -22, "Invalid sig_offset in card ctrl request 0  121 (0 -> 120) pid:4242(tester)"},
            {(20u << 20) | 1, -22, "Invalid win_id 20 max = 19, pid:4242(tester)"},
            {0xfff00000u, -22, "Invalid win_id 4095 max = 19"},
            {CCTRL_SS_PM_SM_END + 1, -22, "Invalid sig_offset in card ctrl request 16  815 (0 -> 814)"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.id);
            sim_plend_clear();
            EXPECT_EQ(sys_card_ctrl_get_reg(c.id, &v), c.rc);
            if (c.line) {
                EXPECT_TRUE(has_line(SS, 100, c.line)) << c.line;
            }
        }
        // every START marker is refused, every END marker reaches its record
        for (const Rec &r : records()) {
            if ((r.id & 0xfffff) == 0) {
                EXPECT_EQ(sys_card_ctrl_get_reg(r.id, &v), -22) << r.name;
            }
            if (std::string(r.name).find("_END") != std::string::npos) {
                EXPECT_EQ(sys_card_ctrl_get_reg(r.id, &v), 0) << r.name;
            }
        }
        unload();
    });
}

TEST(CctrlRegs, FieldsAndLevels)
{
    in_child([] {
        load();
        unsigned v = 0;
        card_reg_set(11, 0x8, 0x8a);
        EXPECT_EQ(sys_card_ctrl_get_reg_field(CCTRL_SS_PM_CS_SLOT_ID, &v), 0);
        EXPECT_EQ(v, 10u);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_CS_ODD_SUP_ACTV), 0);
        card_reg_set(11, 0x8, 0x0a);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_CS_ODD_SUP_ACTV), 1);

        // active-low field: the complement of the value's low bits
        card_reg_set(12, 0x4, 0xffffffff);
        EXPECT_EQ(sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_SPINEx_ACTV, 3), 0);
        EXPECT_EQ(card_reg(12, 0x4), 0xfffffffcu);
        EXPECT_EQ(sys_card_ctrl_get_reg_field(CCTRL_SS_PM_STW_SPINEx_ACTV, &v), 0);
        EXPECT_EQ(v, 0x1cu);

        // full-width field round trip
        EXPECT_EQ(sys_card_ctrl_set_reg_field(CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, 0xceed0001), 0);
        EXPECT_EQ(card_reg(0, 0x4), 0xceed0001u);
        EXPECT_EQ(sys_card_ctrl_get_reg_field(CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, &v), 0);
        EXPECT_EQ(v, 0xceed0001u);

        // polarity: bits 5-6 = 01b
        card_reg_set(12, 0x4, 0x20);
        cctrl_rw_params_t p = {CCTRL_SS_PM_STW_SUPx_OK, 0, 0, 1};
        EXPECT_EQ(sys_card_ctrl_get_reg_field_pol(CCTRL_SS_PM_STW_SUPx_OK, &p), 0);
        EXPECT_EQ(p.data, 1u);
        p.polarity = 0;
        EXPECT_EQ(sys_card_ctrl_get_reg_field_pol(CCTRL_SS_PM_STW_SUPx_OK, &p), 0);
        EXPECT_EQ(p.data, 2u);

        // one register bit, two signals of opposite level
        card_reg_set(11, 0x4, 0x4000);
        EXPECT_EQ(sys_card_ctrl_set(CCTRL_SS_PM_CS_GC_STW_A_SEL), 0);
        EXPECT_EQ(card_reg(11, 0x4), 0u);
        EXPECT_EQ(sys_card_ctrl_set(CCTRL_SS_PM_CS_GC_STW_B_SEL), 0);
        EXPECT_EQ(card_reg(11, 0x4), 0x4000u);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_CS_GC_STW_B_SEL), 1);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_CS_GC_STW_A_SEL), 0);

        // refused writes change nothing and say so
        card_reg_set(11, 0x8, 0x0a);
        sim_log_clear();
        EXPECT_EQ(sys_card_ctrl_set(CCTRL_SS_PM_CS_ODD_SUP_ACTV), -22);
        EXPECT_TRUE(has_line(SS, 100, "Write to read-only signal. Win ID 11 sig offset 19"));
        EXPECT_EQ(sys_card_ctrl_clear(CCTRL_SS_PM_STW_SUPx_OK), -22);
        EXPECT_TRUE(has_line(SS, 100, "There are multiple signals. Win ID 12 sig offset 10"));
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_STW_SUPx_OK), -22);
        EXPECT_TRUE(has_line(SS, 100, "There are multiple signals. Win ID 12 sig off 10"));
        EXPECT_EQ(sim_log_count(), 0u);
        EXPECT_EQ(card_reg(11, 0x8), 0x0au);

        EXPECT_EQ(sys_set_lc_status(LC_STATUS_SUP_OFFLINE), 0);
        EXPECT_EQ(card_reg(10, 0x18), 249u);
        unload();
    });
}

TEST(CctrlRegs, MultiInstance)
{
    in_child([] {
        load();
        card_reg_set(12, 0x4, 0);
        EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_PM_STW_SUPx_OK, 1), 0);
        EXPECT_EQ(card_reg(12, 0x4), 0x40u);
        EXPECT_EQ(sys_card_ctrl_is_set_multi(CCTRL_SS_PM_STW_SUPx_OK, 1), 1);
        EXPECT_EQ(sys_card_ctrl_is_set_multi(CCTRL_SS_PM_STW_SUPx_OK, 0), 0);
        EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_PM_STW_SUPx_OK, 2), -22);
        EXPECT_TRUE(has_line(SS, 100, "Instance 2 out of range.Win ID 12 sig off 10"));
        EXPECT_EQ(card_reg(12, 0x4), 0x40u);
        EXPECT_EQ(sys_card_ctrl_is_set_multi(CCTRL_SS_PM_STW_SUPx_OK, 2), -22);
        EXPECT_TRUE(has_line(SS, 100, "Instance out of range. Win ID 12 sig offset 10"));
        EXPECT_EQ(sys_card_ctrl_clear_multi(CCTRL_SS_PM_STW_SUPx_OK, 1), 0);
        EXPECT_EQ(card_reg(12, 0x4), 0u);

        // active-low instances: asserting clears the bit
        card_reg_set(12, 0x4, 0x1f);
        EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_PM_STW_SPINEx_ACTV, 4), 0);
        EXPECT_EQ(card_reg(12, 0x4), 0x0fu);
        EXPECT_EQ(sys_card_ctrl_is_set_multi(CCTRL_SS_PM_STW_SPINEx_ACTV, 4), 1);

        card_reg_set(12, 0x4, 0);
        EXPECT_EQ(sys_card_ctrl_set_all(CCTRL_SS_PM_STW_SUPx_OK), 0);
        EXPECT_EQ(card_reg(12, 0x4), 0x60u);
        EXPECT_EQ(sys_card_ctrl_clear_all(CCTRL_SS_PM_STW_SUPx_OK), 0);
        EXPECT_EQ(card_reg(12, 0x4), 0u);

        card_reg_set(12, 0x0, 0);
        EXPECT_EQ(sys_card_ctrl_set_all(CCTRL_SS_PM_STW_STW_B_EN), 0);
        EXPECT_EQ(card_reg(12, 0x0), 0x2u);

        // read-only records refuse instance writes
        EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_PM_CS_SLOT_ID, 0), -22);
        EXPECT_TRUE(has_line(SS, 100, "Write to read-only reg. Win ID 11 sig offset 17"));
        EXPECT_EQ(sys_card_ctrl_set_all(CCTRL_SS_PM_CS_SLOT_ID), -22);

        // a record without a register width has no instance bit
        sim_log_clear();
        EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_IO_PE_PCIE_INTF_CFG_REG, 0), -22);
        EXPECT_EQ(sys_card_ctrl_is_set_multi(CCTRL_SS_IO_PE_PCIE_INTF_CFG_REG, 0), -22);
        EXPECT_EQ(sim_log_count(), 0u);

        // the 48-bit data registers wrap instances at 48, so they stay in 0..31
        card_reg_set(4, 0xc, 0);
        EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_IO_TW_I2C0_RW_DATA_REG, 31), 0);
        EXPECT_EQ(card_reg(4, 0xc), 0x80000000u);
        EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_IO_TW_I2C0_RW_DATA_REG, 32), -22);
        unload();
    });
}

TEST(CctrlRegs, RawAccessBounds)
{
    in_child([] {
        load();
        unsigned v = 0;
        sim_task_set(77, "rawer");
        EXPECT_EQ(cctrl_read_reg2(0x100, &v, 0), -1);
        EXPECT_TRUE(has_line(CMN, 100, "addr >= hw_region_size, win_id 0 add 0x100 proc rawer"));
        EXPECT_EQ(cctrl_read_reg2(0xfc, &v, 0), 0);
        // a 4-byte access may not run past the window's end
        EXPECT_EQ(cctrl_read_reg2(0xfd, &v, 0), -1);
        EXPECT_EQ(cctrl_write_reg2(0xff, 1, 0), -1);
        EXPECT_EQ(cctrl_read_reg2(0x1ffc, &v, 18), 0);
        EXPECT_EQ(cctrl_read_reg2(0x1ffd, &v, 18), -1);
        EXPECT_EQ(cctrl_read_reg2(0, &v, 20), -22);
        EXPECT_EQ(cctrl_write_reg2(0, 0, 20), -22);
        card_reg_set(0, 0x4, 0);
        sim_log_clear();
        EXPECT_EQ(cctrl_set_a_bit2(0x4, 32, 0), -22);
        EXPECT_EQ(cctrl_clr_a_bit2(0x4, 33, 0), -22);
        EXPECT_EQ(sim_log_count(), 0u);
        EXPECT_EQ(cctrl_set_a_bit2(0x4, 31, 0), 0);
        EXPECT_EQ(card_reg(0, 0x4), 0x80000000u);
        EXPECT_EQ(cctrl_write_reg2(0x8, 0x1234, 3), 0);
        EXPECT_EQ(card_reg(3, 0x8), 0x1234u);

        EXPECT_EQ(cctrl_get_table_size(0, 0), 121u);
        EXPECT_EQ(cctrl_get_table_size(16, 1), 816u);
        EXPECT_EQ(cctrl_get_table_size(20, 0), 0u);
        EXPECT_TRUE(has_line(CMN, 100, "UNKNOWN win_id 20 table type 0"));
        EXPECT_EQ(cctrl_get_table_size(3, 2), 0u);
        EXPECT_TRUE(has_line(CMN, 100, "UNKNOWN table type 2 win_id 3"));
        unload();
    });
}

// One window's mapping fails: its ids all fail, the other windows work.
TEST(CctrlRegs, UnmappedWindow)
{
    in_child([] {
        fresh_card();
        sim_fail_ioremap_at(card_win_phys(3));
        ASSERT_EQ(init_module(), 0);
        unsigned v;
        for (const Rec &r : records()) {
            if ((r.id >> 20) != 3 || (r.id & 0xfffff) == 0)
                continue;
            EXPECT_EQ(sys_card_ctrl_get_reg(r.id, &v), -22) << r.name;
            EXPECT_EQ(sys_card_ctrl_set_reg(r.id, 1), -22) << r.name;
            EXPECT_EQ(sys_card_ctrl_get_reg_field(r.id, &v), -22) << r.name;
            EXPECT_EQ(sys_card_ctrl_is_set(r.id), r.hi == r.lo ? 0 : -22) << r.name;
            if (r.lo == r.hi && (r.attr & CC_W)) {
                EXPECT_EQ(sys_card_ctrl_set(r.id), -22) << r.name;
            }
        }
        EXPECT_EQ(sys_card_ctrl_get_reg(CCTRL_SS_IO_JT_END - 1, &v), -22);
        EXPECT_EQ(sys_card_ctrl_get_reg(CCTRL_SS_IO_CS_REV_REG, &v), 0);
        EXPECT_EQ(v, 0x10001u);
        unload();
    });
}

TEST(CctrlRegs, SlotNumber)
{
    in_child([] {
        fresh_card();
        card_reg_set(11, 0x8, 0x00);
        sim_plend_set_nofilter(SS, 101, 1);
        ASSERT_EQ(init_module(), 0);
        EXPECT_EQ(sys_get_card_slotnum(), 255);
        unload();
    });
    in_child([] {
        fresh_card();
        card_reg_set(11, 0x8, 0x89);
        sim_plend_set_nofilter(SS, 101, 1);
        ASSERT_EQ(init_module(), 0);
        unsigned before = card_reg_reads(11, 0x8);
        EXPECT_EQ(sys_get_card_slotnum(), 8);
        EXPECT_EQ(card_reg_reads(11, 0x8), before + 1);
        EXPECT_EQ(sys_get_card_slotnum(), 8);
        EXPECT_EQ(card_reg_reads(11, 0x8), before + 1) << "the second call reads the cache";
        EXPECT_EQ(count_lines(SS, 101, "SLOT = 9"), 1u);
        unload();
    });
    in_child([] {
        fresh_card();
        sim_fail_ioremap_at(card_win_phys(11));
        ASSERT_EQ(init_module(), 0);
        EXPECT_EQ(sys_get_card_slotnum(), 30);
        EXPECT_EQ(sys_get_card_slotnum(), 30);
        EXPECT_EQ(card_reg_reads(11, 0x8), 0u);
        unload();
    });
}

TEST(CctrlRegs, RevisionCheck)
{
    in_child([] {
        load();
        EXPECT_TRUE(has_line(CMN, 102, "Win 0 version check OK (0x00010001)"));
        EXPECT_TRUE(has_line(CMN, 102, "Win 10 version check OK (0x000000d8)"));
        EXPECT_EQ(count_lines(CMN, 102, "No version check for win "), 18u);
        EXPECT_EQ(cctrl_check_revs(), 0);
        card_reg_set(10, 0x0, 0xd9);
        EXPECT_EQ(cctrl_check_revs(), 1);
        EXPECT_TRUE(has_line(CMN, 100, "Win 10 EXP 0xD8 GOT 0xD9 signal 0xA00001"));
        card_reg_set(0, 0x0, 0x20001);
        EXPECT_EQ(cctrl_check_revs(), 2);
        unload();
    });
}

// The lookup build on a small window of its own.
TEST(CctrlRegs, LookupBuild)
{
    in_child([] {
        load();
        const unsigned W = 5u << 20;
        cctrl_rec_t gt[5] = {
            {W | 0, 0, 0, 0, 0, 0, 0, 1, 0},  {W | 2, 0x8, 32, 0, 3, 1, 0, 3, 0},
            {W | 1, 0x4, 32, 1, 1, 1, 0, 3, 0}, {W | 3, 0x80, 32, 0, 0, 1, 0, 3, 0},
            {W | 4, 0, 0, 0, 0, 1, 0, 0, 0},
        };
        cctrl_rec_t lk[6];
        cctrl_main_table_rec_t w = {};
        w.win_id = CCTRL_SS_IO_ST_REG_WINID;
        w.gtable = gt;
        w.lkup_tbl = lk;
        w.start_sig = W;
        w.end_sig = W | 4;
        w.reg_off_low = 0;
        w.reg_off_hi = 0x7c;
        w.gtbl_size = 5;
        w.lkup_size = 6;
        EXPECT_EQ(cctrl_build_lkup_tbl(&w), -14);
        EXPECT_TRUE(has_line(CMN, 100, "win 5  Invalid addr at 3 addr = 00000080, offset-low 00000000 offset-high 0000007c"));
        // the swapped pair sits at its own indexes; the bad record and the one after stay empty
        EXPECT_EQ(lk[1].control, W | 1);
        EXPECT_EQ(lk[1].addr, 0x4u);
        EXPECT_EQ(lk[2].control, W | 2);
        EXPECT_EQ(lk[2].addr, 0x8u);
        EXPECT_EQ(lk[3].control, 0u);
        EXPECT_EQ(lk[4].control, 0u);

        gt[3].addr = 0xc;
        EXPECT_EQ(cctrl_build_lkup_tbl(&w), 0);
        EXPECT_EQ(lk[3].control, W | 3);
        EXPECT_EQ(lk[4].control, W | 4);

        gt[2].control = (6u << 20) | 1;
        EXPECT_EQ(cctrl_build_lkup_tbl(&w), -14);
        EXPECT_TRUE(has_line(CMN, 100, "win 5 Invalid control (0x600001) at 2 (0x500000 - 0x500004)"));

        w.lkup_size = 4;
        EXPECT_EQ(cctrl_build_lkup_tbl(&w), -14);
        EXPECT_TRUE(has_line(CMN, 100, "num_ltbl_entries(4) < num_gtbl_entries(5)"));
        unload();
    });
}

// Every id through the operations, checked against the model's access log.
TEST(CctrlRegs, WalkEverySignal)
{
    in_child([] {
        load();
        auto side_effect = [](unsigned w, unsigned a) {
            return (w == 0 && a == 0) || (w == 10 && a == 0) || (w == 11 && a == 0x8) ||
                   (w == 11 && a == 0x24) || (w == 11 && a == 0x30) || (w == 19 && a == 0x10);
        };
        unsigned pattern = 0x5a3c96e1;
        for (const Rec &r : records()) {
            SCOPED_TRACE(r.name);
            unsigned w = r.id >> 20, v = 0;
            uint64_t at = phys(w, r.addr);
            if ((r.id & 0xfffff) == 0) {
                EXPECT_EQ(sys_card_ctrl_set(r.id), -22);
                continue;
            }
            sim_log_clear();
            ASSERT_EQ(sys_card_ctrl_get_reg(r.id, &v), 0);
            std::vector<sim_access> log = all_accesses();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].kind, 'R');
            EXPECT_EQ(log[0].addr, at);
            EXPECT_EQ(log[0].value, v);

            unsigned mask = field_mask(r);
            if (r.lo == r.hi) {
                unsigned bit = 1u << r.lo;
                for (int on = 1; on >= 0; on--) {
                    sim_log_clear();
                    int rc = on ? sys_card_ctrl_set(r.id) : sys_card_ctrl_clear(r.id);
                    log = all_accesses();
                    if (!(r.attr & CC_W)) {
                        EXPECT_EQ(rc, -22);
                        EXPECT_TRUE(log.empty());
                        continue;
                    }
                    ASSERT_EQ(rc, 0);
                    ASSERT_EQ(log.size(), 2u);
                    EXPECT_EQ(log[0].kind, 'R');
                    EXPECT_EQ(log[1].kind, 'W');
                    EXPECT_EQ(log[1].addr, at);
                    bool high = (on != 0) == (r.act != 0);
                    unsigned old = (unsigned)log[0].value;
                    EXPECT_EQ(log[1].value, high ? (old | bit) : (old & ~bit));
                    if (!side_effect(w, r.addr)) {
                        EXPECT_EQ(sys_card_ctrl_is_set(r.id), on);
                    }
                }
                sim_log_clear();
                int is = sys_card_ctrl_is_set(r.id);
                EXPECT_TRUE(is == 0 || is == 1);
                log = all_accesses();
                ASSERT_EQ(log.size(), 1u);
                EXPECT_EQ(is, (((unsigned)log[0].value & bit) != 0) == (r.act != 0) ? 1 : 0);
            } else {
                sim_log_clear();
                EXPECT_EQ(sys_card_ctrl_set(r.id), -22);
                EXPECT_EQ(sys_card_ctrl_is_set(r.id), -22);
                EXPECT_TRUE(all_accesses().empty());
            }
            pattern = pattern * 1103515245u + 12345u;
            sim_log_clear();
            ASSERT_EQ(sys_card_ctrl_set_reg_field(r.id, pattern), 0);
            log = all_accesses();
            ASSERT_EQ(log.size(), 2u);
            unsigned old = (unsigned)log[0].value;
            unsigned bits = (r.act ? pattern : ~pattern) << r.lo;
            EXPECT_EQ(log[1].kind, 'W');
            EXPECT_EQ(log[1].addr, at);
            EXPECT_EQ(log[1].value, (old & ~mask) | (bits & mask));
            if (!side_effect(w, r.addr)) {
                ASSERT_EQ(sys_card_ctrl_get_reg_field(r.id, &v), 0);
                EXPECT_EQ(v, ((r.act ? pattern : ~pattern) & (mask >> r.lo)));
                cctrl_rw_params_t p = {r.id, 0, 0, (unsigned char)r.act};
                ASSERT_EQ(sys_card_ctrl_get_reg_field_pol(r.id, &p), 0);
                EXPECT_EQ(p.data, v);
            }
            // every instance at once, then one by one
            if ((r.attr & CC_W) && r.reg_sz && !side_effect(w, r.addr)) {
                unsigned n = r.hi - r.lo + 1;
                sim_log_clear();
                ASSERT_EQ(sys_card_ctrl_set_all(r.id), 0);
                EXPECT_EQ(all_accesses().size(), 2 * n);
                EXPECT_EQ(card_reg(w, r.addr) & mask, r.act ? mask : 0u);
                ASSERT_EQ(sys_card_ctrl_clear_all(r.id), 0);
                EXPECT_EQ(card_reg(w, r.addr) & mask, r.act ? 0u : mask);
                ASSERT_EQ(sys_card_ctrl_set_multi(r.id, (unsigned char)(n - 1)), 0);
                if (r.attr & CC_R) {
                    EXPECT_EQ(sys_card_ctrl_is_set_multi(r.id, (unsigned char)(n - 1)), 1);
                    if (n > 1) {
                        EXPECT_EQ(sys_card_ctrl_is_set_multi(r.id, 0), 0);
                    }
                }
                EXPECT_EQ(sys_card_ctrl_set_multi(r.id, (unsigned char)n), -22);
            }
            ASSERT_EQ(sys_card_ctrl_init_reg(r.id, 0), 0);
        }
        unload();
    });
}

// Two writers of different bits of one register: no update may be lost.
TEST(CctrlRegs, ReadModifyWriteUnderLock)
{
    in_child([] {
        load();
        card_reg_set(12, 0x0, 0);
        std::atomic<int> lost{0};
        auto worker = [&](cc_ctrl_t id) {
            for (int i = 0; i < 20000; i++) {
                sys_card_ctrl_set(id);
                if (sys_card_ctrl_is_set(id) != 1)
                    lost++;
                sys_card_ctrl_clear(id);
                if (sys_card_ctrl_is_set(id) != 0)
                    lost++;
            }
        };
        std::thread a(worker, (cc_ctrl_t)CCTRL_SS_PM_STW_STW_A_EN);
        std::thread b(worker, (cc_ctrl_t)CCTRL_SS_PM_STW_STW_B_EN);
        a.join();
        b.join();
        EXPECT_EQ(lost.load(), 0);
        EXPECT_EQ(card_reg(12, 0x0), 0u);
        unload();
    });
}

// A reload in the same process starts from the same window bases: the
// probe's region address is not added twice.
TEST(CctrlRegs, InProcessReload)
{
    in_child([] {
        load();
        unload();
        sim_plend_clear();
        ASSERT_EQ(init_module(), 0);
        EXPECT_TRUE(has_line("boardctl_init", 102, "Window 0 HW base d0000000 REMAP"));
        EXPECT_TRUE(has_line("boardctl_init", 102, "Window 19 HW base d0004000 REMAP"));
        unsigned v = 0;
        EXPECT_EQ(sys_card_ctrl_get_reg(CCTRL_SS_IO_CS_REV_REG, &v), 0);
        EXPECT_EQ(v, 0x10001u);
        unload();
    });
}

// The signal operations never sleep: callers use them from interrupt
// handlers and timers.
TEST(CctrlRegs, UsableInInterruptContext)
{
    in_child([] {
        load();
        unsigned v = 0;
        for (int ctx = 0; ctx < 2; ctx++) {
            ctx ? sim_enter_softirq() : sim_enter_hardirq();
            EXPECT_EQ(sys_card_ctrl_set(CCTRL_SS_IO_IN_PIRQG_EOBC_MSK), 0);
            EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_IO_IN_PIRQG_EOBC_INT), 0);
            EXPECT_EQ(sys_card_ctrl_clear(CCTRL_SS_IO_IN_PIRQG_EOBC_MSK), 0);
            EXPECT_EQ(sys_card_ctrl_get_reg_field(CCTRL_SS_PM_CS_SLOT_ID, &v), 0);
            EXPECT_EQ(sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_SUPx_OK, 2), 0);
            EXPECT_EQ(sys_card_ctrl_set_multi(CCTRL_SS_PM_STW_ARBx_ACTIVE, 1), 0);
            EXPECT_EQ(sys_get_card_slotnum(), 1);
            EXPECT_EQ(sys_card_ctrl_get_reg(0x79, &v), -22);
            ctx ? sim_leave_softirq() : sim_leave_hardirq();
        }
        EXPECT_EQ(sim_violation_count(), 0u);
        unload();
    });
}

// While an oops is printed the register lock may be held by the dying
// context: accesses go ahead without it.
TEST(CctrlRegs, OopsSkipsTheLock)
{
    in_child([] {
        load();
        unsigned v = 0;
        unsigned long flags = ksim_spin_lock_irqsave(reg_lock);
        oops_in_progress = 1;
        EXPECT_EQ(sys_card_ctrl_get_reg(CCTRL_SS_PM_PM_REVID_REG, &v), 0);
        EXPECT_EQ(v, 0xd8u);
        EXPECT_EQ(sys_card_ctrl_set(CCTRL_SS_PM_LEDC_RED_LED), 0);
        EXPECT_EQ(card_reg(10, 0x4c), 0x8u);
        oops_in_progress = 0;
        spin_unlock_irqrestore(reg_lock, flags);
        EXPECT_EQ(sys_card_ctrl_clear(CCTRL_SS_PM_LEDC_RED_LED), 0);
        EXPECT_EQ(card_reg(10, 0x4c), 0u);
        unload();
    });
}

TEST(CctrlRegs, CoreRegisterRead)
{
    in_child([] {
        load();
        sim_cpus(4, 0xf, 0xb);
        sim_msr_set(1, 0x10, 0x1122334455667788ull);
        sim_msr_fault(3, 0x11);
        unsigned v = (1u << 16) | 0x10;
        EXPECT_EQ(cctrl_pfm_get_cpu_core_msr(&v), 0);
        EXPECT_EQ(v, 0x55667788u);
        v = (9u << 16) | 0x10;
        EXPECT_EQ(cctrl_pfm_get_cpu_core_msr(&v), -6);
        EXPECT_TRUE(has_line(CMN, 100, "Core 9 not present ?"));
        v = (0xffffu << 16) | 0x10;
        EXPECT_EQ(cctrl_pfm_get_cpu_core_msr(&v), -6);
        v = (2u << 16) | 0x10;
        EXPECT_EQ(cctrl_pfm_get_cpu_core_msr(&v), -11);
        EXPECT_TRUE(has_line(CMN, 100, "Core 2 not online ?"));
        v = (3u << 16) | 0x11;
        EXPECT_EQ(cctrl_pfm_get_cpu_core_msr(&v), -5);
        unload();
    });
}

} // namespace
