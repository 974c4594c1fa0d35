/* The common front end of boardctl: its load step reads the boot
 * configuration and publishes cctrl_read_reg2 to other modules. */
#include <linux/module.h>
#include "cctrl_priv.h"

static int cctrl_read_reg2_published;

int cctrl_cmn_init(void)
{
    unsigned int v;
    int rc = sys_card_ctrl_get_reg(CCTRL_SS_PM_CS_CP_BOOT_CFG_REG, &v);

    if (rc) {
        CCTRL_ERR(CCTRL_DBG_SS, "*** Reading BootConfig Reg failed error:%d", rc);
        return rc;
    }
    CCTRL_INFO(CCTRL_DBG_SS, "BootConfig Reg :0x%08x", v);
    inter_module_register("cctrl_read_reg2", THIS_MODULE, (const void *)cctrl_read_reg2);
    cctrl_read_reg2_published = 1;
    return 0;
}

void cctrl_cmn_cleanup(void)
{
    if (cctrl_read_reg2_published) {
        inter_module_unregister("cctrl_read_reg2");
        cctrl_read_reg2_published = 0;
    }
}

/* Nothing on this card sets the supervisor type. */
static cctrl_sup_type_t cctrl_sup_type = CCTRL_SUP_TYPE_UNKNOWN;

int sys_card_ctrl_get_sup_type(cctrl_sup_type_t *sup_type)
{
    *sup_type = cctrl_sup_type;
    return 0;
}
EXPORT_SYMBOL(sys_card_ctrl_get_sup_type);
