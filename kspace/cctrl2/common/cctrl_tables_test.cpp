// Invariants of the signal lists, and the records other code relies on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cctrl.h"

namespace {

struct Row {
    const char *name;
    unsigned id, idx, addr, reg_sz, lo, hi, act, def, attr;
};

struct Win {
    unsigned id, size, off_hi, count;
    std::vector<Row> rows; // table order
};

#define S(n, i, a, sz, l, h, ac, d, at) rows->push_back({#n, n, i, a, sz, l, h, ac, d, at});
#define WIN(id, size, hi, count) \
    w[id] = Win{id, size, hi, count, {}}; \
    rows = &w[id].rows;

std::vector<Win> windows()
{
    std::vector<Win> w(20);
    std::vector<Row> *rows = nullptr;
    WIN(0, 0x100, 0x7c, 121)
#include "sig/cctrl_w00_io_cs.def"
    WIN(1, 0x100, 0x7c, 147)
#include "sig/cctrl_w01_io_in.def"
    WIN(2, 0x100, 0x7c, 26)
#include "sig/cctrl_w02_io_pe.def"
    WIN(3, 0x100, 0x7c, 17)
#include "sig/cctrl_w03_io_jt.def"
    WIN(4, 0x100, 0x7c, 30)
#include "sig/cctrl_w04_io_tw.def"
    WIN(5, 0x100, 0x7c, 24)
#include "sig/cctrl_w05_io_st.def"
    WIN(6, 0x100, 0x7c, 43)
#include "sig/cctrl_w06_io_sp.def"
    WIN(7, 0x100, 0x7c, 20)
#include "sig/cctrl_w07_io_tb.def"
    WIN(8, 0x100, 0x7c, 17)
#include "sig/cctrl_w08_io_fi.def"
    WIN(9, 0x2000, 0x1804, 21)
#include "sig/cctrl_w09_io_sf.def"
    WIN(10, 0x200, 0x200, 211)
#include "sig/cctrl_w10_pm_pm.def"
    WIN(11, 0x100, 0x100, 290)
#include "sig/cctrl_w11_pm_cs.def"
    WIN(12, 0x100, 0x100, 90)
#include "sig/cctrl_w12_pm_stw.def"
    WIN(13, 0x100, 0x100, 51)
#include "sig/cctrl_w13_pm_pmb.def"
    WIN(14, 0x100, 0x100, 50)
#include "sig/cctrl_w14_pm_s2s.def"
    WIN(15, 0x100, 0x100, 29)
#include "sig/cctrl_w15_pm_tb.def"
    WIN(16, 0x200, 0x200, 815)
#include "sig/cctrl_w16_pm_sm.def"
    WIN(17, 0x200, 0x200, 17)
#include "sig/cctrl_w17_pm_fi.def"
    WIN(18, 0x2000, 0x1804, 21)
#include "sig/cctrl_w18_pm_sf.def"
    WIN(19, 0x100, 0x14, 18)
#include "sig/cctrl_w19_io_car.def"
    return w;
}
#undef WIN
#undef S

const std::vector<Win> &all()
{
    static const std::vector<Win> w = windows();
    return w;
}

std::map<unsigned, Row> by_id()
{
    std::map<unsigned, Row> m;
    for (const Win &w : all())
        for (const Row &r : w.rows)
            m[r.id] = r;
    return m;
}

TEST(CctrlTables, CountsAndIndexes)
{
    unsigned total = 0;
    ASSERT_EQ(all().size(), 20u);
    for (const Win &w : all()) {
        SCOPED_TRACE("window " + std::to_string(w.id));
        ASSERT_EQ(w.rows.size(), w.count);
        total += w.count;
        std::set<unsigned> idx;
        for (const Row &r : w.rows) {
            EXPECT_EQ(r.id >> 20, w.id) << r.name;
            EXPECT_EQ(r.id & 0xfffff, r.idx) << r.name;
            idx.insert(r.idx);
        }
        // every index from START to END exactly once
        EXPECT_EQ(idx.size(), w.count);
        EXPECT_EQ(*idx.begin(), 0u);
        EXPECT_EQ(*idx.rbegin(), w.count - 1);
        EXPECT_EQ(w.rows.front().idx, 0u);
        EXPECT_EQ(w.rows.back().idx, w.count - 1);
    }
    EXPECT_EQ(total, 2058u);
}

TEST(CctrlTables, RecordShapes)
{
    int low = 0, def1 = 0;
    for (const Win &w : all()) {
        for (const Row &r : w.rows) {
            SCOPED_TRACE(r.name);
            std::string n = r.name;
            bool start = r.idx == 0, end = r.idx == w.count - 1;
            EXPECT_LE(r.addr, w.off_hi);
            EXPECT_LE(r.addr + 4, w.size) << "register must be reachable by a 4-byte access";
            EXPECT_EQ(r.addr % 4, 0u);
            EXPECT_LE(r.lo, r.hi);
            EXPECT_LT(r.hi, 32u);
            EXPECT_TRUE(r.attr == CC_R || r.attr == CC_W || r.attr == CC_RW || r.attr == CC_D ||
                        r.attr == CC_RWD || (end && r.attr == 0));
            if (start) {
                EXPECT_EQ(r.attr, 1u);
                EXPECT_EQ(r.act, 0u);
                EXPECT_EQ(r.reg_sz, 0u);
                EXPECT_NE(n.find("_START"), std::string::npos);
                continue;
            }
            if (!r.act)
                low++;
            if (r.def == 1)
                def1++;
            EXPECT_LE(r.def, 1u);
            if (end && n == "CCTRL_SS_IO_CAR_END") {
                EXPECT_EQ(r.addr, 0x14u);
                EXPECT_EQ(r.lo, 0u);
                EXPECT_EQ(r.hi, 4u);
                EXPECT_EQ(r.attr, (unsigned)CC_R);
                EXPECT_EQ(r.reg_sz, 32u);
            } else if (end) {
                EXPECT_NE(n.find("_END"), std::string::npos);
                EXPECT_EQ(r.attr, 0u);
                EXPECT_EQ(r.reg_sz, 0u);
            } else if (n == "CCTRL_SS_IO_TW_I2C0_RW_DATA_REG" || n == "CCTRL_SS_IO_TW_I2C1_RW_DATA_REG") {
                EXPECT_EQ(r.reg_sz, 48u);
            } else if (n == "CCTRL_SS_IO_PE_PCIE_INTF_CFG_REG") {
                EXPECT_EQ(r.reg_sz, 0u);
            } else {
                EXPECT_EQ(r.reg_sz, 32u);
            }
            EXPECT_TRUE(n.rfind("CCTRL_SS_IO_", 0) == 0 || n.rfind("CCTRL_SS_PM_", 0) == 0);
        }
    }
    EXPECT_EQ(low, 45);
    EXPECT_EQ(def1, 3);
}

// The two records of window 10 that stand in swapped order.
TEST(CctrlTables, SwappedPairOfWindowTen)
{
    const Win &w = all()[10];
    size_t a = 0, b = 0;
    for (size_t i = 0; i < w.rows.size(); i++) {
        if (std::string(w.rows[i].name) == "CCTRL_SS_PM_PWR_SEQ_TOUT_ERR0_REG")
            a = i;
        if (std::string(w.rows[i].name) == "CCTRL_SS_PM_PWRST_PWCT_P3_3V")
            b = i;
    }
    ASSERT_EQ(b, a + 1);
    EXPECT_EQ(w.rows[a].idx, w.rows[b].idx + 1);
    EXPECT_EQ(w.rows[a].idx, a + 1);
}

// Records named by the callers, with the offsets, bits, level and access
// they rely on.
struct Pin {
    unsigned id, addr, lo, hi, act, attr;
};

TEST(CctrlTables, NamedRecords)
{
    const Pin pins[] = {
        {CCTRL_SS_IO_CS_REV_REG, 0x0, 0, 31, 1, CC_R},
        {CCTRL_SS_IO_CS_REV_MINOR, 0x0, 0, 15, 1, CC_R},
        {CCTRL_SS_IO_CS_REV_MAJOR, 0x0, 16, 31, 1, CC_R},
        {CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, 0x4, 0, 31, 1, CC_RW},
        {CCTRL_SS_IO_CS_MISC_EOBC_SWITCH_RST, 0x18, 25, 25, 1, CC_RW},
        {CCTRL_SS_IO_IN_PIRQG_EOBC_INT, 0xc, 0, 0, 1, CC_R},
        {CCTRL_SS_IO_IN_PIRQG_EOBC_MSK, 0x24, 0, 0, 1, CC_RW},
        {CCTRL_SS_IO_TW_MDIO_CTRL_STA_0_REG, 0x0, 0, 31, 1, CC_RW},
        {CCTRL_SS_IO_TW_MDIO_CTRL_STA_1_REG, 0x4, 0, 31, 1, CC_RW},
        {CCTRL_SS_IO_SPCT_CFG_REG, 0x0, 0, 27, 1, CC_RW},
        {CCTRL_SS_PM_PM_REVID_REG, 0x0, 0, 7, 1, CC_R},
        {CCTRL_SS_PM_SPAD_A_REG, 0x4, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_PM_SPROM_CTRL_REG, 0x10, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_PM_SPROMC_DAC_VOLT_MARG, 0x10, 0, 0, 1, CC_RW},
        {CCTRL_SS_PM_PM_SPROMC_CPU0_PCTL_SEL, 0x10, 1, 1, 1, CC_RW},
        {CCTRL_SS_PM_PM_SPROMC_CPU1_PCTL_SEL, 0x10, 2, 2, 1, CC_RW},
        {CCTRL_SS_PM_PM_SPROMC_WR_PROT_EN, 0x10, 4, 4, 1, CC_RW},
        {CCTRL_SS_PM_PM_SPROMC_ASIC_PCTL_SEL, 0x10, 5, 5, 1, CC_RW},
        {CCTRL_SS_PM_CTRL_IDPROM_EN, 0x14, 5, 5, 1, CC_RW},
        {CCTRL_SS_PM_ERR_CODE_REG, 0x18, 0, 7, 1, CC_R},
        {CCTRL_SS_PM_LCP_CTL_REG, 0x24, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_TAVEXS_I2C_BYTE_ACCS, 0x3c, 4, 4, 1, CC_RW},
        {CCTRL_SS_PM_LEDC_BLUE_LED, 0x4c, 0, 0, 1, CC_RW},
        {CCTRL_SS_PM_LEDC_GRN_LED, 0x4c, 2, 2, 1, CC_RW},
        {CCTRL_SS_PM_LEDC_RED_LED, 0x4c, 3, 3, 1, CC_RW},
        {CCTRL_SS_PM_12C_DEV_ADDR_REG, 0x60, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_12C_CMD_REG0, 0x64, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_12C_CMD_REG1, 0x68, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_12C_RW_DATA_REG, 0x6c, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_12C_STA_REG, 0x70, 0, 7, 1, CC_R},
        {CCTRL_SS_PM_I2CC_BYTE_CMD, 0x128, 0, 1, 1, CC_RW},
        {CCTRL_SS_PM_I2CC_BYTE_DATA, 0x128, 3, 4, 1, CC_RW},
        {CCTRL_SS_PM_I2C_RW_DATA_REG1, 0x134, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_I2C_RW_DATA_REG2, 0x138, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_I2C_RW_DATA_REG3, 0x13c, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_I2CC2_NUM_DEV_IN_CMD, 0x140, 0, 1, 1, CC_RW},
        {CCTRL_SS_PM_I2C_DEV1_ADDR_REG, 0x144, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_I2C_DEV2_ADDR_REG, 0x148, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_I2C_DEV3_ADDR_REG, 0x14c, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_CS_GC_IM_ACTV_I, 0x4, 0, 0, 0, CC_RW},
        {CCTRL_SS_PM_CS_GC_STW_A_SEL, 0x4, 14, 14, 0, CC_RW},
        {CCTRL_SS_PM_CS_GC_STW_B_SEL, 0x4, 14, 14, 1, CC_RW},
        {CCTRL_SS_PM_CS_SLOT_ID, 0x8, 0, 4, 1, CC_R},
        {CCTRL_SS_PM_CS_ODD_SUP_ACTV, 0x8, 7, 7, 0, CC_R},
        {CCTRL_SS_PM_CS_RSTC_WDOG_TMR_EN, 0x1c, 10, 10, 1, CC_RW},
        {CCTRL_SS_PM_CS_CP_INT_REG, 0x24, 0, 26, 1, CC_RW},
        {CCTRL_SS_PM_CS_CPI_INV_ADDR_MSK, 0x28, 6, 6, 1, CC_RW},
        {CCTRL_SS_PM_CS_CPI_TR_TOUT_MSK, 0x28, 7, 7, 1, CC_RW},
        {CCTRL_SS_PM_CS_CPI_NVRAM_BATT_MSK, 0x28, 20, 20, 1, CC_RW},
        {CCTRL_SS_PM_CS_LPC_BUSACS_ERR_REG, 0x30, 0, 29, 1, CC_R},
        {CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH0_WP, 0x68, 17, 17, 1, CC_RW},
        {CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH1_WP, 0x68, 18, 18, 1, CC_RW},
        {CCTRL_SS_PM_CS_CP_BOOT_CFG_REG, 0x88, 0, 11, 1, CC_RW},
        {CCTRL_SS_PM_STW_STW_A_EN, 0x0, 0, 0, 1, CC_RW},
        {CCTRL_SS_PM_STW_STW_B_EN, 0x0, 1, 1, 1, CC_RW},
        {CCTRL_SS_PM_STW_AUTO_SPINE_SWOVER, 0x0, 9, 9, 1, CC_RW},
        {CCTRL_SS_PM_STW_PEC_EN, 0x0, 27, 27, 1, CC_RW},
        {CCTRL_SS_PM_STW_HW_RMOV_DET_EN, 0x0, 28, 28, 1, CC_RW},
        {CCTRL_SS_PM_STW_SPINEx_ACTV, 0x4, 0, 4, 0, CC_RW},
        {CCTRL_SS_PM_STW_SUPx_OK, 0x4, 5, 6, 1, CC_RW},
        {CCTRL_SS_PM_STW_ARBx_ACTIVE, 0x4, 7, 8, 1, CC_RW},
        {CCTRL_SS_PM_STW_SUP_WR_STA, 0x4, 9, 10, 1, CC_RW},
        {CCTRL_SS_PM_STW_DEV_ADDR, 0xc, 1, 7, 1, CC_RW},
        {CCTRL_SS_PM_STW_WRITE_DATA, 0xc, 8, 15, 1, CC_RW},
        {CCTRL_SS_PM_STW_CMD_WRITE_OP, 0xc, 16, 16, 0, CC_RW},
        {CCTRL_SS_PM_STW_CMD_READ_OP, 0xc, 16, 16, 1, CC_RW},
        {CCTRL_SS_PM_STW_READ_DATA, 0xc, 17, 24, 1, CC_RW},
        {CCTRL_SS_PM_STW_MISMCH_STA_REG, 0x10, 0, 31, 1, CC_RW},
        {CCTRL_SS_PM_STW_WR_PEC_STA_REG, 0x14, 0, 31, 1, CC_RW},
        {CCTRL_SS_PM_STW_CARD_PRES_STA_REG, 0x18, 0, 31, 1, CC_R},
        {CCTRL_SS_PM_STW_GP_LC_STA0_REG, 0x1c, 0, 31, 1, CC_R},
        {CCTRL_SS_PM_STW_GP_LC_STA1_REG, 0x20, 0, 31, 1, CC_RW},
        {CCTRL_SS_PM_STW_GP_LC_STA2_REG, 0x24, 0, 31, 1, CC_R},
        {CCTRL_SS_PM_STW_GP_LC_STA3_REG, 0x28, 0, 31, 1, CC_R},
        {CCTRL_SS_PM_STW_RD_PEC_STA_REG, 0x2c, 0, 31, 1, CC_RW},
        {CCTRL_SS_PM_STW_NACK_STA_REG, 0x30, 0, 31, 1, CC_RW},
        {CCTRL_SS_PM_STW_HW_SPINEx_ACTV, 0x50, 0, 4, 0, CC_R},
        {CCTRL_SS_PM_STW_BCAST_SPINEx_ACTV, 0x58, 0, 4, 0, CC_RW},
        {CCTRL_SS_PM_STW_SLV_PEC_CNT_REG, 0x64, 0, 7, 1, CC_RW},
        {CCTRL_SS_PM_REDUNDANT_CONTROL_REG, 0x4, 0, 6, 1, CC_RW},
        {CCTRL_SS_PM_ENABLE_SMB_A, 0x0, 0, 0, 1, CC_RW},
        {CCTRL_SS_PM_ENABLE_SMB_B, 0x0, 1, 1, 1, CC_RW},
        {CCTRL_SS_PM_PEC_ENABLE_SMB1, 0x0, 11, 11, 1, CC_RW},
        {CCTRL_SS_PM_PEC_ENABLE_SMB4, 0x0, 14, 14, 1, CC_RW},
        {CCTRL_SS_PM_PEC_ENABLE_SMB8, 0x0, 18, 18, 1, CC_RW},
        {CCTRL_SS_PM_SMB_PEC_EN, 0x0, 27, 27, 1, CC_RW},
        {CCTRL_SS_PM_2_BYTE_READ, 0x0, 29, 29, 1, CC_RW},
        {CCTRL_SS_PM_SMB_2_BYTE_ACCESS, 0x0, 30, 30, 1, CC_RW},
        {CCTRL_SS_PM_SMB_1_8_ERR_STAT_REG, 0xc4, 0, 31, 1, CC_RW},
        {CCTRL_SS_IO_CAR_SEM_CTRL1_REG, 0xc, 0, 31, 1, CC_RW},
        {CCTRL_SS_IO_CAR_SEM_STATE, 0x10, 0, 4, 1, CC_R},
    };
    std::map<unsigned, Row> m = by_id();
    for (const Pin &p : pins) {
        ASSERT_TRUE(m.count(p.id)) << std::hex << p.id;
        const Row &r = m[p.id];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.addr, p.addr);
        EXPECT_EQ(r.lo, p.lo);
        EXPECT_EQ(r.hi, p.hi);
        EXPECT_EQ(r.act, p.act);
        EXPECT_EQ(r.attr, p.attr);
    }
}

