/* The twenty register windows: the records of each window come from its
 * signal list, the lookup tables are filled at load. */
#include "cctrl_priv.h"

#define S(name, idx, addr, sz, lo, hi, act, def, attr) \
    {name, addr, sz, lo, hi, act, def, attr, 0},

#define CCTRL_GTABLE(var, file) static const cctrl_rec_t var[] = {
#define CCTRL_GTABLE_END };

CCTRL_GTABLE(cctrl_ss_io_cfg_sta_reg_gtable, 0)
#include "sig/cctrl_w00_io_cs.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_in_reg_gtable, 1)
#include "sig/cctrl_w01_io_in.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_pe_reg_gtable, 2)
#include "sig/cctrl_w02_io_pe.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_jt_reg_gtable, 3)
#include "sig/cctrl_w03_io_jt.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_tw_reg_gtable, 4)
#include "sig/cctrl_w04_io_tw.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_st_reg_gtable, 5)
#include "sig/cctrl_w05_io_st.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_sp_reg_gtable, 6)
#include "sig/cctrl_w06_io_sp.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_tb_reg_gtable, 7)
#include "sig/cctrl_w07_io_tb.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_fi_reg_gtable, 8)
#include "sig/cctrl_w08_io_fi.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_sf_reg_gtable, 9)
#include "sig/cctrl_w09_io_sf.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_pm_reg_gtable, 10)
#include "sig/cctrl_w10_pm_pm.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_cs_reg_gtable, 11)
#include "sig/cctrl_w11_pm_cs.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_stw_reg_gtable, 12)
#include "sig/cctrl_w12_pm_stw.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_pmb_reg_gtable, 13)
#include "sig/cctrl_w13_pm_pmb.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_s2s_reg_gtable, 14)
#include "sig/cctrl_w14_pm_s2s.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_tb_reg_gtable, 15)
#include "sig/cctrl_w15_pm_tb.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_sm_reg_gtable, 16)
#include "sig/cctrl_w16_pm_sm.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_fi_reg_gtable, 17)
#include "sig/cctrl_w17_pm_fi.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_pm_sf_reg_gtable, 18)
#include "sig/cctrl_w18_pm_sf.def"
CCTRL_GTABLE_END
CCTRL_GTABLE(cctrl_ss_io_car_reg_gtable, 19)
#include "sig/cctrl_w19_io_car.def"
CCTRL_GTABLE_END
#undef S

#define NREC(t) ((unsigned int)ARRAY_SIZE(t))

