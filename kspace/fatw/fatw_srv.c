/* The five services of twobus, the 32-bit read record, and the device
 * and P2PM map operations. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/compat.h>
#include <plat/srv.h>
#include <plat/platform.h>
#include "fatw_priv.h"
#include "fatw_srv.h"

/* No signal id is assigned to the P2PM map register. */
#define CCTRL_SS_P2PM_MAP_REG 0

static const cc_ctrl_t smbus_pec_enable_cc[8] = {
    CCTRL_SS_PM_PEC_ENABLE_SMB1, CCTRL_SS_PM_PEC_ENABLE_SMB2, CCTRL_SS_PM_PEC_ENABLE_SMB3,
    CCTRL_SS_PM_PEC_ENABLE_SMB4, CCTRL_SS_PM_PEC_ENABLE_SMB5, CCTRL_SS_PM_PEC_ENABLE_SMB6,
    CCTRL_SS_PM_PEC_ENABLE_SMB7, CCTRL_SS_PM_PEC_ENABLE_SMB8};

int fatw_set_all_smbus_pec(void)
{
    unsigned int i, bus;
    int rc;

    for (i = 0; i < SMBUS_DEV_MAP_ROWS && smbus_dev_map_tbl[i].devType != SMB_DEV_NULL; i++) {
        bus = (unsigned int)smbus_dev_map_tbl[i].busId;
        /* a row naming a segment that does not exist has no PEC enable */
        if (bus > SMB_8)
            continue;
        if (smbus_dev_map_tbl[i].usePEC) {
            rc = sys_card_ctrl_set(smbus_pec_enable_cc[bus]);
            if (rc) {
                printk(KERN_ALERT "ERROR: %s: Enabling PEC on SMBus %d. err=%d\n",
                       "fatw_set_all_smbus_pec", bus, rc);
                break;
            }
        } else {
            rc = sys_card_ctrl_clear(smbus_pec_enable_cc[bus]);
            if (rc) {
                printk(KERN_ALERT "ERROR: %s: Disabling PEC on SMBus %d. err=%d\n",
                       "fatw_set_all_smbus_pec", bus, rc);
                break;
            }
        }
    }
    return 0;
}

int set_p2pm_port_mappings(pmbus_p2pm_port_map_t *entries, unsigned char num_of_records,
                           unsigned char map_direction)
{
    unsigned int i, v;
    int rc;

    for (i = 0; i < num_of_records && i < P2PM_MAP_ENTRIES; i++) {
        v = 0x80000000u | (map_direction == 1 ? (entries[i].link << 8 | entries[i].master)
                                              : (entries[i].master << 8 | entries[i].link));
        fatw_err("%s: direction: %d, i: %d, map_val: %0X, sig: %0X,  master: %d, link: %d \n",
                 "set_p2pm_port_mappings", map_direction, i, v, CCTRL_SS_P2PM_MAP_REG,
                 entries[i].master, entries[i].link);
        rc = sys_card_ctrl_set_reg(CCTRL_SS_P2PM_MAP_REG, v);
        if (rc) {
            printk(KERN_CRIT "ERR:%s Unable to set P2PM map entry: %0X  sig: %0X, direction: %d \n",
                   "set_p2pm_port_mappings", v, CCTRL_SS_P2PM_MAP_REG, map_direction);
            return rc;
        }
    }
    return 0;
}

int get_p2pm_port_mappings(pmbus_p2pm_port_map_t *entries, unsigned char num_of_records,
                           unsigned char map_direction)
{
    unsigned int i, v, f;
    int rc;

    for (i = 0; i < num_of_records && i < P2PM_MAP_ENTRIES; i++) {
        v = 0x40000000u | (map_direction == 1 ? entries[i].master : entries[i].link);
        fatw_err("%s: direction: %d, i: %d, map_val: %0X, sig: %0X,  master: %d, link: %d \n",
                 "get_p2pm_port_mappings", map_direction, i, v, CCTRL_SS_P2PM_MAP_REG,
                 entries[i].master, entries[i].link);
        sys_card_ctrl_set_reg(CCTRL_SS_P2PM_MAP_REG, v);
        f = 0;
        rc = sys_card_ctrl_get_reg_field(CCTRL_SS_P2PM_MAP_REG, &f);
        if (map_direction == 1)
            entries[i].link = (unsigned char)(f >> 8);
        else
            entries[i].master = (unsigned char)(f >> 8);
        if (rc) {
            printk(KERN_CRIT "ERR:%s Unable to get P2PM map entry: %0X,  sig: %0X, direction: %d \n",
                   "get_p2pm_port_mappings", v, CCTRL_SS_P2PM_MAP_REG, map_direction);
            return rc;
        }
    }
    return 0;
}

