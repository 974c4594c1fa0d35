/* mgmtswitch: module start and stop, the chassis slot maps, services 856
 * to 858 and the card-offline handler, the switch interrupt (IRQ 22) with
 * its link scan and the link notices. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/uaccess.h>
#include <linux/string.h>
#include <plat/srv.h>
#include <plat/plend.h>
#pragma GCC visibility push(default)
#include "cctrl.h"
#pragma GCC visibility pop
#include "sw_priv.h"

#define SYSSRV_EOBC_SUPSW_PORTCTRL_STUB 856
#define SYSSRV_EOBC_SUPSW_SETACTIVE_STUB 857
#define SYSSRV_EOBC_SUPSW_LINK_STATUS_REQ_STUB 858
#define SYSSRV_EOBCM_LINK_STATUS 783
#define SYSSRV_EOBCM_LINK_FLAKY 785
#define EOBC_IRQ 22
#define EOBC_IRQ_COOKIE ((void *)1)
#define EOBC_PRIO 100
#define HIST_ELEM 101

/* Chip interrupt registers */
#define GLOBAL_CAUSE_REG 0x00000030
#define GLOBAL_MASK_REG 0x00000034
#define GLOBAL_GROUP_SUMMARY 0x2A80u /* bit 7 + 2g per port group */
#define gop_icr0_addr(g) (0x04004000u + (u32)(g) * 0x800000)
#define gop_imr0_addr(g) (0x04004004u + (u32)(g) * 0x800000)
#define MAC_STATUS_LINK_MASK 0x401u

typedef enum {
    EOBC_SUPSW_PORT_CTRL_ENABLE = 1,
    EOBC_SUPSW_PORT_SERDES_LOOP_ENABLE = 2,
    EOBC_SUPSW_LINK_STATE_REQUEST = 3
} gtSupSwPortCtrlCmd;

typedef enum {
    EOBC_SUPSW_PORT_STATE_DISABLE = 0,
    EOBC_SUPSW_PORT_STATE_ENABLE = 1,
    EOBC_SUPSW_PORT_INTERRUPT_DISABLE = 2,
    EOBC_SUPSW_PORT_INTERRUPT_ENABLE = 3,
    EOBC_SUPSW_CPU_PORT_DISABLE = 4,
    EOBC_SUPSW_CPU_PORT_ENABLE = 5
} gtSupswPortCtrlState;

typedef struct {
    u32 cmd;
    u32 port;
    union {
        u32 val;
    } u;
} eobc_supsw_port_ctrl_cmd_param_t;
_Static_assert(sizeof(eobc_supsw_port_ctrl_cmd_param_t) == 12, "service 856 record");

struct eobc_link_status_s {
    int port;
    int slot;
    int status;
};
_Static_assert(sizeof(struct eobc_link_status_s) == 12, "link status event");

struct eobc_port_enable_s {
    int port;
    int slot;
    int state;
};

eobc_supsw_global_t eobc_supsw_global;
static int eobc_irq_num;

u32 port2slot_9_slot_chassis[SW_NUM_PORTS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              3, 4, 5, 6, 7, 8, 9, 0};
u32 port2slot_18_slot_chassis[SW_NUM_PORTS] = {0, 0, 0, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0,
                                               1, 2, 3, 4, 5, 6, 7, 8};
u32 port2slot_10_slot_chassis[SW_NUM_PORTS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               1, 2, 3, 4, 7, 8, 9, 10};
u32 *port2slot;
int this_sup_slot, other_sup_slot, t_this_sup_slot, t_other_sup_slot;

/* What start completed, so that stop undoes exactly that. */
static struct {
    bool area, proc, prio, services, irq, int_enabled, timer;
} started;

static const struct {
    int value;
    const char *name;
} __gtSupSwPorts_t_symbol_table[] = {
    {LOCAL_SUP, "LOCAL_SUP"}, {FABRIC5, "FABRIC5"}, {FABRIC4, "FABRIC4"}, {FABRIC3, "FABRIC3"},
    {FABRIC2, "FABRIC2"}, {FABRIC1, "FABRIC1"}, {LC9, "LC9"}, {LC10, "LC10"}, {LC11, "LC11"},
    {LC12, "LC12"}, {LC13, "LC13"}, {LC14, "LC14"}, {LC15, "LC15"}, {LC16, "LC16"},
    {REMOTE_SUP_STANDBY, "REMOTE_SUP_STANDBY"}, {REMOTE_SUP_ACTIVE, "REMOTE_SUP_ACTIVE"},
    {LC1, "LC1"}, {LC2, "LC2"}, {LC3, "LC3"}, {LC4, "LC4"}, {LC5, "LC5"}, {LC6, "LC6"},
    {LC7, "LC7"}, {LC8, "LC8"}, {SUPSW_PORT_MAX, "SUPSW_PORT_MAX"}, {0, ""},
};

