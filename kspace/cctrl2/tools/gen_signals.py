#!/usr/bin/env python3
"""Writes the twenty signal lists of boardctl (include/sig/*.def).

The named registers and fields are laid out here by hand; the rest of each
window's records are filled with systematically named registers and fields
(..._R0A4_REG, ..._R0A4_B03) so that every window has its fixed count.
The output is checked in; run this only to change the layout:
    python3 tools/gen_signals.py include/sig
"""
import os
import sys

R, W, RW, D, RWD = 1, 2, 3, 4, 7

# (id, short, file tag, prefix, size, off_lo, off_hi, records)
WINDOWS = [
    (0, "CS", "io_cs", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 121),
    (1, "IN", "io_in", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 147),
    (2, "PE", "io_pe", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 26),
    (3, "JT", "io_jt", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 17),
    (4, "TW", "io_tw", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 30),
    (5, "ST", "io_st", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 24),
    (6, "SP", "io_sp", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 43),
    (7, "TB", "io_tb", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 20),
    (8, "FI", "io_fi", "CCTRL_SS_IO", 0x100, 0x0, 0x7c, 17),
    (9, "SF", "io_sf", "CCTRL_SS_IO", 0x2000, 0x0, 0x1804, 21),
    (10, "PM", "pm_pm", "CCTRL_SS_PM", 0x200, 0x0, 0x200, 211),
    (11, "CS", "pm_cs", "CCTRL_SS_PM", 0x100, 0x0, 0x100, 290),
    (12, "STW", "pm_stw", "CCTRL_SS_PM", 0x100, 0x0, 0x100, 90),
    (13, "PMB", "pm_pmb", "CCTRL_SS_PM", 0x100, 0x0, 0x100, 51),
    (14, "S2S", "pm_s2s", "CCTRL_SS_PM", 0x100, 0x0, 0x100, 50),
    (15, "TB", "pm_tb", "CCTRL_SS_PM", 0x100, 0x0, 0x100, 29),
    (16, "SM", "pm_sm", "CCTRL_SS_PM", 0x200, 0x0, 0x200, 815),
    (17, "FI", "pm_fi", "CCTRL_SS_PM", 0x200, 0x0, 0x200, 17),
    (18, "SF", "pm_sf", "CCTRL_SS_PM", 0x2000, 0x0, 0x1804, 21),
    (19, "CAR", "io_car", "CCTRL_SS_IO", 0x100, 0x0, 0x14, 18),
]


class Reg:
    def __init__(self, off, name=None, lo=0, hi=31, attr=RW, low=False, sz=32):
        self.off, self.name, self.lo, self.hi = off, name, lo, hi
        self.attr, self.low, self.sz = attr, low, sz


class Fld:
    def __init__(self, name, lo, hi=None, attr=RW, low=False):
        self.name, self.lo = name, lo
        self.hi = lo if hi is None else hi
        self.attr, self.low = attr, low


class Pad:
    """Generated records so that the next explicit record gets index idx."""
    def __init__(self, idx):
        self.idx = idx


class Swap:
    """The next two records stand in the table in swapped order."""


P_IO, P_PM = "CCTRL_SS_IO", "CCTRL_SS_PM"

