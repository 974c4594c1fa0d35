/* The spine two-wire block of window 12: bus selection and enables, spine
 * switchover, per-slot error status and the silent single-byte access,
 * one opcode each, serialised by stw_lock. */
#include <linux/module.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/semaphore.h>
#include <linux/string.h>
#include "cctrl_priv.h"

/* The second general-purpose status register has no name of its own in
 * the signal header. */
#define CCTRL_SS_PM_STW_GP_LC_STA1_REG ((cc_ctrl_t)0xc00018)

/* Initialised at load: two first callers must not race an init. */
struct semaphore stw_lock;
unsigned char stw_debug = 1;
cctrl_slot_stw_error_status_t cctrl_stw_error_stats;

void cctrl_stw_init(void)
{
    sema_init(&stw_lock, 1);
    stw_debug = 1;
    memset(&cctrl_stw_error_stats, 0, sizeof(cctrl_stw_error_stats));
}

/* By this card's slot: the supervisors of the 18-slot chassis (8, 9) and
 * of the smaller ones (0, 1, 4, 5); other slots leave the outputs. */
void cctrl_decode_stw_bits(unsigned int v, unsigned int *lc, unsigned int *sup, unsigned int *spine)
{
    unsigned char slot = sys_get_card_slotnum();

    if (slot == 8 || slot == 9) {
        *lc = ((v >> 3) & 0xff00) | ((v >> 1) & 0xff);
        *sup = (v >> 9) & 3;
        *spine = (v >> 21) & 0x1f;
    } else if (slot == 0 || slot == 1 || slot == 4 || slot == 5) {
        *lc = ((v >> 1) & 0xf) | ((v << 1) & 0xf00);
        *sup = (v >> 5) & 3;
        *spine = (v >> 21) & 0x1f;
    } else {
        return;
    }
    CCTRL_DBG(CCTRL_DBG_STW, "reg_val 0x%x lc_bits 0x%x sup_bits 0x%x spine_bits 0x%x", v, *lc,
              *sup, *spine);
}

static int stw_set_by(cc_ctrl_t id, unsigned int on)
{
    return on ? sys_card_ctrl_set(id) : sys_card_ctrl_clear(id);
}

static int stw_decode_reg(cc_ctrl_t id, unsigned int *out, int tight)
{
    unsigned int v;
    int rc;

    CCTRL_DBG(CCTRL_DBG_STW, "Enter");
    rc = sys_card_ctrl_get_reg(id, &v);
    if (rc) {
        if (tight)
            CCTRL_ERR(CCTRL_DBG_STW, "READ(0x%x) FAILED(%d)", id, rc);
        else
            CCTRL_ERR(CCTRL_DBG_STW, "READ(0x%x) FAILED (%d)", id, rc);
        return rc;
    }
    cctrl_decode_stw_bits(v, &out[0], &out[1], &out[2]);
    return 0;
}

/* Slots whose bit is set in the status and clear in the general-purpose
 * status 0, counted by the raw register bits. */
static int stw_count_errors(cc_ctrl_t id, unsigned int *out, unsigned int *counts)
{
    unsigned int g, s, i;
    int rc;

    CCTRL_DBG(CCTRL_DBG_STW, "Enter");
    rc = sys_card_ctrl_get_reg(CCTRL_SS_PM_STW_GP_LC_STA0_REG, &g);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_STW, "READ(0x%x) FAILED (%d)", CCTRL_SS_PM_STW_GP_LC_STA0_REG, rc);
        return rc;
    }
    rc = sys_card_ctrl_get_reg(id, &s);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_STW, "READ(0x%x) FAILED (%d)", id, rc);
        return rc;
    }
    cctrl_decode_stw_bits(s, &out[0], &out[1], &out[2]);
    for (i = 1; i < CCTRL_STW_SLOT_MAX; i++)
        if ((s >> i & 1) && !(g >> i & 1))
            counts[i]++;
    return 0;
}