// Names the two-wire module takes from its own tables: each SMBus
// segment and path has its command, data, busy and ready records, and
// every one of them is in window 16.
TEST(CctrlTables, SmbusSegmentRecords)
{
    std::map<std::string, Row> byname;
    for (const Win &w : all())
        for (const Row &r : w.rows)
            byname[r.name] = r;
    for (int s = 1; s <= 8; s++) {
        for (char p : {'A', 'B'}) {
            std::string pre = "CCTRL_SS_PM_SMB" + std::to_string(s) + p + "_";
            for (const char *suf : {"CMD_REG0", "CMD_REG1", "RD_DATA_REG", "BUSY", "RD_DATA_READY"}) {
                SCOPED_TRACE(pre + suf);
                ASSERT_TRUE(byname.count(pre + suf));
                EXPECT_EQ(byname[pre + suf].id >> 20, 16u);
            }
            EXPECT_EQ(byname[pre + "BUSY"].lo, byname[pre + "BUSY"].hi);
            EXPECT_EQ(byname[pre + "RD_DATA_READY"].lo, byname[pre + "RD_DATA_READY"].hi);
        }
    }
    for (const char *n : {"CCTRL_SS_PM_PMB_CFG_REG", "CCTRL_SS_PM_PMB_STA_REG", "CCTRL_SS_PM_PMB_CMD_REG",
                          "CCTRL_SS_PM_PMB_TOUT_CTR_REG", "CCTRL_SS_PM_PMB_PEC_ERR_CTR_REG",
                          "CCTRL_SS_PM_PMB_NCK_ERR_CNT_REG", "CCTRL_SS_PM_PMB_SIL_CMD_REG"}) {
        ASSERT_TRUE(byname.count(n)) << n;
        EXPECT_EQ(byname[n].id >> 20, 13u) << n;
    }
    for (const char *n : {"CCTRL_SS_IO_SPCT_CFG_REG", "CCTRL_SS_IO_SPCT_STA_REG", "CCTRL_SS_IO_SPCT_CMD_REG",
                          "CCTRL_SS_IO_SPCT_TOUT_ERR_CTR_REG", "CCTRL_SS_IO_SPCT_PEC_ERR_CTR_REG",
                          "CCTRL_SS_IO_SPCT_NACK_ERR_CTR_REG", "CCTRL_SS_IO_SPCT_SIL_CMD_REG"}) {
        ASSERT_TRUE(byname.count(n)) << n;
        EXPECT_EQ(byname[n].id >> 20, 6u) << n;
    }
    // path selects of the power-management channel are separate bits
    EXPECT_NE(byname["CCTRL_SS_PM_CS_GC_PMB_A_SEL"].lo, byname["CCTRL_SS_PM_CS_GC_PMB_B_SEL"].lo);
}

} // namespace
