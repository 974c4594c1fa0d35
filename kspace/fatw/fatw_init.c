/* twobus load and unload: channel locks, the debug area, the initial
 * SMBus path and the spine-control and PEC settings. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/errno.h>
#include "fatw_priv.h"

plend_handle_t fatw_dbg_hdl;

static const char *const fatwdrv_dbg_descriptions[] = {"Error", "Flow"};

void fatw_err(const char *fmt, ...)
{
    char line[256];
    va_list ap;

    if (!fatw_dbg_hdl)
        return;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (plend_is_hist_enabled_for_dbgelem(fatw_dbg_hdl, FATW_ELEM_ERR))
        plend_log_hist_for_dbgelem(fatw_dbg_hdl, FATW_ELEM_ERR, "%s", line);
    if (plend_chk_nofilter(fatw_dbg_hdl, FATW_ELEM_ERR))
        printk("<7><{%s}>%s", plend_getmodname(fatw_dbg_hdl), line);
}

static int __init fatw_init(void)
{
    int rc;

    fatw_xfer_reset();
    fatw_dbg_hdl = plend_dbg_init("twobus", "twobus", 2, fatwdrv_dbg_descriptions);
    if (!fatw_dbg_hdl) {
        printk(KERN_ERR "%s: Cant initialise debug\n", "fatw");
        return -EINVAL;
    }
    if (plend_hist_init(fatw_dbg_hdl, 16240) ||
        plend_hist_init_for_uuid(fatw_dbg_hdl, SRVUUID_LIBPLEND, 4000)) {
        printk(KERN_ERR "%s: Cant initialise history\n", "fatw");
        plend_dbg_close(fatw_dbg_hdl);
        fatw_dbg_hdl = NULL;
        return -EINVAL;
    }
    plend_hist_en_dbgelem(fatw_dbg_hdl, FATW_ELEM_ERR);
    fatw_err("init_module after fatw_plend_init\n");

    /* the selects are set before any service can route a transfer */
    fatw_set_smbus_active(FATW_BUS_A);
    sys_card_ctrl_set_reg(CCTRL_SS_IO_SPCT_CFG_REG, 0x08000003);
    sys_card_ctrl_set(CCTRL_SS_PM_SMB_PEC_EN);
    sys_card_ctrl_set(CCTRL_SS_PM_PEC_ENABLE_SMB1);
    sys_card_ctrl_set(CCTRL_SS_PM_PEC_ENABLE_SMB2);
    sys_card_ctrl_set(CCTRL_SS_PM_PEC_ENABLE_SMB3);
    sys_card_ctrl_set(CCTRL_SS_PM_PEC_ENABLE_SMB4);

    rc = sys_srv_register_multiple(fatw_sys_table_compat, FATW_NUM_SERVICES);
    if (rc) {
        printk("<1> Could not register sys service calls, error = %d", rc);
        plend_dbg_close(fatw_dbg_hdl);
        fatw_dbg_hdl = NULL;
        return rc;
    }
    return 0;
}

static void __exit fatw_exit(void)
{
    if (sys_srv_unregister_multiple(fatw_sys_table_compat, FATW_NUM_SERVICES))
        printk("<1> Failure to unregister system services!");
    if (fatw_dbg_hdl)
        plend_dbg_close(fatw_dbg_hdl);
    fatw_dbg_hdl = NULL;
}

/* twobus declares no licence string. */
module_init(fatw_init);
module_exit(fatw_exit);
