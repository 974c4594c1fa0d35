/* boardctl's platform services: the registration table and its handlers.
 * Each handler copies its request record from the caller, checks it,
 * runs the operation and copies the record back as its row says.
 *
 * Trust boundary: the raw register write (829), the field set and the
 * watchdog test of field operations (957) and the MSR read (822) can hang
 * or reconfigure the card. They are the platform's tools and reach any
 * user-space caller the registry lets through; the registry is the only
 * authorisation. */
#include <linux/module.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/slab.h>
#include <plat/srv.h>
#include "cctrl_priv.h"
#include "cctrl_srv.h"

unsigned int cctrl_boot_config;
unsigned int chassis_type = 255;
/* Nothing on this card sets the supervisor type. */
static cctrl_sup_type_t cctrl_sup_type = CCTRL_SUP_TYPE_UNKNOWN;

int sys_card_ctrl_get_sup_type(cctrl_sup_type_t *sup_type)
{
    *sup_type = cctrl_sup_type;
    return 0;
}
EXPORT_SYMBOL(sys_card_ctrl_get_sup_type);

/* Checks of the service handlers. Each returns 0 or the handler's
 * result; the caller returns a non-zero one. */
static inline int srv_user_only(caller_flag_t flag, int rc)
{
    return flag == CALLED_FROM_USER_SPACE ? 0 : rc;
}

/* A copy that faults gives -EFAULT; with fn set (a critical copy) it also
 * prints the handler and line. */
static inline int srv_copy_in(void *dst, const void *src, size_t n, const char *fn, int line)
{
    if (!copy_from_user(dst, (const void __user *)src, n))
        return 0;
    if (fn)
        printk(KERN_CRIT "copy_from_user: %s %d\n", fn, line);
    return -EFAULT;
}

static inline int srv_copy_out(void *dst, const void *src, size_t n, const char *fn, int line)
{
    if (!copy_to_user((void __user *)dst, src, n))
        return 0;
    if (fn)
        printk(KERN_CRIT "copy_to_user: %s %d \n", fn, line);
    return -EFAULT;
}

static int sys_set_mod_status_led(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned char v;
    int g, r;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_in(&v, data, sizeof(v), NULL, 0);
    if (err)
        return err;
    switch (v) {
    case 0: g = 0, r = 0; break;
    case 1: g = 0, r = 1; break;
    case 2: g = 1, r = 1; break;
    case 3: g = 1, r = 0; break;
    default: return -EINVAL;
    }
    (g ? sys_card_ctrl_set : sys_card_ctrl_clear)(CCTRL_SS_PM_LEDC_GRN_LED);
    return (r ? sys_card_ctrl_set : sys_card_ctrl_clear)(CCTRL_SS_PM_LEDC_RED_LED);
}