/* Lookup tables: one slot per index, plus one. */
static cctrl_rec_t cctrl_ss_io_cfg_sta_lkup_tbl[NREC(cctrl_ss_io_cfg_sta_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_in_lkup_tbl[NREC(cctrl_ss_io_in_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_pe_lkup_tbl[NREC(cctrl_ss_io_pe_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_jt_lkup_tbl[NREC(cctrl_ss_io_jt_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_tw_lkup_tbl[NREC(cctrl_ss_io_tw_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_st_lkup_tbl[NREC(cctrl_ss_io_st_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_sp_lkup_tbl[NREC(cctrl_ss_io_sp_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_tb_lkup_tbl[NREC(cctrl_ss_io_tb_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_fi_lkup_tbl[NREC(cctrl_ss_io_fi_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_sf_lkup_tbl[NREC(cctrl_ss_io_sf_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_pm_lkup_tbl[NREC(cctrl_ss_pm_pm_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_cs_lkup_tbl[NREC(cctrl_ss_pm_cs_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_stw_lkup_tbl[NREC(cctrl_ss_pm_stw_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_pmb_lkup_tbl[NREC(cctrl_ss_pm_pmb_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_s2s_lkup_tbl[NREC(cctrl_ss_pm_s2s_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_tb_lkup_tbl[NREC(cctrl_ss_pm_tb_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_sm_lkup_tbl[NREC(cctrl_ss_pm_sm_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_fi_lkup_tbl[NREC(cctrl_ss_pm_fi_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_pm_sf_lkup_tbl[NREC(cctrl_ss_pm_sf_reg_gtable) + 1];
static cctrl_rec_t cctrl_ss_io_car_lkup_tbl[NREC(cctrl_ss_io_car_reg_gtable) + 1];

#define PMFPGA_BASE 0xfed50000u

/* W(id, gtable, lkup, io?, offset, size, START, END, reg_off_hi, rev?, exp, sig, mask) */
#define CCTRL_WINDOWS(W)                                                              \
    W(CCTRL_SS_IO_CS_REG_WINID, cctrl_ss_io_cfg_sta_reg_gtable, cctrl_ss_io_cfg_sta_lkup_tbl, 1, \
      0x0, 0x100, CCTRL_SS_IO_CS_START, CCTRL_SS_IO_CS_END, 0x7c, 1, 0x10001,          \
      CCTRL_SS_IO_CS_REV_REG, 0xffffffff)                                             \
    W(CCTRL_SS_IO_IN_REG_WINID, cctrl_ss_io_in_reg_gtable, cctrl_ss_io_in_lkup_tbl, 1, 0x100, \
      0x100, CCTRL_SS_IO_IN_START, CCTRL_SS_IO_IN_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_PE_REG_WINID, cctrl_ss_io_pe_reg_gtable, cctrl_ss_io_pe_lkup_tbl, 1, 0x200, \
      0x100, CCTRL_SS_IO_PE_START, CCTRL_SS_IO_PE_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_JT_REG_WINID, cctrl_ss_io_jt_reg_gtable, cctrl_ss_io_jt_lkup_tbl, 1, 0x300, \
      0x100, CCTRL_SS_IO_JT_START, CCTRL_SS_IO_JT_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_TW_REG_WINID, cctrl_ss_io_tw_reg_gtable, cctrl_ss_io_tw_lkup_tbl, 1, 0x400, \
      0x100, CCTRL_SS_IO_TW_START, CCTRL_SS_IO_TW_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_ST_REG_WINID, cctrl_ss_io_st_reg_gtable, cctrl_ss_io_st_lkup_tbl, 1, 0x500, \
      0x100, CCTRL_SS_IO_ST_START, CCTRL_SS_IO_ST_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_SP_REG_WINID, cctrl_ss_io_sp_reg_gtable, cctrl_ss_io_sp_lkup_tbl, 1, 0x600, \
      0x100, CCTRL_SS_IO_SP_START, CCTRL_SS_IO_SP_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_TB_REG_WINID, cctrl_ss_io_tb_reg_gtable, cctrl_ss_io_tb_lkup_tbl, 1, 0x700, \
      0x100, CCTRL_SS_IO_TB_START, CCTRL_SS_IO_TB_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_FI_REG_WINID, cctrl_ss_io_fi_reg_gtable, cctrl_ss_io_fi_lkup_tbl, 1, 0x800, \
      0x100, CCTRL_SS_IO_FI_START, CCTRL_SS_IO_FI_END, 0x7c, 0, 0, 0, 0)                \
    W(CCTRL_SS_IO_SF_REG_WINID, cctrl_ss_io_sf_reg_gtable, cctrl_ss_io_sf_lkup_tbl, 1, 0x2000, \
      0x2000, CCTRL_SS_IO_SF_START, CCTRL_SS_IO_SF_END, 0x1804, 0, 0, 0, 0)             \
    W(CCTRL_SS_PM_PM_REG_WINID, cctrl_ss_pm_pm_reg_gtable, cctrl_ss_pm_pm_lkup_tbl, 0,        \
      PMFPGA_BASE, 0x200, CCTRL_SS_PM_PM_START, CCTRL_SS_PM_PM_END, 0x200, 1, 0xd8,      \
      CCTRL_SS_PM_PM_REVID_REG, 0xff)                                                 \
    W(CCTRL_SS_PM_CS_REG_WINID, cctrl_ss_pm_cs_reg_gtable, cctrl_ss_pm_cs_lkup_tbl, 0,        \
      PMFPGA_BASE + 0x200, 0x100, CCTRL_SS_PM_CS_START, CCTRL_SS_PM_CS_END, 0x100, 0, 0, 0, 0) \
    W(CCTRL_SS_PM_TI_REG_WINID, cctrl_ss_pm_stw_reg_gtable, cctrl_ss_pm_stw_lkup_tbl, 0,      \
      PMFPGA_BASE + 0x400, 0x100, CCTRL_SS_PM_STW_START, CCTRL_SS_PM_STW_END, 0x100, 0, 0, 0, 0) \
    W(CCTRL_SS_PM_PI_REG_WINID, cctrl_ss_pm_pmb_reg_gtable, cctrl_ss_pm_pmb_lkup_tbl, 0,      \
      PMFPGA_BASE + 0x600, 0x100, CCTRL_SS_PM_PMB_START, CCTRL_SS_PM_PMB_END, 0x100, 0, 0, 0, 0) \
    W(CCTRL_SS_PM_SS_REG_WINID, cctrl_ss_pm_s2s_reg_gtable, cctrl_ss_pm_s2s_lkup_tbl, 0,      \
      PMFPGA_BASE + 0x700, 0x100, CCTRL_SS_PM_S2S_START, CCTRL_SS_PM_S2S_END, 0x100, 0, 0, 0, 0) \
    W(CCTRL_SS_PM_TB_REG_WINID, cctrl_ss_pm_tb_reg_gtable, cctrl_ss_pm_tb_lkup_tbl, 0,        \
      PMFPGA_BASE + 0x800, 0x100, CCTRL_SS_PM_TB_START, CCTRL_SS_PM_TB_END, 0x100, 0, 0, 0, 0) \
    W(CCTRL_SS_PM_SM_REG_WINID, cctrl_ss_pm_sm_reg_gtable, cctrl_ss_pm_sm_lkup_tbl, 0,        \
      PMFPGA_BASE + 0x1000, 0x200, CCTRL_SS_PM_SM_START, CCTRL_SS_PM_SM_END, 0x200, 0, 0, 0, 0) \
    W(CCTRL_SS_PM_FI_REG_WINID, cctrl_ss_pm_fi_reg_gtable, cctrl_ss_pm_fi_lkup_tbl, 0,        \
      PMFPGA_BASE + 0x1300, 0x200, CCTRL_SS_PM_FI_START, CCTRL_SS_PM_FI_END, 0x200, 0, 0, 0, 0) \
    W(CCTRL_SS_PM_SF_REG_WINID, cctrl_ss_pm_sf_reg_gtable, cctrl_ss_pm_sf_lkup_tbl, 0,        \
      PMFPGA_BASE + 0x2000, 0x2000, CCTRL_SS_PM_SF_START, CCTRL_SS_PM_SF_END, 0x1804, 0, 0, 0, 0) \
    W(CCTRL_SS_IO_CAR_REG_WINID, cctrl_ss_io_car_reg_gtable, cctrl_ss_io_car_lkup_tbl, 1,     \
      0x4000, 0x100, CCTRL_SS_IO_CAR_START, CCTRL_SS_IO_CAR_END, 0x14, 0, 0, 0, 0)

/* Each table holds exactly the ids its START and END enclose. */
#define CCTRL_CHECK_WIN(id, gt, lk, io, off, size, st, en, hi, rev, exp, sig, mask) \
    BUILD_BUG_ON(NREC(gt) != (unsigned int)((en) - (st) + 1));
static inline void cctrl_tables_check(void)
{
    CCTRL_WINDOWS(CCTRL_CHECK_WIN)
}
#undef CCTRL_CHECK_WIN

#define CCTRL_WIN_ROW(id, gt, lk, io, off, size, st, en, hi, rev, exp, sig, mask) \
    {id, gt, lk, off, size, NULL, st, en, 0, hi, exp, sig, mask, rev, 0,         \
     NREC(gt), NREC(lk), off, io},
cctrl_main_table_rec_t cctrl_main_global_table[CCTRL_MAX_WINID] = {
    CCTRL_WINDOWS(CCTRL_WIN_ROW)
};
#undef CCTRL_WIN_ROW

/* Bring the window table back to its load-time contents: a reload in the
 * same process must not see the previous load's bases or mappings. */
void cctrl_tables_reset(unsigned int iofpga_base)
{
    unsigned int w;

    (void)cctrl_tables_check;
    for (w = 0; w < CCTRL_MAX_WINID; w++) {
        cctrl_main_table_rec_t *t = &cctrl_main_global_table[w];
        t->win_base_addr = NULL;
        t->hw_base_addr = t->hw_win_offset + (t->on_iofpga ? iofpga_base : 0);
        memset(t->lkup_tbl, 0, t->lkup_size * sizeof(cctrl_rec_t));
    }
    g_num_windows = 0;
}

void cctrl_iofpga_set_base(resource_size_t iofpga_base)
{
    unsigned int w;

    for (w = 0; w < CCTRL_MAX_WINID; w++) {
        cctrl_main_table_rec_t *t = &cctrl_main_global_table[w];
        if (t->on_iofpga)
            t->hw_base_addr = t->hw_win_offset + iofpga_base;
    }
}