LAYOUT = {
    0: [Reg(0x0, "CCTRL_SS_IO_CS_REV_REG", attr=R),
        Fld("CCTRL_SS_IO_CS_REV_MINOR", 0, 15, R),
        Fld("CCTRL_SS_IO_CS_REV_MAJOR", 16, 31, R),
        Reg(0x4, "CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG"),
        Reg(0x8, "CCTRL_SS_IO_CS_STA_REG", attr=R),
        Fld("CCTRL_SS_IO_CS_STA_THIS_SUP_ACTV", 0, attr=R, low=True),
        Pad(0x1c), Reg(0x18, "CCTRL_SS_IO_CS_MISC_REG"), Pad(0x23),
        Fld("CCTRL_SS_IO_CS_MISC_EOBC_SWITCH_RST", 25)],
    1: [Pad(0x18), Reg(0xc, "CCTRL_SS_IO_IN_PIRQ_INT_REG", attr=R), Pad(0x1c),
        Fld("CCTRL_SS_IO_IN_PIRQG_EOBC_INT", 0, attr=R), Pad(0x48),
        Reg(0x24, "CCTRL_SS_IO_IN_PIRQ_MSK_REG"), Pad(0x4c),
        Fld("CCTRL_SS_IO_IN_PIRQG_EOBC_MSK", 0)],
    2: [Reg(0x0, "CCTRL_SS_IO_PE_PCIE_INTF_CFG_REG", sz=0)],
    4: [Reg(0x0, "CCTRL_SS_IO_TW_MDIO_CTRL_STA_0_REG"),
        Reg(0x4, "CCTRL_SS_IO_TW_MDIO_CTRL_STA_1_REG"),
        Reg(0x8, "CCTRL_SS_IO_TW_I2C0_CTRL_REG"),
        Reg(0xc, "CCTRL_SS_IO_TW_I2C0_RW_DATA_REG", sz=48),
        Reg(0x10, "CCTRL_SS_IO_TW_I2C1_CTRL_REG"),
        Reg(0x14, "CCTRL_SS_IO_TW_I2C1_RW_DATA_REG", sz=48)],
    6: [Reg(0x0, "CCTRL_SS_IO_SPCT_CFG_REG", 0, 27),
        Reg(0x4, "CCTRL_SS_IO_SPCT_STA_REG", attr=R),
        Reg(0x8, "CCTRL_SS_IO_SPCT_CMD_REG"),
        Reg(0xc, "CCTRL_SS_IO_SPCT_SIL_CMD_REG"),
        Reg(0x10, "CCTRL_SS_IO_SPCT_TOUT_ERR_CTR_REG"),
        Reg(0x14, "CCTRL_SS_IO_SPCT_PEC_ERR_CTR_REG"),
        Reg(0x18, "CCTRL_SS_IO_SPCT_NACK_ERR_CTR_REG")],
    10: [Reg(0x0, "CCTRL_SS_PM_PM_REVID_REG", 0, 7, R), Pad(0x4),
         Reg(0x4, "CCTRL_SS_PM_SPAD_A_REG", 0, 7), Pad(0xb),
         Reg(0x10, "CCTRL_SS_PM_PM_SPROM_CTRL_REG", 0, 7),
         Fld("CCTRL_SS_PM_PM_SPROMC_DAC_VOLT_MARG", 0),
         Fld("CCTRL_SS_PM_PM_SPROMC_CPU0_PCTL_SEL", 1),
         Fld("CCTRL_SS_PM_PM_SPROMC_CPU1_PCTL_SEL", 2),
         Fld("CCTRL_SS_PM_PM_SPROMC_WR_PROT_EN", 4),
         Fld("CCTRL_SS_PM_PM_SPROMC_ASIC_PCTL_SEL", 5),
         Reg(0x14, "CCTRL_SS_PM_CTRL_REG"), Pad(0x18),
         Fld("CCTRL_SS_PM_CTRL_IDPROM_EN", 5), Pad(0x1b),
         Reg(0x18, "CCTRL_SS_PM_ERR_CODE_REG", 0, 7, R), Pad(0x27),
         Reg(0x24, "CCTRL_SS_PM_LCP_CTL_REG", 0, 7), Pad(0x41),
         Reg(0x3c, "CCTRL_SS_PM_TAVEXS_CTRL_REG"),
         Fld("CCTRL_SS_PM_TAVEXS_I2C_BYTE_ACCS", 4), Pad(0x53),
         Reg(0x4c, "CCTRL_SS_PM_LEDC_REG", 0, 3),
         Fld("CCTRL_SS_PM_LEDC_BLUE_LED", 0),
         Fld("CCTRL_SS_PM_LEDC_AMB_LED", 1),
         Fld("CCTRL_SS_PM_LEDC_GRN_LED", 2),
         Fld("CCTRL_SS_PM_LEDC_RED_LED", 3), Pad(0x71),
         Reg(0x60, "CCTRL_SS_PM_12C_DEV_ADDR_REG", 0, 7), Pad(0x74),
         Reg(0x64, "CCTRL_SS_PM_12C_CMD_REG0", 0, 7), Pad(0x76),
         Reg(0x68, "CCTRL_SS_PM_12C_CMD_REG1", 0, 7), Pad(0x78),
         Reg(0x6c, "CCTRL_SS_PM_12C_RW_DATA_REG", 0, 7), Pad(0x7a),
         Reg(0x70, "CCTRL_SS_PM_12C_STA_REG", 0, 7, R), Pad(0xa6),
         Reg(0x128, "CCTRL_SS_PM_I2CC_CTRL_REG", 0, 4),
         Fld("CCTRL_SS_PM_I2CC_BYTE_CMD", 0, 1),
         Fld("CCTRL_SS_PM_I2CC_BYTE_DATA", 3, 4), Pad(0xad),
         Reg(0x134, "CCTRL_SS_PM_I2C_RW_DATA_REG1", 0, 7),
         Reg(0x138, "CCTRL_SS_PM_I2C_RW_DATA_REG2", 0, 7),
         Reg(0x13c, "CCTRL_SS_PM_I2C_RW_DATA_REG3", 0, 7), Pad(0xb0),
         Reg(0x140, "CCTRL_SS_PM_I2CC2_CTRL_REG", 0, 1),
         Fld("CCTRL_SS_PM_I2CC2_NUM_DEV_IN_CMD", 0, 1),
         Reg(0x144, "CCTRL_SS_PM_I2C_DEV1_ADDR_REG", 0, 7),
         Reg(0x148, "CCTRL_SS_PM_I2C_DEV2_ADDR_REG", 0, 7),
         Reg(0x14c, "CCTRL_SS_PM_I2C_DEV3_ADDR_REG", 0, 7), Pad(0xbd),
         Reg(0x160, "CCTRL_SS_PM_PWRST_PWCT_REG", 0, 5, R),
         Fld("CCTRL_SS_PM_PWRST_PWCT_P1_0V", 0, attr=R),
         Fld("CCTRL_SS_PM_PWRST_PWCT_P1_2V", 1, attr=R),
         Fld("CCTRL_SS_PM_PWRST_PWCT_P1_5V", 2, attr=R),
         Fld("CCTRL_SS_PM_PWRST_PWCT_P1_8V", 3, attr=R),
         Fld("CCTRL_SS_PM_PWRST_PWCT_P2_5V", 4, attr=R),
         Swap(),
         Fld("CCTRL_SS_PM_PWRST_PWCT_P3_3V", 5, attr=R),
         Reg(0x164, "CCTRL_SS_PM_PWR_SEQ_TOUT_ERR0_REG", attr=R)],
    11: [Reg(0x0, "CCTRL_SS_PM_CS_REV_REG", 0, 7, R),
         Reg(0x4, "CCTRL_SS_PM_CS_GC_REG"),
         Fld("CCTRL_SS_PM_CS_GC_IM_ACTV_I", 0, low=True), Pad(0xa),
         Fld("CCTRL_SS_PM_CS_GC_STW_A_SEL", 14, low=True),
         Fld("CCTRL_SS_PM_CS_GC_STW_B_SEL", 14),
         Fld("CCTRL_SS_PM_CS_GC_PMB_A_SEL", 12),
         Fld("CCTRL_SS_PM_CS_GC_PMB_B_SEL", 13), Pad(0x10),
         Reg(0x8, "CCTRL_SS_PM_CS_SLOT_REG", 0, 7, R),
         Fld("CCTRL_SS_PM_CS_SLOT_ID", 0, 4, R),
         Fld("CCTRL_SS_PM_CS_SLOT_SPARE", 5, 6, R),
         Fld("CCTRL_SS_PM_CS_ODD_SUP_ACTV", 7, attr=R, low=True), Pad(0x2b),
         Reg(0x1c, "CCTRL_SS_PM_CS_RSTC_REG"), Pad(0x36),
         Fld("CCTRL_SS_PM_CS_RSTC_WDOG_TMR_EN", 10), Pad(0x41),
         Reg(0x24, "CCTRL_SS_PM_CS_CP_INT_REG", 0, 26), Pad(0x5b),
         Reg(0x28, "CCTRL_SS_PM_CS_CPI_MSK_REG", 0, 26), Pad(0x62),
         Fld("CCTRL_SS_PM_CS_CPI_INV_ADDR_MSK", 6),
         Fld("CCTRL_SS_PM_CS_CPI_TR_TOUT_MSK", 7), Pad(0x70),
         Fld("CCTRL_SS_PM_CS_CPI_NVRAM_BATT_MSK", 20), Pad(0x90),
         Reg(0x30, "CCTRL_SS_PM_CS_LPC_BUSACS_ERR_REG", 0, 29, R), Pad(0xd6),
         Reg(0x68, "CCTRL_SS_PM_CS_CMPM_REG"), Pad(0xd7),
         Fld("CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH0_WP", 17),
         Fld("CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH1_WP", 18), Pad(0x104),
         Reg(0x88, "CCTRL_SS_PM_CS_CP_BOOT_CFG_REG", 0, 11)],
    12: [Reg(0x0, "CCTRL_SS_PM_STW_CTRL_REG"),
         Fld("CCTRL_SS_PM_STW_STW_A_EN", 0),
         Fld("CCTRL_SS_PM_STW_STW_B_EN", 1),
         Fld("CCTRL_SS_PM_STW_AUTO_SPINE_SWOVER", 9),
         Fld("CCTRL_SS_PM_STW_PEC_EN", 27),
         Fld("CCTRL_SS_PM_STW_HW_RMOV_DET_EN", 28), Pad(0x8),
         Reg(0x4, "CCTRL_SS_PM_STW_SUP_REG", 0, 10),
         Fld("CCTRL_SS_PM_STW_SPINEx_ACTV", 0, 4, low=True),
         Fld("CCTRL_SS_PM_STW_SUPx_OK", 5, 6),
         Fld("CCTRL_SS_PM_STW_ARBx_ACTIVE", 7, 8),
         Fld("CCTRL_SS_PM_STW_SUP_WR_STA", 9, 10), Pad(0xe),
         Reg(0xc, "CCTRL_SS_PM_STW_SIL_OP_REG", 1, 24),
         Fld("CCTRL_SS_PM_STW_DEV_ADDR", 1, 7),
         Fld("CCTRL_SS_PM_STW_WRITE_DATA", 8, 15),
         Fld("CCTRL_SS_PM_STW_CMD_WRITE_OP", 16, low=True),
         Fld("CCTRL_SS_PM_STW_CMD_READ_OP", 16),
         Fld("CCTRL_SS_PM_STW_READ_DATA", 17, 24),
         Reg(0x10, "CCTRL_SS_PM_STW_MISMCH_STA_REG"),
         Reg(0x14, "CCTRL_SS_PM_STW_WR_PEC_STA_REG"),
         Reg(0x18, "CCTRL_SS_PM_STW_CARD_PRES_STA_REG", attr=R),
         Reg(0x1c, "CCTRL_SS_PM_STW_GP_LC_STA0_REG", attr=R),
         Reg(0x20, "CCTRL_SS_PM_STW_GP_LC_STA1_REG"),
         Reg(0x24, "CCTRL_SS_PM_STW_GP_LC_STA2_REG", attr=R), Pad(0x23),
         Reg(0x28, "CCTRL_SS_PM_STW_GP_LC_STA3_REG", attr=R),
         Reg(0x2c, "CCTRL_SS_PM_STW_RD_PEC_STA_REG"),
         Reg(0x30, "CCTRL_SS_PM_STW_NACK_STA_REG"), Pad(0x49),
         Reg(0x50, "CCTRL_SS_PM_STW_HW_SPINE_REG", 0, 4, R),
         Fld("CCTRL_SS_PM_STW_HW_SPINEx_ACTV", 0, 4, R, low=True), Pad(0x4d),
         Reg(0x58, "CCTRL_SS_PM_STW_BCAST_SPINE_REG", 0, 4),
         Fld("CCTRL_SS_PM_STW_BCAST_SPINEx_ACTV", 0, 4, low=True), Pad(0x56),
         Reg(0x64, "CCTRL_SS_PM_STW_SLV_PEC_CNT_REG", 0, 7)],
    13: [Reg(0x0, "CCTRL_SS_PM_PMB_CFG_REG"),
         Reg(0x4, "CCTRL_SS_PM_PMB_STA_REG", attr=R),
         Reg(0x8, "CCTRL_SS_PM_PMB_CMD_REG"),
         Reg(0xc, "CCTRL_SS_PM_PMB_SIL_CMD_REG"),
         Reg(0x10, "CCTRL_SS_PM_PMB_TOUT_CTR_REG"),
         Reg(0x14, "CCTRL_SS_PM_PMB_PEC_ERR_CTR_REG"),
         Reg(0x18, "CCTRL_SS_PM_PMB_NCK_ERR_CNT_REG")],
    14: [Reg(0x0, "CCTRL_SS_PM_S2S_CTRL_REG"), Pad(0x7),
         Reg(0x4, "CCTRL_SS_PM_REDUNDANT_CONTROL_REG", 0, 6)],
    16: [Reg(0x0, "CCTRL_SS_PM_SMB_CTRL_REG"),
         Fld("CCTRL_SS_PM_ENABLE_SMB_A", 0),
         Fld("CCTRL_SS_PM_ENABLE_SMB_B", 1), Pad(0xd)]
        + [Fld("CCTRL_SS_PM_PEC_ENABLE_SMB%d" % n, 10 + n) for n in range(1, 9)]
        + [Fld("CCTRL_SS_PM_SMB_CTRL_B19_26", 19, 26),
           Fld("CCTRL_SS_PM_SMB_PEC_EN", 27),
           Fld("CCTRL_SS_PM_SMB_CTRL_B28", 28),
           Fld("CCTRL_SS_PM_SMB_CTRL_B31", 31),
           Fld("CCTRL_SS_PM_2_BYTE_READ", 29),
           Fld("CCTRL_SS_PM_SMB_2_BYTE_ACCESS", 30), Pad(0xbb),
           Reg(0xc4, "CCTRL_SS_PM_SMB_1_8_ERR_STAT_REG")]
        + [Fld("CCTRL_SS_PM_SMB%d%s_%s_ERR" % (b % 8 + 1, "AB"[b // 16], ("NACK", "PEC")[b % 16 // 8]), b)
           for b in range(32)]
        + sum([[Reg(0xc8 + 0xc * (2 * s + p), "CCTRL_SS_PM_SMB%d%s_CMD_REG0" % (s + 1, "AB"[p]), 0, 7),
                Reg(0xcc + 0xc * (2 * s + p), "CCTRL_SS_PM_SMB%d%s_CMD_REG1" % (s + 1, "AB"[p]), 0, 15),
                Reg(0xd0 + 0xc * (2 * s + p), "CCTRL_SS_PM_SMB%d%s_RD_DATA_REG" % (s + 1, "AB"[p]), 0, 15, R),
                Fld("CCTRL_SS_PM_SMB%d%s_BUSY" % (s + 1, "AB"[p]), 16, attr=R),
                Fld("CCTRL_SS_PM_SMB%d%s_RD_DATA_READY" % (s + 1, "AB"[p]), 17, attr=R)]
               for s in range(8) for p in range(2)], []),
    19: [Pad(0xa), Reg(0xc, "CCTRL_SS_IO_CAR_SEM_CTRL1_REG"), Pad(0xc),
         Reg(0x10, "CCTRL_SS_IO_CAR_SEM_STA_REG", 0, 7, R),
         Fld("CCTRL_SS_IO_CAR_SEM_STATE", 0, 4, R), Pad(0x10),
         Reg(0x14, "CCTRL_SS_IO_CAR_DNA_REG", 0, 4, R)],
}

# Ids that other code relies on; the generator refuses a layout that moves one.
PINNED = {
    "CCTRL_SS_IO_CS_REV_REG": 0x1, "CCTRL_SS_IO_CS_REV_MINOR": 0x2,
    "CCTRL_SS_IO_CS_REV_MAJOR": 0x3, "CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG": 0x4,
    "CCTRL_SS_IO_CS_MISC_EOBC_SWITCH_RST": 0x23, "CCTRL_SS_IO_CS_END": 0x78,
    "CCTRL_SS_IO_IN_PIRQG_EOBC_INT": 0x10001c, "CCTRL_SS_IO_IN_PIRQG_EOBC_MSK": 0x10004c,
    "CCTRL_SS_IO_TW_MDIO_CTRL_STA_0_REG": 0x400001, "CCTRL_SS_IO_TW_MDIO_CTRL_STA_1_REG": 0x400002,
    "CCTRL_SS_IO_SPCT_CFG_REG": 0x600001,
    "CCTRL_SS_PM_PM_REVID_REG": 0xa00001, "CCTRL_SS_PM_SPAD_A_REG": 0xa00004,
    "CCTRL_SS_PM_PM_SPROM_CTRL_REG": 0xa0000b, "CCTRL_SS_PM_PM_SPROMC_DAC_VOLT_MARG": 0xa0000c,
    "CCTRL_SS_PM_PM_SPROMC_CPU0_PCTL_SEL": 0xa0000d, "CCTRL_SS_PM_PM_SPROMC_CPU1_PCTL_SEL": 0xa0000e,
    "CCTRL_SS_PM_PM_SPROMC_WR_PROT_EN": 0xa0000f, "CCTRL_SS_PM_PM_SPROMC_ASIC_PCTL_SEL": 0xa00010,
    "CCTRL_SS_PM_CTRL_IDPROM_EN": 0xa00018, "CCTRL_SS_PM_ERR_CODE_REG": 0xa0001b,
    "CCTRL_SS_PM_LCP_CTL_REG": 0xa00027, "CCTRL_SS_PM_TAVEXS_I2C_BYTE_ACCS": 0xa00042,
    "CCTRL_SS_PM_LEDC_BLUE_LED": 0xa00054, "CCTRL_SS_PM_LEDC_GRN_LED": 0xa00056,
    "CCTRL_SS_PM_LEDC_RED_LED": 0xa00057, "CCTRL_SS_PM_12C_DEV_ADDR_REG": 0xa00071,
    "CCTRL_SS_PM_12C_CMD_REG0": 0xa00074, "CCTRL_SS_PM_12C_CMD_REG1": 0xa00076,
    "CCTRL_SS_PM_12C_RW_DATA_REG": 0xa00078, "CCTRL_SS_PM_12C_STA_REG": 0xa0007a,
    "CCTRL_SS_PM_I2CC_BYTE_CMD": 0xa000a7, "CCTRL_SS_PM_I2CC_BYTE_DATA": 0xa000a8,
    "CCTRL_SS_PM_I2C_RW_DATA_REG1": 0xa000ad, "CCTRL_SS_PM_I2C_RW_DATA_REG2": 0xa000ae,
    "CCTRL_SS_PM_I2C_RW_DATA_REG3": 0xa000af, "CCTRL_SS_PM_I2CC2_NUM_DEV_IN_CMD": 0xa000b1,
    "CCTRL_SS_PM_I2C_DEV1_ADDR_REG": 0xa000b2, "CCTRL_SS_PM_I2C_DEV2_ADDR_REG": 0xa000b3,
    "CCTRL_SS_PM_I2C_DEV3_ADDR_REG": 0xa000b4,
    "CCTRL_SS_PM_CS_GC_IM_ACTV_I": 0xb00003, "CCTRL_SS_PM_CS_GC_STW_A_SEL": 0xb0000a,
    "CCTRL_SS_PM_CS_GC_STW_B_SEL": 0xb0000b, "CCTRL_SS_PM_CS_SLOT_ID": 0xb00011,
    "CCTRL_SS_PM_CS_ODD_SUP_ACTV": 0xb00013, "CCTRL_SS_PM_CS_RSTC_WDOG_TMR_EN": 0xb00036,
    "CCTRL_SS_PM_CS_CP_INT_REG": 0xb00041, "CCTRL_SS_PM_CS_CPI_INV_ADDR_MSK": 0xb00062,
    "CCTRL_SS_PM_CS_CPI_TR_TOUT_MSK": 0xb00063, "CCTRL_SS_PM_CS_CPI_NVRAM_BATT_MSK": 0xb00070,
    "CCTRL_SS_PM_CS_LPC_BUSACS_ERR_REG": 0xb00090,
    "CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH0_WP": 0xb000d7, "CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH1_WP": 0xb000d8,
    "CCTRL_SS_PM_CS_CP_BOOT_CFG_REG": 0xb00104,
    "CCTRL_SS_PM_STW_STW_A_EN": 0xc00002, "CCTRL_SS_PM_STW_STW_B_EN": 0xc00003,
    "CCTRL_SS_PM_STW_AUTO_SPINE_SWOVER": 0xc00004, "CCTRL_SS_PM_STW_PEC_EN": 0xc00005,
    "CCTRL_SS_PM_STW_HW_RMOV_DET_EN": 0xc00006, "CCTRL_SS_PM_STW_SPINEx_ACTV": 0xc00009,
    "CCTRL_SS_PM_STW_SUPx_OK": 0xc0000a, "CCTRL_SS_PM_STW_ARBx_ACTIVE": 0xc0000b,
    "CCTRL_SS_PM_STW_SUP_WR_STA": 0xc0000c, "CCTRL_SS_PM_STW_DEV_ADDR": 0xc0000f,
    "CCTRL_SS_PM_STW_WRITE_DATA": 0xc00010, "CCTRL_SS_PM_STW_CMD_WRITE_OP": 0xc00011,
    "CCTRL_SS_PM_STW_CMD_READ_OP": 0xc00012, "CCTRL_SS_PM_STW_READ_DATA": 0xc00013,
    "CCTRL_SS_PM_STW_MISMCH_STA_REG": 0xc00014, "CCTRL_SS_PM_STW_WR_PEC_STA_REG": 0xc00015,
    "CCTRL_SS_PM_STW_CARD_PRES_STA_REG": 0xc00016, "CCTRL_SS_PM_STW_GP_LC_STA0_REG": 0xc00017,
    "CCTRL_SS_PM_STW_GP_LC_STA1_REG": 0xc00018, "CCTRL_SS_PM_STW_GP_LC_STA2_REG": 0xc00019,
    "CCTRL_SS_PM_STW_GP_LC_STA3_REG": 0xc00023, "CCTRL_SS_PM_STW_RD_PEC_STA_REG": 0xc00024,
    "CCTRL_SS_PM_STW_NACK_STA_REG": 0xc00025, "CCTRL_SS_PM_STW_HW_SPINEx_ACTV": 0xc0004a,
    "CCTRL_SS_PM_STW_BCAST_SPINEx_ACTV": 0xc0004e, "CCTRL_SS_PM_STW_SLV_PEC_CNT_REG": 0xc00056,
    "CCTRL_SS_PM_REDUNDANT_CONTROL_REG": 0xe00007,
    "CCTRL_SS_PM_ENABLE_SMB_A": 0x1000002, "CCTRL_SS_PM_ENABLE_SMB_B": 0x1000003,
    "CCTRL_SS_PM_SMB_PEC_EN": 0x1000016, "CCTRL_SS_PM_2_BYTE_READ": 0x1000019,
    "CCTRL_SS_PM_SMB_2_BYTE_ACCESS": 0x100001a, "CCTRL_SS_PM_SMB_1_8_ERR_STAT_REG": 0x10000bb,
    "CCTRL_SS_IO_CAR_SEM_CTRL1_REG": 0x130000a, "CCTRL_SS_IO_CAR_SEM_STATE": 0x130000d,
}
for n in range(1, 9):
    PINNED["CCTRL_SS_PM_PEC_ENABLE_SMB%d" % n] = 0x100000c + n


class Rec:
    def __init__(self, name, addr, sz, lo, hi, hi_act, attr, auto=False, is_reg=False):
        self.name, self.addr, self.sz, self.lo, self.hi = name, addr, sz, lo, hi
        self.act, self.attr, self.auto, self.is_reg = hi_act, attr, auto, is_reg
        self.defv = 0
        self.idx = None


def build_window(win):
    wid, short, tag, pfx, size, olo, ohi, count = win
    items = LAYOUT.get(wid, [])
    recs = [Rec("%s_%s_START" % (pfx, short), 0, 0, 0, 0, 0, R)]
    state = {"reg": None, "used": set(), "regs": set()}
    max_off = min(ohi, size - 4)

    def add_reg(off, name, lo, hi, attr, low, sz, auto=False):
        if off in state["regs"]:
            raise SystemExit("%s: offset 0x%x used twice" % (tag, off))
        state["regs"].add(off)
        name = name or "%s_%s_R%03X_REG" % (pfx, short, off)
        r = Rec(name, off, sz, lo, hi, 0 if low else 1, attr, auto, True)
        state["reg"] = r
        state["used"] = set()
        recs.append(r)

    def add_auto_fields(n):
        r = state["reg"]
        if r is None:
            raise SystemExit("%s: fields before any register" % tag)
        for _ in range(n):
            free = [b for b in range(r.lo, r.hi + 1) if b not in state["used"]]
            if not free:
                raise SystemExit("%s: register 0x%x has no free bit" % (tag, r.addr))
            b = free[0]
            state["used"].add(b)
            recs.append(Rec("%s_%s_R%03X_B%02d" % (pfx, short, r.addr, b), r.addr, 32, b, b,
                            1, r.attr, True))

    def fill(n, upto):
        """n generated records at offsets after the current register, below upto."""
        if n <= 0:
            return
        start = state["reg"].addr + 4 if state["reg"] else olo
        gap = [o for o in range(start, upto, 4) if o not in state["regs"]]
        if not gap:
            add_auto_fields(n)
            return
        k = min(len(gap), max(1, -(-n // 4)))
        per = [n // k + (1 if i < n % k else 0) for i in range(k)]
        for i, cnt in enumerate(per):
            off = gap[i]
            attr = R if (off // 4) % 4 == 3 else RW
            add_reg(off, None, 0, 31, attr, False, 32, auto=True)
            add_auto_fields(cnt - 1)

    pending_swap = None
    for pos, it in enumerate(items):
        if isinstance(it, Pad):
            nxt = next((x for x in items[pos + 1:] if not isinstance(x, (Pad, Swap))), None)
            n = it.idx - len(recs)
            if n < 0:
                raise SystemExit("%s: already past index 0x%x" % (tag, it.idx))
            if isinstance(nxt, Reg):
                fill(n, nxt.off)
            else:
                add_auto_fields(n)
        elif isinstance(it, Swap):
            pending_swap = len(recs)
        elif isinstance(it, Reg):
            add_reg(it.off, it.name, it.lo, it.hi, it.attr, it.low, it.sz)
        else:
            r = state["reg"]
            for b in range(it.lo, it.hi + 1):
                state["used"].add(b)
            recs.append(Rec(it.name, r.addr, 32, it.lo, it.hi, 0 if it.low else 1, it.attr))
    # the rest of the window, then its END marker
    fill(count - 1 - len(recs), max_off + 4)
    if wid == 19:
        end = Rec("%s_%s_END" % (pfx, short), 0x14, 32, 0, 4, 1, R)
    else:
        end = Rec("%s_%s_END" % (pfx, short), 0, 0, 0, 0, 1, 0)
    recs.append(end)
    if len(recs) != count:
        raise SystemExit("%s: %d records, want %d" % (tag, len(recs), count))
    for i, r in enumerate(recs):
        r.idx = i
    order = list(recs)
    if pending_swap is not None:
        a = pending_swap
        order[a], order[a + 1] = order[a + 1], order[a]
    for r in recs:
        if not (olo <= r.addr <= ohi):
            raise SystemExit("%s: %s offset out of range" % (tag, r.name))
    return order


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "include", "sig")
    wins = [build_window(w) for w in WINDOWS]
    names = {}
    for w, recs in zip(WINDOWS, wins):
        for r in recs:
            if r.name in names:
                raise SystemExit("duplicate name " + r.name)
            names[r.name] = (w[0] << 20) | r.idx
    for n, v in PINNED.items():
        if names.get(n) != v:
            raise SystemExit("%s is 0x%x, want 0x%x" % (n, names.get(n, -1), v))
    # Active-low and default-one records: the card has 45 and 3 of them.
    fields = [r for recs in wins for r in recs if r.auto and not r.is_reg]
    low_now = sum(1 for recs in wins for r in recs[1:] if r.act == 0)
    need = 45 - low_now
    step = len(fields) // need
    for i in range(need):
        fields[i * step + step // 2].act = 0
    for wid in (3, 8, 17):
        next(r for r in wins[wid] if r.auto and not r.is_reg).defv = 1
    os.makedirs(out, exist_ok=True)
    for w, recs in zip(WINDOWS, wins):
        wid, short, tag, pfx, size, olo, ohi, count = w
        path = os.path.join(out, "cctrl_w%02d_%s.def" % (wid, tag))
        with open(path, "w") as f:
            f.write("/* Window %d (%s FPGA, %s): %d records, table order.\n"
                    " * Generated by tools/gen_signals.py; edit the generator, not this file.\n"
                    " * S(name, index, addr, reg_sz, off_lo, off_hi, actve_hi, def_val, attr) */\n"
                    % (wid, "I/O" if pfx.endswith("IO") else "PM", short, count))
            for r in recs:
                f.write("S(%s, 0x%03x, 0x%04x, %d, %d, %d, %d, %d, %d)\n"
                        % (r.name, r.idx, r.addr, r.sz, r.lo, r.hi, r.act, r.defv, r.attr))
    print("%d records in %d windows" % (sum(len(r) for r in wins), len(wins)))


if __name__ == "__main__":
    main()