int fatw_set_smbus_dev_map_tbl(fatw_bus_dev_map_oper_t oper, fatw_bus_dev_map_t *tbl,
                               unsigned int size)
{
    pmbus_p2pm_mapping_tables_t *p = &tbl->p2pm_mapping;
    int rc;

    if (size < sizeof(*tbl))
        return -EINVAL;
    switch ((unsigned int)oper) {
    case FATW_BUS_P2PM_PORT_MAP_GET:
        rc = get_p2pm_port_mappings(p->master2link_map_tbl, p->master2link_rec_count & 0xff, 1);
        return rc ? rc : get_p2pm_port_mappings(p->link2master_map_tbl, p->link2master_rec_count & 0xff, 2);
    case FATW_BUS_P2PM_PORT_MAP_SET:
        rc = set_p2pm_port_mappings(p->master2link_map_tbl, p->master2link_rec_count & 0xff, 1);
        return rc ? rc : set_p2pm_port_mappings(p->link2master_map_tbl, p->link2master_rec_count & 0xff, 2);
    case FATW_BUS_DEV_MAP_GET:
        if (down_interruptible(&fatw_sem[FATW_CHANNEL_SMBUS]))
            return -EINTR;
        memcpy(tbl->smbus_dev_map_tbl, smbus_dev_map_tbl, sizeof(smbus_dev_map_tbl));
        up(&fatw_sem[FATW_CHANNEL_SMBUS]);
        return 0;
    default:
        if (down_interruptible(&fatw_sem[FATW_CHANNEL_SMBUS]))
            return -EINTR;
        memcpy(smbus_dev_map_tbl, tbl->smbus_dev_map_tbl, sizeof(smbus_dev_map_tbl));
        fatw_set_all_smbus_pec();
        up(&fatw_sem[FATW_CHANNEL_SMBUS]);
        return 0;
    }
}

static int fatw_srv_read(caller_flag_t flag, void *arg)
{
    fatw_read_param_t rp;
    unsigned char buf[4] = {0};
    unsigned int n;
    int rc;

    if (flag != CALLED_FROM_USER_SPACE) {
        fatw_read_param_t *k = arg;

        if (!k)
            return -EINVAL;
        return fatw_lcl_read(k->channel, k->busToUse, k->devType, k->devAddr, k->instance,
                             k->cmdReg, k->data, k->access_size);
    }
    if (copy_from_user(&rp, (const void __user *)arg, sizeof(rp)))
        return -EFAULT;
    rc = fatw_lcl_read(rp.channel, rp.busToUse, rp.devType, rp.devAddr, rp.instance, rp.cmdReg,
                       buf, rp.access_size);
    if (rc)
        return rc;
    n = rp.access_size < sizeof(buf) ? rp.access_size : sizeof(buf);
    if (copy_to_user((void __user *)rp.data, buf, n))
        return -EFAULT;
    return 0;
}

