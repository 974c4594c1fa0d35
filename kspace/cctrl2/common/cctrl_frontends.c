/* The two-wire (ATW) and common front ends of boardctl: their load and
 * unload steps and the two-wire entry points. The ATW step reports the
 * interface and registers no two-wire target; the common step reads the
 * boot configuration and publishes cctrl_read_reg2 to other modules.
 * boardctl's own two-wire read and write return -ENOSYS: the card's
 * two-wire transfers go through twobus. No service is registered here. */
#include <linux/module.h>
#include "cctrl_priv.h"

static int cctrl_read_reg2_published;

int cctrl_atw_init(void)
{
    CCTRL_INFO(CCTRL_DBG_ATW, "ATW interface registered");
    return 0;
}

void cctrl_atw_cleanup(void)
{
}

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

int sys_cctrl_tw_read(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                      cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                      unsigned char retry_flag)
{
    return -ENOSYS;
}
EXPORT_SYMBOL(sys_cctrl_tw_read);

int sys_cctrl_tw_write(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                       cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                       unsigned char retry_flag)
{
    return -ENOSYS;
}
EXPORT_SYMBOL(sys_cctrl_tw_write);