const char *__gtSupSwPorts_t_find(int value)
{
    int i;

    if (value == 0)
        return "LOCAL_SUP";
    for (i = 1; __gtSupSwPorts_t_symbol_table[i].name[0]; i++)
        if (__gtSupSwPorts_t_symbol_table[i].value == value)
            return __gtSupSwPorts_t_symbol_table[i].name;
    return NULL;
}

void eobc_hist(u32 event, u32 len, const void *payload)
{
    if (eobc_supsw_global.eobc_supsw_dbg_handle)
        plend_hist_event(eobc_supsw_global.eobc_supsw_dbg_handle, event, len, payload);
}

static void close_area(void)
{
    if (started.area)
        plend_dbg_close(eobc_supsw_global.eobc_supsw_dbg_handle);
    eobc_supsw_global.eobc_supsw_dbg_handle = NULL;
    started.area = false;
}

static void sup_port_mapping_init(void)
{
    static const struct {
        int slotnum, map, this_sup, other_sup, t_this, t_other;
    } rows[] = {
        {0, 9, 1, 2, 1, 2}, {1, 9, 2, 1, 2, 1}, {4, 10, 5, 6, 5, 6},
        {5, 10, 6, 5, 6, 5}, {8, 18, 9, 16, 9, 10}, {9, 18, 16, 9, 10, 9},
    };
    int slot = sys_get_card_slotnum(), i;

    printk(KERN_DEBUG "%s: Slot_num fetched %d\n", "sup_port_mapping_init", slot);
    port2slot = NULL;
    for (i = 0; i < (int)ARRAY_SIZE(rows); i++) {
        if (rows[i].slotnum != slot)
            continue;
        port2slot = rows[i].map == 9 ? port2slot_9_slot_chassis
                    : rows[i].map == 10 ? port2slot_10_slot_chassis : port2slot_18_slot_chassis;
        this_sup_slot = rows[i].this_sup;
        other_sup_slot = rows[i].other_sup;
        t_this_sup_slot = rows[i].t_this;
        t_other_sup_slot = rows[i].t_other;
        port2slot[0] = t_this_sup_slot;
        port2slot[15] = t_other_sup_slot;
        return;
    }
}

/* ---- link state -------------------------------------------------------------------- */

static void eobc_link_stat_notify(void)
{
    sys_srv_invoke(SYSSRV_EOBCM_LINK_STATUS, (void *)(uintptr_t)eobc_supsw_global.link_status);
}

static void eobc_port_flaky_notify(void)
{
    sys_srv_invoke(SYSSRV_EOBCM_LINK_FLAKY, (void *)(uintptr_t)eobc_supsw_global.link_port_status);
}

/* A status that cannot be read changes nothing. */
int eobc_link_status_update(int port)
{
    struct eobc_link_status_s ev;
    unsigned long flags;
    u32 st = 0, slot, bit, before, after;
    volatile u32 *map;
    bool up;

    if (hwPpReadRegister(0, internalGprtGetRegAddress((u8)port, SW_MAC_STATUS), &st))
        return 0;
    up = (st & MAC_STATUS_LINK_MASK) == 1;
    slot = port2slot ? port2slot[port] : 0;
    if (slot == 0 || slot > 32)
        return 0;
    bit = 1u << (slot - 1);
    map = ((int)slot == t_this_sup_slot || (int)slot == t_other_sup_slot) ? &eobc_supsw_global.link_port_status
                                                                           : &eobc_supsw_global.link_status;
    spin_lock_irqsave(&eobc_supsw_global.link_lock, flags);
    before = *map;
    after = up ? before | bit : before & ~bit;
    *map = after;
    spin_unlock_irqrestore(&eobc_supsw_global.link_lock, flags);
    if (before == after)
        return 0;
    ev.port = port;
    ev.slot = (int)slot;
    ev.status = up ? 1 : 0;
    eobc_hist(EOBCSW_LINK_STATUS, sizeof(ev), &ev);
    return map == &eobc_supsw_global.link_port_status ? 2 : 1;
}