static int sys_srvc_get_lc_mode(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    card_mode_t m;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    m = sys_get_card_mode();
    err = srv_copy_out(data, &m, sizeof(m), NULL, 0);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_set_lc_mode(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    card_mode_t m;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_in(&m, data, sizeof(m), NULL, 0);
    if (err)
        return err;
    sys_set_card_mode(m);
    return 0;
}

static int sys_srvc_reinit_lc_mode(caller_flag_t flag, u32 cmd, void *data)
{
    sys_reinit_card_mode();
    return 0;
}

static int sys_srvc_set_lc_status(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned int v;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_in(&v, data, sizeof(v), NULL, 0);
    if (err)
        return err;
    sys_card_ctrl_set_reg(CCTRL_SS_PM_ERR_CODE_REG, v);
    return 0;
}

static int sys_srvc_get_slot_id(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned char slot = sys_get_card_slotnum();

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_out(data, &slot, sizeof(slot), NULL, 0);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_cctrl_save_states(caller_flag_t flag, u32 cmd, void *data)
{
    return 0;
}

static int set_clear(caller_flag_t flag, void *data, int set, int multi)
{
    cctrl_set_clear_params_t p;
    cc_ctrl_t sig;

    if (multi) {
        if (copy_from_user(&p, (const void __user *)data, sizeof(p))) {
            printk(KERN_CRIT "copy_from_user: %s %d\n",
                   set ? "cctrl_sse_set_multi" : "cctrl_sse_clear_multi", __LINE__);
            return -EFAULT;
        }
        return set ? sys_card_ctrl_set_multi(p.sig, p.instance)
                   : sys_card_ctrl_clear_multi(p.sig, p.instance);
    }
    if (copy_from_user(&sig, (const void __user *)data, sizeof(sig))) {
        printk(KERN_CRIT "copy_from_user: %s %d\n", set ? "cctrl_sse_set" : "cctrl_sse_clear",
               __LINE__);
        return -EFAULT;
    }
    return set ? sys_card_ctrl_set(sig) : sys_card_ctrl_clear(sig);
}

static int cctrl_sse_clear_multi(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    return set_clear(flag, data, 0, 1);
}

static int cctrl_sse_clear(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    return set_clear(flag, data, 0, 0);
}

static int cctrl_sse_set_multi(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    return set_clear(flag, data, 1, 1);
}

static int cctrl_sse_set(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    return set_clear(flag, data, 1, 0);
}

static int sys_srvc_eobc_ena_dis(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned char v;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&v, data, sizeof(v), NULL, 0);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_atw_read(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    atw_rw_param_t p;
    atw_device_t t;
    unsigned char v8 = 0;
    unsigned short v16 = 0;
    unsigned int v = 0;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), NULL, 0);
    if (err)
        return err;
    if (p.len > ATW_RW_DATA_LEN)
        return -EINVAL;
    t = (atw_device_t)p.dev_type;
    switch (p.len) {
    case 1:
        rc = sys_atw_read_uint8(t, p.inst, p.dev_addr, p.cmd_reg, &v8, p.retry_flag);
        v = v8;
        break;
    case 2:
        rc = sys_atw_read_uint16(t, p.inst, p.dev_addr, p.cmd_reg, &v16, p.retry_flag);
        v = v16;
        break;
    case 3:
        rc = sys_atw_read_uint24(t, p.inst, p.dev_addr, p.cmd_reg, &v, p.retry_flag);
        break;
    case 4:
        rc = sys_atw_read_uint32(t, p.inst, p.dev_addr, p.cmd_reg, &v, p.retry_flag);
        break;
    default:
        CCTRL_ERR(CCTRL_DBG_SS, "Invalid ATW length (%d)", p.len);
        err = srv_copy_out(data, &p, sizeof(p), NULL, 0);
        if (err)
            return err;
        return -EINVAL;
    }
    if (!rc) {
        cctrl_be_put(p.data, p.len, v);
        if (p.len == 2)
            CCTRL_DBG(CCTRL_DBG_SS, "data[0] 0x%02x data[1] 0x%02x", p.data[0], p.data[1]);
    }
    err = srv_copy_out(data, &p, sizeof(p), NULL, 0);
    if (err)
        return err;
    return rc;
}

static int sys_srvc_atw_write(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    atw_rw_param_t p;
    atw_device_t t;
    unsigned int v;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), NULL, 0);
    if (err)
        return err;
    t = (atw_device_t)p.dev_type;
    if (p.len < 1 || p.len > 4) {
        if (p.len <= ATW_RW_DATA_LEN)
            CCTRL_ERR(CCTRL_DBG_SS, "Invalid ATW length (%d)", p.len);
        return -EINVAL;
    }
    v = cctrl_be_get(p.data, p.len);
    switch (p.len) {
    case 1:
        return sys_atw_write_uint8(t, p.inst, p.dev_addr, p.cmd_reg, (unsigned char)v, p.retry_flag);
    case 2:
        return sys_atw_write_uint16(t, p.inst, p.dev_addr, p.cmd_reg, (unsigned short)v, p.retry_flag);
    case 3:
        return sys_atw_write_uint24(t, p.inst, p.dev_addr, p.cmd_reg, v, p.retry_flag);
    default:
        return sys_atw_write_uint32(t, p.inst, p.dev_addr, p.cmd_reg, v, p.retry_flag);
    }
}

