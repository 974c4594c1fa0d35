/* Load and unload of boardctl. */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <plat/platform.h>
#include "cctrl_priv.h"

#define CCTRL_HIST_BYTES 81920
#define CCTRL_DBG_ELEMS 3 /* errors, debug, info: elements 100 to 102 */
#define CCTRL_DBG_OPEN_FAILED (-1)
#define CCTRL_SCRATCH_PATTERN 0xceed0001u
#define CCTRL_REDUNDANT_CTRL_AT_LOAD 1

/* The hardware gives the card mode in the low nibble of the LCP control
 * register; a value outside 1 to 5, or a failed read, is mode 1. */
#define CCTRL_CARD_MODE_UNSET 0
#define CCTRL_CARD_MODE_MASK 0xf
#define CCTRL_CARD_MODE_FIRST 1
#define CCTRL_CARD_MODE_LAST 5
#define CCTRL_CARD_MODE_DEFAULT 1
#define CCTRL_CARD_MODE_HITLESS 5

static unsigned char user_passed_card_mode;
module_param(user_passed_card_mode, byte, 0444);
MODULE_PARM_DESC(user_passed_card_mode, "Card Mode passed by the user");

card_mode_t cctrl_card_mode;
plend_handle_t cctrl_dbg_hdl[CCTRL_DBG_AREAS];

static const struct {
    const char *name;
    const char *desc;
    const char *elems[CCTRL_DBG_ELEMS];
} cctrl_dbg_areas[CCTRL_DBG_AREAS] = {
    {"boardctl_init", "cctrl initialization trace", {"init errors", "init debug", "init info"}},
    {"boardctl_ss", "system service trace", {"syssrv errors", "syssrv debug", "syssrv info"}},
    {"boardctl_cmn", "common routines", {"common errors", "common debug", "common info"}},
    {"boardctl_atw", "ATW access trace", {"atw erros", "atw debug", "atw info"}},
    {"boardctl_pmbio", "PMBIO access trace", {"pmbio errors", "pmbio debug", "pmbio info"}},
    {"boardctl_mdio", "MDIO access trace", {"mdio erros", "mdio debug", "mdio info"}},
    {"boardctl_stw", "STW access trace", {"stw erros", "stw debug", "stw info"}},
    {"boardctl_spd", "SPD access tarce", {"spd errors", "spd debug", "spd info"}},
};

static void cctrl_dbg_close_all(void)
{
    int i;

    for (i = CCTRL_DBG_AREAS - 1; i >= 0; i--) {
        if (cctrl_dbg_hdl[i]) {
            plend_dbg_close(cctrl_dbg_hdl[i]);
            cctrl_dbg_hdl[i] = NULL;
        }
    }
}

/* A failure part-way closes the areas already opened. */
static int cctrl_dbg_open_all(void)
{
    int i, rc;

    for (i = 0; i < CCTRL_DBG_AREAS; i++) {
        plend_handle_t h = plend_dbg_init(cctrl_dbg_areas[i].name, cctrl_dbg_areas[i].desc,
                                          CCTRL_DBG_ELEMS,
                                          cctrl_dbg_areas[i].elems);
        if (!h) {
            printk(KERN_ERR "plend_dbg_init() failed for cctrl2 %s\n", cctrl_dbg_areas[i].name);
            goto fail;
        }
        cctrl_dbg_hdl[i] = h;
        rc = plend_hist_init(h, CCTRL_HIST_BYTES);
        if (rc) {
            printk(KERN_ERR "plend_hist_init() failed (err=%d) for cctrl2 %s\n", rc,
                   cctrl_dbg_areas[i].name);
            goto fail;
        }
        rc = plend_hist_init_for_uuid(h, SRVUUID_LIBPLEND, CCTRL_HIST_BYTES);
        if (rc) {
            printk(KERN_ERR "plend_hist_init_for_uuid() failed (err=%d) for cctrl2 %s\n", rc,
                   cctrl_dbg_areas[i].name);
            goto fail;
        }
    }
    for (i = 0; i < CCTRL_DBG_AREAS; i++) {
        plend_hist_en_dbgelem(cctrl_dbg_hdl[i], CCTRL_ELEM_ERR);
        plend_hist_en_dbgelem(cctrl_dbg_hdl[i], CCTRL_ELEM_INFO);
    }
    return 0;
fail:
    cctrl_dbg_close_all();
    return CCTRL_DBG_OPEN_FAILED;
}

card_mode_t sys_get_card_mode(void)
{
    return cctrl_card_mode;
}
EXPORT_SYMBOL(sys_get_card_mode);

void sys_set_card_mode(card_mode_t mode)
{
    cctrl_card_mode = mode;
}

int sys_reinit_card_mode(void)
{
    unsigned int v = CCTRL_CARD_MODE_DEFAULT;

    if (sys_card_ctrl_get_reg(CCTRL_SS_PM_LCP_CTL_REG, &v))
        v = CCTRL_CARD_MODE_DEFAULT;
    v &= CCTRL_CARD_MODE_MASK;
    cctrl_card_mode = (v >= CCTRL_CARD_MODE_FIRST && v <= CCTRL_CARD_MODE_LAST)
                          ? (card_mode_t)v
                          : CCTRL_CARD_MODE_DEFAULT;
    return 0;
}

/* Nothing to restore on this card. */
static void cctrl_hitless_start(void)
{
}

static int cctrl_wdt_test(void)
{
    int rc = sys_card_ctrl_is_set(CCTRL_SS_PM_CS_RSTC_WDOG_TMR_EN);

    sys_set_lc_status(LC_STATUS_KGDB);
    return rc;
}