syserr_t eobc_link_status_isr_en(int port, bool enable)
{
    u32 bit = 1u << (port % 6 + 1);

    return hwPpWriteRegBitMask(0, gop_imr0_addr(port / 6), bit, enable ? bit : 0);
}

static void eobc_isr_wq(struct work_struct *w)
{
    u32 cause = 0, gc;
    bool any1 = false, any2 = false;
    int g, j;

    if (hwPpReadRegister(0, GLOBAL_CAUSE_REG, &cause) || !cause)
        goto out;
    for (g = 0; g < 4; g++) {
        if (!(cause & (1u << (7 + 2 * g))))
            continue;
        gc = 0;
        if (hwPpReadRegister(0, gop_icr0_addr(g), &gc))
            continue;
        for (j = 0; j < 6; j++) {
            int r;

            if (!(gc & (1u << (j + 1))))
                continue;
            r = eobc_link_status_update(6 * g + j);
            any1 |= r == 1;
            any2 |= r == 2;
        }
    }
    if (any1)
        eobc_link_stat_notify();
    if (any2)
        eobc_port_flaky_notify();
out:
    sys_card_ctrl_set(CCTRL_SS_IO_IN_PIRQG_EOBC_MSK);
}

/* Hard-interrupt context: card-control calls only, never the chip. An
 * error from the pending test is not a pending interrupt. */
static irqreturn_t eobc_isr(int irq, void *dev)
{
    if (sys_card_ctrl_is_set(CCTRL_SS_IO_IN_PIRQG_EOBC_INT) != 1)
        return IRQ_NONE;
    sys_card_ctrl_clear(CCTRL_SS_IO_IN_PIRQG_EOBC_MSK);
    schedule_work(&eobc_supsw_global.eobc_work);
    return IRQ_HANDLED;
}

/* ---- services ---------------------------------------------------------------------- */

static int port_of_slot(u32 slot)
{
    int p;

    if (!port2slot || slot == 0)
        return -1;
    for (p = 0; p < SW_NUM_PORTS; p++)
        if (port2slot[p] == slot)
            return p;
    return -1;
}

/* Callers reach this through the platform registry, which gates who may
 * call it; the module makes no privilege check of its own. */
static int syssrv_eobc_supsw_port_ctrl_stub(caller_flag_t flag, u32 cmd, void *data)
{
    eobc_supsw_port_ctrl_cmd_param_t local, *prm;
    struct eobc_port_enable_s ev;
    syserr_t r = 0;
    int p, res;

    if (flag == CALLED_FROM_USER_SPACE) {
        if (copy_from_user(&local, (const void __user *)data, sizeof(local)))
            return -EFAULT;
        prm = &local;
    } else {
        if (!data)
            return -EINVAL;
        prm = data;
    }
    if (prm->cmd == EOBC_SUPSW_PORT_SERDES_LOOP_ENABLE) {
        u32 val = prm->u.val;

        eobc_hist(EOBCSW_SERDES_LOOP, sizeof(val), &val);
        r = gprtSetPortSerdesLoop((GT_LPORT)prm->port, val != 0);
        gfdbFlushPort((GT_LPORT)prm->port, 0, 0);
        return -r;
    }
    if (prm->cmd != EOBC_SUPSW_PORT_CTRL_ENABLE)
        return -ENOSYS;
    p = port_of_slot(prm->port);
    if (p < 0)
        return -EFAULT;
    if ((int)prm->port == t_this_sup_slot) {
        switch (prm->u.val) {
        case EOBC_SUPSW_PORT_STATE_ENABLE:
            gprtPortEnable(p, true);
            r = eobc_link_status_isr_en(p, true);
            res = -r;
            break;
        case EOBC_SUPSW_PORT_INTERRUPT_DISABLE:
            res = -eobc_link_status_isr_en(p, false);
            break;
        case EOBC_SUPSW_PORT_INTERRUPT_ENABLE:
            res = -eobc_link_status_isr_en(p, true);
            break;
        case EOBC_SUPSW_CPU_PORT_DISABLE:
            res = -gprtPortEnable(p, false);
            break;
        case EOBC_SUPSW_CPU_PORT_ENABLE:
            res = -gprtPortEnable(p, true);
            break;
        default:
            res = ENOSYS;
            break;
        }
    } else if ((int)prm->port == t_other_sup_slot) {
        switch (prm->u.val) {
        case EOBC_SUPSW_PORT_STATE_DISABLE:
        case EOBC_SUPSW_PORT_INTERRUPT_DISABLE:
            res = -eobc_link_status_isr_en(p, false);
            break;
        case EOBC_SUPSW_PORT_STATE_ENABLE:
            gprtPortEnable(p, true);
            res = -eobc_link_status_isr_en(p, true);
            break;
        case EOBC_SUPSW_PORT_INTERRUPT_ENABLE:
            res = -eobc_link_status_isr_en(p, true);
            break;
        default:
            res = ENOSYS;
            break;
        }
    } else {
        switch (prm->u.val) {
        case EOBC_SUPSW_PORT_STATE_DISABLE:
            gprtPortEnable(p, false);
            res = -eobc_link_status_isr_en(p, false);
            break;
        case EOBC_SUPSW_PORT_STATE_ENABLE:
            gprtPortEnable(p, true);
            res = -eobc_link_status_isr_en(p, true);
            break;
        default:
            res = ENOSYS;
            break;
        }
    }
    ev.port = p;
    ev.slot = (int)prm->port;
    ev.state = (int)prm->u.val;
    eobc_hist(EOBCSW_PORT_ENABLE, sizeof(ev), &ev);
    return res;
}