static int sys_srvc_atw_repeat_write(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    atw_repeat_rw_param_t p;
    atw_device_t t;
    unsigned int v;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), NULL, 0);
    if (err)
        return err;
    if (p.len > ATW_RW_DATA_LEN || p.num_dev > ATW_REPEAT_MAX_DEV) {
        CCTRL_ERR(CCTRL_DBG_SS, "len %d data %d num_dev %d addr %d", p.len, ATW_RW_DATA_LEN,
                  p.num_dev, ATW_REPEAT_MAX_DEV);
        return -EINVAL;
    }
    if (p.len < 1 || p.len > 4) {
        CCTRL_ERR(CCTRL_DBG_SS, "Invalid ATW length (%d)", p.len);
        return -EINVAL;
    }
    t = (atw_device_t)p.dev_type;
    v = cctrl_be_get(p.data, p.len);
    switch (p.len) {
    case 1:
        return sys_atw_repeat_write_uint8(t, p.group, p.num_dev, p.dev_addr, p.cmd_reg,
                                          (unsigned char)v, p.retry_flag);
    case 2:
        return sys_atw_repeat_write_uint16(t, p.group, p.num_dev, p.dev_addr, p.cmd_reg,
                                           (unsigned short)v, p.retry_flag);
    case 3:
        return sys_atw_repeat_write_uint24(t, p.group, p.num_dev, p.dev_addr, p.cmd_reg, v,
                                           p.retry_flag);
    default:
        return sys_atw_repeat_write_uint32(t, p.group, p.num_dev, p.dev_addr, p.cmd_reg, v,
                                           p.retry_flag);
    }
}

static int sys_srvc_boot_device_ctrl(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    boot_device_ctrl_t op;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    if (copy_from_user(&op, (const void __user *)data, sizeof(op))) {
        printk(KERN_CRIT "copy_from_user: %s %d\n", __func__, __LINE__);
        return -EFAULT;
    }
    switch (op) {
    case BOOT_DEV_CTRL_DEF_WR_ENA: return sys_card_ctrl_set(CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH0_WP);
    case BOOT_DEV_CTRL_DEF_WR_DIS: return sys_card_ctrl_clear(CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH0_WP);
    case BOOT_DEV_CTRL_ALT_WR_ENA: return sys_card_ctrl_set(CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH1_WP);
    case BOOT_DEV_CTRL_ALT_WR_DIS: return sys_card_ctrl_clear(CCTRL_SS_PM_CS_CMPM_CP_SPI_FLSH1_WP);
    default: return -EINVAL;
    }
}

static int sys_srvc_cctrl_i2c_dbg_lvl_set(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned char lvl;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&lvl, data, sizeof(lvl), NULL, 0);
    if (err)
        return err;
    rc = sys_cctrl_i2c_dbg_lvl_set(lvl);
    err = srv_copy_out(data, &lvl, sizeof(lvl), NULL, 0);
    if (err)
        return err;
    return rc;
}

static int sys_srvc_cctrl_i2c_get_stats(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    atw_i2c_stat_t st;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&st, data, sizeof(st), NULL, 0);
    if (err)
        return err;
    rc = sys_cctrl_i2c_get_stats(&st);
    err = srv_copy_out(data, &st, sizeof(st), NULL, 0);
    if (err)
        return err;
    return rc;
}

static int sys_srvc_cctrl_i2c_clear_stats(caller_flag_t flag, u32 cmd, void *data)
{
    return sys_cctrl_i2c_clear_stats();
}