static int stw_write_silent(unsigned int *d)
{
    int rc = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_DEV_ADDR, d[0]);

    if (rc) {
        CCTRL_ERR(CCTRL_DBG_STW, "set_field FAILED (%d) dev_addr %d", rc, d[0]);
        return rc;
    }
    rc = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_WRITE_DATA, d[1]);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_STW, "set_field FAILED (%d) w_data %d", rc, d[1]);
        return rc;
    }
    rc = sys_card_ctrl_set(CCTRL_SS_PM_STW_CMD_WRITE_OP);
    udelay(100);
    return rc;
}

static int stw_read_silent(unsigned int *d)
{
    unsigned int v;
    int rc = sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_DEV_ADDR, d[0]);

    if (rc) {
        CCTRL_ERR(CCTRL_DBG_STW, "set_field FAILED (%d) dev_addr %d", rc, d[0]);
        return rc;
    }
    rc = sys_card_ctrl_set(CCTRL_SS_PM_STW_CMD_READ_OP);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_STW, "Set of read op FAILED (%d)", rc);
        return rc;
    }
    udelay(100);
    rc = sys_card_ctrl_get_reg_field(CCTRL_SS_PM_STW_READ_DATA, &v);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_STW, "get_field FAILED (%d)", rc);
        return rc;
    }
    d[1] = v;
    return 0;
}

static int stw_hw_spine_active(unsigned int *d)
{
    int act = sys_card_ctrl_is_set(CCTRL_SS_PM_CS_GC_IM_ACTV_I);

    if (act < 0)
        return act;
    return sys_card_ctrl_get_reg_field(act ? CCTRL_SS_PM_STW_HW_SPINEx_ACTV
                                           : CCTRL_SS_PM_STW_BCAST_SPINEx_ACTV, &d[0]);
}