static int syssrv_eobc_supsw_set_active_stub(caller_flag_t flag, u32 cmd, void *data)
{
    syserr_t rc;

    if (data) {
        rc = associateVid2VlanIndex(3, 3, true);
        gprtPortFlowControlEnable(0, true);
    } else {
        rc = associateVid2VlanIndex(3, 2, true);
        gprtPortFlowControlEnable(0, false);
    }
    return rc;
}

static int syssrv_eobc_supsw_link_status_req_stub(caller_flag_t flag, u32 cmd, void *data)
{
    bool sup_changed = false;
    int p;

    for (p = 0; p < gtDevInfo.numOfPorts; p++)
        sup_changed |= eobc_link_status_update(p) == 2;
    eobc_link_stat_notify();
    if (sup_changed)
        eobc_port_flaky_notify();
    return ENOSYS;
}

/* MAC control bit 0: the port is enabled. */
#define OFFLINE_MC_PORT_EN 0

/* gprtPortEnable reports 0 when its register write fails, so a chip that
 * cannot be reached would let the card go offline with its ports still
 * forwarding: each member's enable bit is read back, and one that cannot
 * be read or is still set fails the port. */
static syserr_t offline_port_disabled(GT_LPORT port)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc = gtGetPortList(port, list, &n);

    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);
        u32 en = 1;

        if (hwPpGetRegField(GT_LPORT_DEV(list[i]), internalGprtGetRegAddress(p, SW_MAC_CONTROL),
                            OFFLINE_MC_PORT_EN, 1, &en) ||
            en)
            return SYSERR_EOBCSW_FAILURE;
    }
    return 0;
}

static int syssrv_eobc_supsw_offline(caller_flag_t flag, u32 cmd, void *data)
{
    syserr_t r = 0;
    int p;

    for (p = 1; p < SW_NUM_PORTS; p++) {
        syserr_t rc = gprtPortEnable(p, false);

        r |= rc ? rc : offline_port_disabled(p);
    }
    return -r;
}

static const service_tbl_t eobc_supsw_sys_table[3] = {
    {SYSSRV_EOBC_SUPSW_PORTCTRL_STUB, SYSSRV_EOBC_SUPSW_PORTCTRL_STUB, syssrv_eobc_supsw_port_ctrl_stub,
     "SYSSRV_EOBC_SUPSW_PORTCTRL_STUB"},
    {SYSSRV_EOBC_SUPSW_LINK_STATUS_REQ_STUB, SYSSRV_EOBC_SUPSW_LINK_STATUS_REQ_STUB,
     syssrv_eobc_supsw_link_status_req_stub, "SYSSRV_EOBC_SUPSW_LINK_STATUS_REQ_STUB"},
    {SYSSRV_EOBC_SUPSW_SETACTIVE_STUB, SYSSRV_EOBC_SUPSW_SETACTIVE_STUB, syssrv_eobc_supsw_set_active_stub,
     "SYSSRV_EOBC_SUPSW_SETACTIVE_STUB"},
};

/* ---- start and stop -------------------------------------------------------------------- */

static const char *const eobc_dbg_elems[] = {"Error", "Flow"};

static void undo_services(void)
{
    if (started.services)
        sys_srv_unregister_multiple(eobc_supsw_sys_table, 3);
    if (started.prio)
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, syssrv_eobc_supsw_offline);
    started.services = started.prio = false;
}