static int sys_srvc_is_net_boot_mode(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned int v = 0;
    unsigned char net;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    net = !sys_card_ctrl_get_reg(CCTRL_SS_PM_LCP_CTL_REG, &v) && (v & 0xf) == 0xe;
    err = srv_copy_out(data, &net, sizeof(net), __func__, __LINE__);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_cctrl_reg_read(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    cctrl_rw_params_t p;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    rc = cctrl_read_reg2(p.offset, &p.data, p.option);
    if (rc)
        return rc;
    err = srv_copy_out(data, &p, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_cctrl_reg_write(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    cctrl_rw_params_t p;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    return cctrl_write_reg2(p.offset, p.data, p.option);
}

/* The answer is in flag, a failure included, and also returned. */
static int sys_srvc_cctrl_is_set(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    cctrl_is_set_params_t p;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    p.flag = sys_card_ctrl_is_set_multi(p.sig, p.instance);
    err = srv_copy_out(data, &p, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    return p.flag < 0 ? p.flag : 0;
}

static int sys_srvc_get_bios_version(caller_flag_t flag, u32 cmd, void *data)
{
    return -ENOSYS;
}

static int sys_srvc_is_boot_failed(caller_flag_t flag, u32 cmd, void *data)
{
    return cctrl_boot_config == 2 ? -1 : 0;
}

static int tw_is_mdio_type(int type, unsigned char inst)
{
    return (type == CCTRL_TW_TYPE_MDIO_SERDES || type == CCTRL_TW_TYPE_MDIO_PHY ||
            type == CCTRL_TW_TYPE_MDIO_SWITCH) && inst < 2;
}

typedef int (*tw_fn_t)(cctrl_tw_type_t, cctrl_tw_addr_t, cctrl_tw_inst_t, cctrl_tw_offset_t,
                       p_cctrl_tw_data_t, size_t, unsigned char);

/* MDIO types move a 16-bit register per access, the others a byte. */
static int tw_service(caller_flag_t flag, void *data, tw_fn_t fn, int is_read)
{
    int err;
    atw_rw_param_t p;
    unsigned int step, done = 0, i;
    int rc = 0;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), NULL, 0);
    if (err)
        return err;
    if (p.len > ATW_RW_DATA_LEN)
        return -EINVAL;
    step = tw_is_mdio_type(p.dev_type, p.inst) ? 2 : 1;
    if (p.len % step)
        return -EINVAL;
    for (i = 0; done < p.len; i++) {
        rc = fn((cctrl_tw_type_t)p.dev_type, p.dev_addr, p.inst, (cctrl_tw_offset_t)p.cmd_reg + i,
                &p.data[done], 1, p.retry_flag);
        if (rc)
            break;
        done += step;
    }
    p.len = (unsigned char)done;
    if (is_read)
        CCTRL_DBG(CCTRL_DBG_SS, "Read %d bytes", done);
    err = srv_copy_out(data, &p, sizeof(p), NULL, 0);
    if (err)
        return err;
    return rc;
}

static int sys_srvc_cctrl_tw_read(caller_flag_t flag, u32 cmd, void *data)
{
    return tw_service(flag, data, sys_cctrl_tw_read, 1);
}

static int sys_srvc_cctrl_tw_write(caller_flag_t flag, u32 cmd, void *data)
{
    return tw_service(flag, data, sys_cctrl_tw_write, 0);
}

static int sys_srvc_cctrl_tw_read_inc(caller_flag_t flag, u32 cmd, void *data)
{
    return tw_service(flag, data, sys_cctrl_tw_read_inc, 1);
}

static int sys_srvc_cctrl_reg_read3(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    cctrl_rw_params_t p;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    rc = sys_card_ctrl_get_reg(p.offset, &p.data);
    if (rc)
        return rc;
    err = srv_copy_out(data, &p, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_cctrl_reg_write3(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    cctrl_rw_params_t p;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    return sys_card_ctrl_set_reg(p.offset, p.data);
}

static int sys_srvc_cctrl_atw_receive(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    atw_rw_param_t p;
    atw_device_t t;
    unsigned char v8 = 0;
    unsigned short v16 = 0;
    unsigned int v = 0;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), NULL, 0);
    if (err)
        return err;
    if (p.len > ATW_RW_DATA_LEN)
        return -EINVAL;
    t = (atw_device_t)p.dev_type;
    switch (p.len) {
    case 1:
        rc = sys_atw_rx_uint8(t, p.inst, p.dev_addr, &v8, p.retry_flag);
        v = v8;
        break;
    case 2:
        rc = sys_atw_rx_uint16(t, p.inst, p.dev_addr, &v16, p.retry_flag);
        v = v16;
        break;
    case 4:
        rc = sys_atw_rx_uint32(t, p.inst, p.dev_addr, &v, p.retry_flag);
        break;
    default:
        CCTRL_ERR(CCTRL_DBG_SS, "Invalid TW length (%d)", p.len);
        err = srv_copy_out(data, &p, sizeof(p), NULL, 0);
        if (err)
            return err;
        return -EINVAL;
    }
    if (!rc)
        cctrl_be_put(p.data, p.len, v);
    err = srv_copy_out(data, &p, sizeof(p), NULL, 0);
    if (err)
        return err;
    return rc;
}

static int sys_srvc_cctrl_field_ops(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    cctrl_rw_params_t p;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    err = srv_copy_in(&p, data, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    switch (p.option) {
    case 1:
        rc = sys_card_ctrl_get_reg_field(p.offset, &p.data);
        break;
    case 2:
        rc = sys_card_ctrl_set_reg_field(p.offset, p.data);
        break;
    case 3:
        p.polarity = 1;
        rc = sys_card_ctrl_get_reg_field_pol(p.offset, &p);
        break;
    case 4:
        rc = sys_card_ctrl_test_wdt();
        break;
    case 5:
        rc = 0;
        break;
    default:
        return -EINVAL;
    }
    if (rc)
        return rc;
    err = srv_copy_out(data, &p, sizeof(p), __func__, __LINE__);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_cctrl_stw_ops(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    cctrl_stw_params_t *p;
    int rc;

    err = srv_user_only(flag, -EINVAL);
    if (err)
        return err;
    p = kmalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    if (copy_from_user(p, (const void __user *)data, sizeof(*p))) {
        printk(KERN_CRIT "copy_from_user: %s %d\n", __func__, __LINE__);
        kfree(p);
        return -EFAULT;
    }
    rc = sys_card_ctrl_stw_ops(p);
    if (!rc && copy_to_user((void __user *)data, p, sizeof(*p))) {
        printk(KERN_CRIT "copy_to_user: %s %d \n", __func__, __LINE__);
        rc = -EFAULT;
    }
    kfree(p);
    return rc;
}

static int sys_srvc_set_mod_locator_led(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned char v;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_in(&v, data, sizeof(v), NULL, 0);
    if (err)
        return err;
    if (v == 5)
        return sys_card_ctrl_set(CCTRL_SS_PM_LEDC_BLUE_LED);
    if (v == 0)
        return sys_card_ctrl_clear(CCTRL_SS_PM_LEDC_BLUE_LED);
    return -EINVAL;
}

static int sys_srvc_atw_get_read_status(caller_flag_t flag, u32 cmd, void *data)
{
    return 0;
}

static int sys_srvc_get_iofpga_phys_addr(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    u32 addr = (u32)cctrl_iofpga_phys_addr;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    /* the record has four bytes: an address above 4 GB is refused, not cut */
    if (cctrl_iofpga_phys_addr > 0xffffffffULL)
        return -EOVERFLOW;
    err = srv_copy_out(data, &addr, sizeof(addr), NULL, 0);
    if (err)
        return err;
    return 0;
}

static int sys_srvc_get_pmfpga_phys_addr(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_out(data, &cctrl_pmfpga_phys_addr, sizeof(cctrl_pmfpga_phys_addr), NULL, 0);
    if (err)
        return err;
    return 0;
}

/* The value goes back even when the core is absent. */
static int sys_srvc_get_cpu_core_msr(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned int v;
    int rc;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_in(&v, data, sizeof(v), __func__, __LINE__);
    if (err)
        return err;
    rc = cctrl_pfm_get_cpu_core_msr(&v);
    err = srv_copy_out(data, &v, sizeof(v), NULL, 0);
    if (err)
        return err;
    return rc;
}

static int sys_srvc_get_bios_upd_lock(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    bios_rw_lock_op_t op;

    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    if (copy_from_user(&op, (const void __user *)data, sizeof(op))) {
        printk(KERN_CRIT "copy_from_user: %s %d\n", __func__, __LINE__);
        return -EFAULT;
    }
    return sys_srvc_get_bios_upd_lock_op(op);
}

/* 255 also stays after a refused call. */
static int sys_srvc_set_chassis_type(caller_flag_t flag, u32 cmd, void *data)
{
    int err;
    unsigned int v;

    chassis_type = 255;
    err = srv_user_only(flag, -ENOSYS);
    if (err)
        return err;
    err = srv_copy_in(&v, data, sizeof(v), NULL, 0);
    if (err)
        return err;
    chassis_type = v > 255 ? 255 : v;
    CCTRL_INFO(CCTRL_DBG_SS, "Chassis-type set: %d", chassis_type);
    return 0;
}

#define ROW(id, fn) {(id), 0, (fn), #fn}
static const service_tbl_t cctrl_cmn_srvs_compat[] = {
    ROW(SYSSRV_SET_MOD_STATUS_LED_STUB, sys_set_mod_status_led),
    ROW(SYSSRV_GET_CARD_MODE_STUB, sys_srvc_get_lc_mode),
    ROW(SYSSRV_SET_CARD_MODE_STUB, sys_srvc_set_lc_mode),
    ROW(SYSSRV_REINIT_CARD_MODE_STUB, sys_srvc_reinit_lc_mode),
    ROW(SYSSRV_SET_LC_INIT_STATUS_STUB, sys_srvc_set_lc_status),
    ROW(SYSSRV_GET_SLOT_NUM, sys_srvc_get_slot_id),
    ROW(SYSSRV_LOOP_SAVE_STATES, sys_srvc_cctrl_save_states),
    ROW(SYSSRV_CCTRL_CLEAR_MULTI, cctrl_sse_clear_multi),
    ROW(SYSSRV_CCTRL_CLEAR, cctrl_sse_clear),
    ROW(SYSSRV_CCTRL_SET_MULTI, cctrl_sse_set_multi),
    ROW(SYSSRV_CCTRL_SET, cctrl_sse_set),
    ROW(SYSSRV_EOBC_LB_CONTROL_STUB, sys_srvc_eobc_ena_dis),
    ROW(SYSSRV_ATW_SLAVE_READ_STUB, sys_srvc_atw_read),
    ROW(SYSSRV_ATW_SLAVE_WRITE_STUB, sys_srvc_atw_write),
    ROW(SYSSRV_ATW_SLAVE_REPEAT_WRITE_STUB, sys_srvc_atw_repeat_write),
    ROW(SYSSRV_BOOT_DEVICE_CNTRL, sys_srvc_boot_device_ctrl),
    ROW(SYSSRV_CCTRL_I2C_DBG_LVL_SET_STUB, sys_srvc_cctrl_i2c_dbg_lvl_set),
    ROW(SYSSRV_CCTRL_I2C_GET_STAT_STUB, sys_srvc_cctrl_i2c_get_stats),
    ROW(SYSSRV_CCTRL_I2C_CLR_STAT_STUB, sys_srvc_cctrl_i2c_clear_stats),
    ROW(SYSSRV_IS_NET_BOOT_MODE_STUB, sys_srvc_is_net_boot_mode),
    ROW(SYSSRV_CCTRL_READ_REG, sys_srvc_cctrl_reg_read),
    ROW(SYSSRV_CCTRL_WRITE_REG, sys_srvc_cctrl_reg_write),
    ROW(SYSSRV_CCTRL_IS_SET, sys_srvc_cctrl_is_set),
    ROW(SYSRVC_GET_BIOS_VERSION_INFO_STUB, sys_srvc_get_bios_version),
    ROW(SYSRVC_IS_DEF_BOOT_FAIL_STUB, sys_srvc_is_boot_failed),
    ROW(SYSSRVC_CCTRL_TW_READ, sys_srvc_cctrl_tw_read),
    ROW(SYSSRVC_CCTRL_TW_WRITE, sys_srvc_cctrl_tw_write),
    ROW(SYSSRV_CCTRL_READ_REG_3, sys_srvc_cctrl_reg_read3),
    ROW(SYSSRV_CCTRL_WRITE_REG_3, sys_srvc_cctrl_reg_write3),
    ROW(SYSSRV_CCTRL_GET_STATUS, sys_srvc_cctrl_get_status_compat),
    ROW(SYSSRVC_CCTRL_TW_READ_INC, sys_srvc_cctrl_tw_read_inc),
    ROW(SYSSRVC_CCTRL_ATW_RECEIVE, sys_srvc_cctrl_atw_receive),
    ROW(SYSSRVC_CCTRL_FIELD_OPS, sys_srvc_cctrl_field_ops),
    ROW(SYSSRVC_CCTRL_STW_OPS, sys_srvc_cctrl_stw_ops),
    ROW(SYSSRV_SET_MOD_LOCATOR_LED, sys_srvc_set_mod_locator_led),
    ROW(SYSSRVC_CCTRL_GET_READ_STATUS, sys_srvc_atw_get_read_status),
    ROW(SYSSRVC_CCTRL_GET_IOFPGA_PHYS_ADDR, sys_srvc_get_iofpga_phys_addr),
    ROW(SYSSRVC_CCTRL_GET_PMFPGA_PHYS_ADDR, sys_srvc_get_pmfpga_phys_addr),
    ROW(SYSSRVC_CCTRL_GET_CPU_CORE_MSR, sys_srvc_get_cpu_core_msr),
    ROW(SYSSRVC_CCTRL_GET_BIOS_UPD_LOCK, sys_srvc_get_bios_upd_lock),
    ROW(SYSSRV_CCTRL_SET_CHASSIS_TYPE, sys_srvc_set_chassis_type),
};
#define CCTRL_CMN_SRVS ((int)(sizeof(cctrl_cmn_srvs_compat) / sizeof(cctrl_cmn_srvs_compat[0])))
_Static_assert(sizeof(cctrl_cmn_srvs_compat) / sizeof(cctrl_cmn_srvs_compat[0]) == 41, "41 rows");

static const service_tbl_t cctrl_cmn_case_srvs[] = {
    ROW(SYSSRV_GET_DEV_VERSION_CASE, cctrl_get_ver),
};

/* What this load registered, so cleanup withdraws exactly that. */
static int cctrl_srvs_registered, cctrl_case_tbl_registered, cctrl_case_regs;
static int cctrl_read_reg2_published;

#define CASE_VER25 1
#define CASE_DIAG1 2
#define CASE_DIAG25 4

int cctrl_cmn_init(void)
{
    unsigned int v;
    int rc;

    chassis_type = 255;
    cctrl_bios_lock_init();
    rc = sys_card_ctrl_get_reg(CCTRL_SS_PM_CS_CP_BOOT_CFG_REG, &v);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_SS, "*** Reading BootConfig Reg failed error:%d", rc);
        return rc;
    }
    CCTRL_INFO(CCTRL_DBG_SS, "BootConfig Reg :0x%08x", v);
    cctrl_boot_config = (v >> 9) & 3;
    rc = sys_srv_register_multiple(cctrl_cmn_srvs_compat, CCTRL_CMN_SRVS);
    if (rc) {
        CCTRL_ERR(CCTRL_DBG_SS, "*** Srvc Reg failed");
        sys_srv_unregister_multiple(cctrl_cmn_srvs_compat, CCTRL_CMN_SRVS);
        return rc;
    }
    cctrl_srvs_registered = 1;
    if (sys_srv_register_case_multiple(cctrl_cmn_case_srvs, 1, 1)) {
        sys_srv_unregister_caseMultiServices(cctrl_cmn_case_srvs, 1, 1);
        return 1;
    }
    cctrl_case_tbl_registered = 1;
    if (!sys_srv_register_case(SYSSRV_GET_DEV_VERSION_CASE, 0, 25, cctrl_get_ver, "cctrl_get_ver"))
        cctrl_case_regs |= CASE_VER25;
    if (!sys_srv_register_case(SYSSRV_ONLINE_DIAG_TEST_CASE, 0, 1, cctrl_gold_test, "cctrl_gold_test"))
        cctrl_case_regs |= CASE_DIAG1;
    if (!sys_srv_register_case(SYSSRV_ONLINE_DIAG_TEST_CASE, 0, 25, cctrl_gold_test, "cctrl_gold_test"))
        cctrl_case_regs |= CASE_DIAG25;
    /* logged and left out, as the other inter-module names: unload then
     * does not withdraw a name this load does not hold */
    rc = inter_module_register("cctrl_read_reg2", THIS_MODULE, (const void *)cctrl_read_reg2);
    if (rc)
        CCTRL_ERR(CCTRL_DBG_SS, "inter_module_register(cctrl_read_reg2) failed (%d)", rc);
    else
        cctrl_read_reg2_published = 1;
    return 0;
}

void cctrl_cmn_cleanup(void)
{
    if (cctrl_read_reg2_published) {
        inter_module_unregister("cctrl_read_reg2");
        cctrl_read_reg2_published = 0;
    }
    if (cctrl_case_regs & CASE_VER25)
        sys_srv_unregister_case(SYSSRV_GET_DEV_VERSION_CASE, 0, 25, cctrl_get_ver);
    if (cctrl_case_regs & CASE_DIAG1)
        sys_srv_unregister_case(SYSSRV_ONLINE_DIAG_TEST_CASE, 0, 1, cctrl_gold_test);
    if (cctrl_case_regs & CASE_DIAG25)
        sys_srv_unregister_case(SYSSRV_ONLINE_DIAG_TEST_CASE, 0, 25, cctrl_gold_test);
    cctrl_case_regs = 0;
    if (cctrl_case_tbl_registered)
        sys_srv_unregister_caseMultiServices(cctrl_cmn_case_srvs, 1, 1);
    cctrl_case_tbl_registered = 0;
    if (cctrl_srvs_registered)
        sys_srv_unregister_multiple(cctrl_cmn_srvs_compat, CCTRL_CMN_SRVS);
    cctrl_srvs_registered = 0;
}