static int stw_run(cctrl_stw_params_t *p)
{
    unsigned int *d = p->data;
    int rc;

    switch (p->opcode) {
    case CCTRL_STW_OPC_BUS_SEL:
        if (d[0] == CCTRL_STW_BUS_A)
            return sys_card_ctrl_set(CCTRL_SS_PM_CS_GC_STW_A_SEL);
        if (d[0] == CCTRL_STW_BUS_B)
            return sys_card_ctrl_set(CCTRL_SS_PM_CS_GC_STW_B_SEL);
        CCTRL_ERR(CCTRL_DBG_STW, "INVALID STW BUS %d", d[0]);
        return -EINVAL;
    case CCTRL_STW_OPC_BUS_EN:
        stw_set_by(CCTRL_SS_PM_STW_STW_A_EN, d[0]);
        return stw_set_by(CCTRL_SS_PM_STW_STW_B_EN, d[1]);
    case CCTRL_STW_SET_AUTO_SPINE_SWOVER:
        return stw_set_by(CCTRL_SS_PM_STW_AUTO_SPINE_SWOVER, d[0]);
    case CCTRL_STW_SET_PEC_EN:
        return stw_set_by(CCTRL_SS_PM_STW_PEC_EN, d[0]);
    case CCTRL_STW_SET_AUTO_SPINE_REM_DETECT:
        return stw_set_by(CCTRL_SS_PM_STW_HW_RMOV_DET_EN, d[0]);
    case CCTRL_STW_OPC_SET_SPINE_ACT:
        return sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_SPINEx_ACTV, d[0]);
    case CCTRL_STW_OPC_SET_SUP_OK:
        return sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_SUPx_OK, d[0]);
    case CCTRL_STW_OPC_SET_ARB_ACTIVE:
        return sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_ARBx_ACTIVE, d[0]);
    case CCTRL_STW_OPC_SET_GP_SUP_STAT:
        return sys_card_ctrl_set_reg_field(CCTRL_SS_PM_STW_SUP_WR_STA, d[0]);
    case CCTRL_STW_OPC_SET_DEBUG_LVL:
        stw_debug = (unsigned char)d[0];
        return 0;
    case CCTRL_STW_OPC_WRITE_SILENT_DATA:
        return stw_write_silent(d);
    case CCTRL_STW_OPC_READ_SILENT_DATA:
        return stw_read_silent(d);
    case CCTRL_STW_OPC_GET_W_PEC_STATUS:
        return stw_decode_reg(CCTRL_SS_PM_STW_WR_PEC_STA_REG, d, 0);
    case CCTRL_STW_OPC_GET_R_PEC_STATUS:
        return stw_count_errors(CCTRL_SS_PM_STW_RD_PEC_STA_REG, d,
                                cctrl_stw_error_stats.stw_slot_pec_count);
    case CCTRL_STW_OPC_GET_SLAVE_PEC_COUNT:
        return sys_card_ctrl_get_reg_field(CCTRL_SS_PM_STW_SLV_PEC_CNT_REG, &d[0]);
    case CCTRL_STW_OPC_GET_SLAVE_MIS_STAT:
        return stw_decode_reg(CCTRL_SS_PM_STW_MISMCH_STA_REG, d, 0);
    case CCTRL_STW_OPC_GET_CARD_PRES_STAT:
        return stw_decode_reg(CCTRL_SS_PM_STW_CARD_PRES_STA_REG, d, 1);
    case CCTRL_STW_OPC_GET_GP_0_STAT:
        return stw_decode_reg(CCTRL_SS_PM_STW_GP_LC_STA0_REG, d, 1);
    case CCTRL_STW_OPC_GET_GP_1_STAT:
        return stw_decode_reg(CCTRL_SS_PM_STW_GP_LC_STA1_REG, d, 0);
    case CCTRL_STW_OPC_GET_GP_2_STAT:
        return stw_decode_reg(CCTRL_SS_PM_STW_GP_LC_STA2_REG, d, 0);
    case CCTRL_STW_OPC_GET_GP_3_STAT:
        return stw_decode_reg(CCTRL_SS_PM_STW_GP_LC_STA3_REG, d, 0);
    case CCTRL_STW_OPC_GET_NACK_STAT:
        return stw_count_errors(CCTRL_SS_PM_STW_NACK_STA_REG, d,
                                cctrl_stw_error_stats.stw_slot_nack_count);
    case CCTRL_STW_OPC_GET_SILENT_NACK_CNT:
    case CCTRL_STW_OPC_GET_SILENT_PEC_CNT:
        return 0;
    case CCTRL_STW_OPC_GET_HW_SPINE_ACTIVE:
        return stw_hw_spine_active(d);
    case CCTRL_STW_OPC_GET_STW_PEC_NAC_STAT: {
        /* the decode leaves outputs of other slots as they were */
        unsigned int scratch[3] = {0, 0, 0};

        rc = stw_count_errors(CCTRL_SS_PM_STW_RD_PEC_STA_REG, scratch,
                              cctrl_stw_error_stats.stw_slot_pec_count);
        if (!rc)
            rc = stw_count_errors(CCTRL_SS_PM_STW_NACK_STA_REG, scratch,
                                  cctrl_stw_error_stats.stw_slot_nack_count);
        memcpy(d, &cctrl_stw_error_stats, sizeof(cctrl_stw_error_stats));
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int sys_card_ctrl_stw_ops(cctrl_stw_params_t *p)
{
    int rc;

    /* unsigned: a negative opcode from a user record must not pass */
    if ((unsigned int)p->opcode >= CCTRL_STW_OPC_MAX) {
        CCTRL_ERR(CCTRL_DBG_STW, "INVALID STW opcode (%d)", (int)p->opcode);
        return -EINVAL;
    }
    if (down_interruptible(&stw_lock))
        return -ERESTARTSYS;
    rc = stw_run(p);
    CCTRL_DBG(CCTRL_DBG_STW, "opcode %d rc: %d 0: 0x%x 1: 0x%x 2: 0x%x 3: 0x%x", p->opcode, rc,
              p->data[0], p->data[1], p->data[2], p->data[3]);
    up(&stw_lock);
    return rc;
}
EXPORT_SYMBOL(sys_card_ctrl_stw_ops);