int fatw_dispatch(caller_flag_t flag, u32 cmd, void *arg)
{
    int user = flag == CALLED_FROM_USER_SPACE;
    int rc;

    switch (cmd) {
    case SYSSRV_FATW_READ_CLR_STATS: {
        fatw_bus_cntr_param_t p;

        if (!user)
            return arg ? fatw_bus_get_clr_cntrs(arg) : -EINVAL;
        memset(&p, 0, sizeof(p));
        if (copy_from_user(&p, (const void __user *)arg, sizeof(p)))
            return -EFAULT;
        rc = fatw_bus_get_clr_cntrs(&p);
        if (copy_to_user((void __user *)arg, &p, sizeof(p)))
            return -EFAULT;
        return rc;
    }
    case SYSSRV_FATW_SET_TW_BUS_ACT_INST: {
        fatw_set_bus_param_t p;

        if (!user) {
            if (!arg)
                return -EINVAL;
            p = *(fatw_set_bus_param_t *)arg;
        } else if (copy_from_user(&p, (const void __user *)arg, sizeof(p))) {
            return -EFAULT;
        }
        return fatw_set_bus_active(p.channel, p.instance);
    }
    case SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP: {
        fatw_conf_smbus_dev_addr_map_param_t *p;

        if (!user) {
            if (!arg)
                return -EINVAL;
            p = arg;
            return fatw_set_smbus_dev_map_tbl(p->operation, &p->dev_map_tbl, sizeof(p->dev_map_tbl));
        }
        p = kmalloc(sizeof(*p), GFP_KERNEL);
        if (!p)
            return -EFAULT;
        memset(p, 0, sizeof(*p));
        if (copy_from_user(p, (const void __user *)arg, sizeof(*p))) {
            kfree(p);
            return -EFAULT;
        }
        rc = fatw_set_smbus_dev_map_tbl(p->operation, &p->dev_map_tbl, sizeof(p->dev_map_tbl));
        if (copy_to_user((void __user *)arg, p, sizeof(*p))) {
            kfree(p);
            return -EFAULT;
        }
        kfree(p);
        return rc;
    }
    case SYSSRV_FATW_READ_STUB:
        return fatw_srv_read(flag, arg);
    case SYSSRV_FATW_WRITE_STUB: {
        fatw_write_param_t p;

        if (!user) {
            if (!arg)
                return -EINVAL;
            p = *(fatw_write_param_t *)arg;
        } else if (copy_from_user(&p, (const void __user *)arg, sizeof(p))) {
            return -EFAULT;
        }
        return fatw_lcl_write(p.channel, p.busToUse, p.devType, p.devAddr, p.instance, p.cmdReg,
                              p.data_array, p.access_size);
    }
    default:
        return -EINVAL;
    }
}

/* A 32-bit process's read record is widened into a native one on its own
 * user stack, so the body sees one layout. */
static int fatw_compat_read(caller_flag_t flag, void *arg)
{
    compat_fatw_read_param_t c;
    fatw_read_param_t __user *w;
    unsigned long sp = current_pt_regs()->sp;

    if (copy_from_user(&c, (const void __user *)arg, sizeof(c)))
        return -EFAULT;
    w = vurm_compat_alloc_user_space(sizeof(*w));
    if (!w || (unsigned long)w + sizeof(*w) > sp || !access_ok(VERIFY_WRITE, w, sizeof(*w)))
        return -EFAULT;
    if (__put_user(c.channel, &w->channel) || __put_user(c.busToUse, &w->busToUse) ||
        __put_user(c.devAddr, &w->devAddr) || __put_user(c.cmdReg, &w->cmdReg) ||
        __put_user(c.pad1, &w->pad1) || __put_user(compat_ptr(c.data), &w->data) ||
        __put_user(c.instance, &w->instance) || __put_user(c.access_size, &w->access_size) ||
        __put_user(c.devType, &w->devType))
        return -EFAULT;
    return fatw_dispatch(flag, SYSSRV_FATW_READ_STUB, w);
}

int fatw_dispatch_compat(caller_flag_t flag, u32 cmd, void *arg)
{
    if (flag == CALLED_FROM_KERNEL_SPACE)
        return fatw_dispatch(flag, cmd, arg);
    switch (cmd) {
    case SYSSRV_FATW_READ_CLR_STATS:
    case SYSSRV_FATW_SET_TW_BUS_ACT_INST:
    case SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP:
    case SYSSRV_FATW_WRITE_STUB:
        return fatw_dispatch(flag, cmd, arg);
    case SYSSRV_FATW_READ_STUB:
        if (!is_compat_task())
            return fatw_dispatch(flag, cmd, arg);
        return fatw_compat_read(flag, arg);
    default:
        return -EINVAL;
    }
}

const service_tbl_t fatw_sys_table_compat[FATW_NUM_SERVICES] = {
    {SYSSRV_FATW_READ_STUB, SYSSRV_FATW_READ_STUB, fatw_dispatch_compat, "fatw_read"},
    {SYSSRV_FATW_WRITE_STUB, SYSSRV_FATW_WRITE_STUB, fatw_dispatch_compat, "fatw_write"},
    {SYSSRV_FATW_SET_TW_BUS_ACT_INST, SYSSRV_FATW_SET_TW_BUS_ACT_INST, fatw_dispatch_compat, "fatw_write"},
    {SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, SYSSRV_FATW_GET_SMBUS_DEV_ADDR_MAP, fatw_dispatch_compat, "fatw_write"},
    {SYSSRV_FATW_READ_CLR_STATS, SYSSRV_FATW_READ_CLR_STATS, fatw_dispatch_compat, "fatw_write"},
};