static int cctrl_wdt_set(void)
{
    return sys_card_ctrl_set(CCTRL_SS_PM_CS_RSTC_WDOG_TMR_EN);
}

static int cctrl_wdt_clear(void)
{
    return sys_card_ctrl_clear(CCTRL_SS_PM_CS_RSTC_WDOG_TMR_EN);
}

static welk_wdt_funcs_t cctrl_wdt_funcs;
/* Set when this load holds the platform's hooks: a refused registration
 * leaves them with their owner, whom unload must not strip. */
static int cctrl_wdt_registered;

static int cctrl_init_extra(void)
{
    return sys_card_ctrl_set_reg_field(CCTRL_SS_PM_REDUNDANT_CONTROL_REG,
                                       CCTRL_REDUNDANT_CTRL_AT_LOAD);
}

/* Leaves the pattern in the register for the online diagnostic. */
static void cctrl_scratchpad_check(void)
{
    unsigned int v;
    int rc = sys_card_ctrl_get_reg(CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, &v);

    if (rc)
        CCTRL_ERR(CCTRL_DBG_INIT, "sys_card_ctrl_get_reg() FAILED (%d).", rc);
    else
        CCTRL_INFO(CCTRL_DBG_INIT, "current scratchpad register = 0x%08x", v);
    rc = sys_card_ctrl_set_reg(CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, CCTRL_SCRATCH_PATTERN);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_INIT, "sys_card_ctrl_set_reg() FAILED (%d).", rc);
        return;
    }
    rc = sys_card_ctrl_get_reg(CCTRL_SS_IO_CS_SP_SCRATCH_PAD_REG, &v);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_INIT, "sys_card_ctrl_get_reg() FAILED (%d).", rc);
        return;
    }
    if (v == CCTRL_SCRATCH_PATTERN)
        CCTRL_INFO(CCTRL_DBG_INIT, "Verified value 0x%08x into IOFPGA ScratchPad reg", v);
    else
        CCTRL_ERR(CCTRL_DBG_INIT, "MISMATCH in running value exp 0x%08x rcv 0x%08x",
                  CCTRL_SCRATCH_PATTERN, v);
}

static int __init cctrl_init(void)
{
    int rc;

    /* rebuild all module state from constants */
    cctrl_access_reset();
    cctrl_platform_reset();
    cctrl_card_mode = CCTRL_CARD_MODE_UNSET;
    cctrl_wdt_registered = 0;

    if (cctrl_dbg_open_all())
        return CCTRL_DBG_OPEN_FAILED;
    CCTRL_DBG(CCTRL_DBG_INIT, "Start user_passed_card_mode = %d", user_passed_card_mode);

    /* The bring-up reads signal ids (SEM state, the interrupt cause), and
     * ids validate against the lookup tables: build them first. */
    cctrl_update_table2();
    /* result ignored, as below: only the debug areas fail the load (with
     * no I/O FPGA every register access gives -22) */
    cctrl_platform_init();

    cctrl_wdt_funcs.welk_wdt_test = cctrl_wdt_test;
    cctrl_wdt_funcs.welk_wdt_set = cctrl_wdt_set;
    cctrl_wdt_funcs.welk_wdt_clear = cctrl_wdt_clear;
    /* result ignored for the load */
    cctrl_wdt_registered = !welk_reg_wdt_funcs(&cctrl_wdt_funcs);
    if (!cctrl_wdt_registered)
        CCTRL_ERR(CCTRL_DBG_INIT, "welk_reg_wdt_funcs() refused, watchdog hooks not ours");

    cctrl_atw_init();
    cctrl_cmn_init(); /* result ignored: the load goes on without the services */

    if (user_passed_card_mode)
        cctrl_card_mode = user_passed_card_mode;
    else
        sys_reinit_card_mode();
    CCTRL_DBG(CCTRL_DBG_INIT, "Card Mode = %d", cctrl_card_mode);
    if (cctrl_card_mode == CCTRL_CARD_MODE_HITLESS)
        cctrl_hitless_start();

    cctrl_check_revs(); /* the windows that failed, each logged; ignored */
    sys_card_ctrl_clear(CCTRL_SS_PM_CS_RSTC_WDOG_TMR_EN);
    rc = cctrl_init_extra();
    if (rc < 0)
        CCTRL_ERR(CCTRL_DBG_INIT, "cctrl_init_extra failed. rv = %d", rc);
    cctrl_scratchpad_check();

    sys_card_ctrl_set(CCTRL_SS_PM_CS_CPI_INV_ADDR_MSK);
    sys_card_ctrl_set(CCTRL_SS_PM_CS_CPI_TR_TOUT_MSK);
    sys_card_ctrl_set(CCTRL_SS_PM_CS_CPI_NVRAM_BATT_MSK);
    CCTRL_DBG(CCTRL_DBG_INIT, "End");
    return 0;
}

static void __exit cctrl_exit(void)
{
    CCTRL_DBG(CCTRL_DBG_INIT, "Start");
    cctrl_cmn_cleanup();
    cctrl_atw_cleanup();
    if (cctrl_wdt_registered) {
        welk_unreg_wdt_funcs();
        cctrl_wdt_registered = 0;
    }
    cctrl_platform_cleanup();
    CCTRL_DBG(CCTRL_DBG_INIT, "End");
    cctrl_dbg_close_all();
}

/* boardctl declares its parameter and no licence string. */
module_init(cctrl_init);
module_exit(cctrl_exit);
