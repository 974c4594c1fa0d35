/* Per-port MAC counters: sums over trunk members with a 64-bit carry, and
 * the reset through the group's clear-on-read switch. */
#include <linux/kernel.h>
#include "sw_cfg.h"

/* Group MIB control: bit 4 set keeps counters on read, clear makes a read
 * clear them. */
#define MIB_CTRL_REG(g) (0x04004020u + (u32)(g) * 0x800000)
#define MIB_CTRL_NO_CLEAR 4

void mathAdd64(const GT_U64 *x, const GT_U64 *y, GT_U64 *z)
{
    u32 lo = x->l[0] + y->l[0];
    u32 carry = lo < max(x->l[0], y->l[0]) ? 1 : 0;

    z->l[1] = x->l[1] + y->l[1] + carry;
    z->l[0] = lo;
}

syserr_t gcntGetMacCounters(GT_LPORT port, GT_MAC_COUNTERS id, GT_U64 *value)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    GT_U64 sum, one;
    u8 n = 0, i;
    syserr_t rc;

    if ((unsigned)id >= GT_LAST_MAC_COUNTER_NUM)
        return SYSERR_EOBCSW_BAD_PARAM;
    rc = gtGetPortList(port, list, &n);
    if (rc)
        return rc;
    /* the counter table has four groups of six ports */
    for (i = 0; i < n; i++)
        if (!sw_has_mac_block(GT_LPORT_PORT(list[i])))
            return SYSERR_EOBCSW_BAD_PARAM;
    sum.l[0] = sum.l[1] = 0;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);
        u32 addr;

        one.l[0] = one.l[1] = 0;
        if (id >= GT_BadFC_RCV) {
            mathAdd64(&sum, &one, &sum);
            continue;
        }
        addr = internalGcntGetCounterAddress(p, (u8)id);
        if (hwPpReadRegister(GT_LPORT_DEV(list[i]), addr, &one.l[0]))
            return SYSERR_EOBCSW_HW_ERROR;
        if ((id == GT_GOOD_OCTETS_RCV || id == GT_GOOD_OCTETS_SENT) &&
            hwPpReadRegister(GT_LPORT_DEV(list[i]), addr + 4, &one.l[1]))
            return SYSERR_EOBCSW_HW_ERROR;
        mathAdd64(&sum, &one, &sum);
    }
    *value = sum;
    return 0;
}

syserr_t gcntGetMacCountersOnPort(GT_LPORT port, GT_LPORT_MAC_COUNTER_SET *set)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    GT_U64 *members = &set->lportMacCounters.goodOctetsRcv;
    u8 n = 0;
    syserr_t rc, res = 0;
    int id;

    set->lport = port;
    rc = gtGetPortList(port, list, &n);
    if (rc)
        return rc;
    for (id = 0; id < GT_LAST_MAC_COUNTER_NUM; id++)
        res |= gcntGetMacCounters(port, (GT_MAC_COUNTERS)id, &members[id]);
    return res;
}

/* Switches clear-on-read for the port's whole group while it reads, so a
 * health-monitor run in between loses the group's other counts. A trunk
 * is reset member by member, each in its own group: its id names none. */
syserr_t gcntResetMacCountersOnPort(GT_LPORT port)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    GT_LPORT_MAC_COUNTER_SET set;
    u8 n = 0, i;
    syserr_t rc = gtGetPortList(port, list, &n);

    if (rc)
        return rc;
    for (i = 0; i < n; i++)
        if (!sw_has_mac_block(GT_LPORT_PORT(list[i])))
            return SYSERR_EOBCSW_BAD_PARAM;
    for (i = 0; i < n; i++) {
        u32 g = GT_LPORT_PORT(list[i]) / 6;

        hwPpSetRegField(0, MIB_CTRL_REG(g), MIB_CTRL_NO_CLEAR, 1, 0);
        gcntGetMacCountersOnPort(list[i], &set);
        hwPpSetRegField(0, MIB_CTRL_REG(g), MIB_CTRL_NO_CLEAR, 1, 1);
    }
    return 0;
}