static void undo_proc(void)
{
    if (started.proc)
        eobc_supsw_setup_proc_entries(1);
    started.proc = false;
}

int gtModuleStart(void)
{
    int rc;

    memset(&started, 0, sizeof(started));
    eobc_irq_num = EOBC_IRQ;
    memset(&eobc_supsw_global, 0, sizeof(eobc_supsw_global));
    spin_lock_init(&eobc_supsw_global.dev_spin_lock);
    spin_lock_init(&eobc_supsw_global.link_lock);

    eobc_supsw_global.eobc_supsw_dbg_handle = plend_dbg_init("EOBC Switch Driver", "EOBC Switch Module", 2, eobc_dbg_elems);
    if (!eobc_supsw_global.eobc_supsw_dbg_handle)
        return -EINVAL;
    started.area = true;
    if (plend_hist_init(eobc_supsw_global.eobc_supsw_dbg_handle, 0x40000) ||
        plend_hist_init_for_uuid(eobc_supsw_global.eobc_supsw_dbg_handle, SRVUUID_LIBPLEND, 0x40000)) {
        close_area();
        return -EINVAL;
    }
    plend_hist_en_dbgelem(eobc_supsw_global.eobc_supsw_dbg_handle, HIST_ELEM);

    sup_port_mapping_init();

    if (drvMain()) {
        close_area();
        return 0;
    }

    rc = eobc_supsw_setup_proc_entries(0);
    if (rc) {
        close_area();
        return rc;
    }
    started.proc = true;

    rc = sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, EOBC_PRIO, syssrv_eobc_supsw_offline,
                                   "eobc_supsw_offline");
    if (!rc) {
        started.prio = true;
        rc = sys_srv_register_multiple(eobc_supsw_sys_table, 3);
        if (!rc)
            started.services = true;
    }
    if (rc) {
        undo_services();
        undo_proc();
        close_area();
        return rc;
    }

    INIT_WORK(&eobc_supsw_global.eobc_work, eobc_isr_wq);
    rc = request_irq(eobc_irq_num, eobc_isr, IRQF_SHARED, "eobcsw", EOBC_IRQ_COOKIE);
    if (rc) {
        undo_services();
        undo_proc();
        close_area();
        return rc;
    }
    started.irq = true;

    sys_card_ctrl_set(CCTRL_SS_IO_IN_PIRQG_EOBC_MSK);
    if (hwPpWriteRegBitMask(0, GLOBAL_MASK_REG, GLOBAL_GROUP_SUMMARY, GLOBAL_GROUP_SUMMARY)) {
        /* The interrupt may have come while the write was tried: its link
         * scan goes as at exit, before the enable is cleared for good. */
        free_irq(eobc_irq_num, EOBC_IRQ_COOKIE);
        cancel_work_sync(&eobc_supsw_global.eobc_work);
        sys_card_ctrl_clear(CCTRL_SS_IO_IN_PIRQG_EOBC_MSK);
        started.irq = false;
        undo_services();
        undo_proc();
        close_area();
        return -1;
    }
    started.int_enabled = true;

    eobc_hist(EOBCSW_INIT, 0, NULL);
    health_mon_init();
    started.timer = true;
    eobc_hist(EOBCSW_INIT, 0, NULL);
    return 0;
}

/* The link scan ends by enabling the board interrupt again, so it is
 * cancelled before the enable is cleared for good. */
void gtExitPoint(void)
{
    if (started.int_enabled)
        hwPpWriteRegBitMask(0, GLOBAL_MASK_REG, GLOBAL_GROUP_SUMMARY, 0);
    if (started.irq) {
        free_irq(eobc_irq_num, EOBC_IRQ_COOKIE);
        cancel_work_sync(&eobc_supsw_global.eobc_work);
        sys_card_ctrl_clear(CCTRL_SS_IO_IN_PIRQG_EOBC_MSK);
    }
    if (started.timer)
        del_timer_sync(&health_mon_timer);
    undo_services();
    undo_proc();
    close_area();
    memset(&started, 0, sizeof(started));
}

static int __init eobc_supsw_module_init(void)
{
    gtModuleStart();
    return 0;
}

static void __exit eobc_supsw_module_exit(void)
{
    gtExitPoint();
}

module_init(eobc_supsw_module_init);
module_exit(eobc_supsw_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Driver for Linecard EOBC Switch");
