/* Forwarding database: static entries through the message-from-CPU
 * registers, flushes through the action registers, bridge init. */
#include "sw_cfg.h"

#define FDB_BRIDGE_CTRL 0x06000000
#define FDB_BRIDGE_IVL 4
#define FDB_BRIDGE_BIT5 5
static const u32 SW_MAC_MsgFromCpuAddr[4] = {0x06000040, 0x06000044, 0x06000048, 0x0600004C};
#define FDB_MSG_BUSY 0x80000000u
/* Action registers */
#define FDB_ACT_CTRL 0x06000004 /* bits 0-1 trigger, 2-4 type */
#define FDB_ACT_VLAN 0x06000008 /* bits 8-19 value, 20-31 mask */
#define FDB_ACT_PORT 0x06000020 /* bits 0-4 value, 5-9 mask, 10 trunk, 11 trunk mask */
#define FDB_ACT_STATUS 0x06000018
#define FDB_ACT_DONE 0x10
#define FDB_ACT_DELETE 5

GT_MAC_VL PSSG_vlanMode;
GT_LEARNING_MODE PSSG_vlanLearnMode;
bool gtBridgeLibInitDone;
u32 stpOfTrunksArray[1];

syserr_t gtBrgFdbInit(bool fdbShadowEn, GT_LEARNING_MODE mode)
{
    if (fdbShadowEn || mode != GT_AUTOMATIC)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    PSSG_vlanMode = GT_IVL;
    PSSG_vlanLearnMode = GT_AUTOMATIC;
    if (hwPpSetRegField(0, FDB_BRIDGE_CTRL, FDB_BRIDGE_BIT5, 1, 0))
        return SYSERR_EOBCSW_HW_ERROR;
    return 0;
}

syserr_t gtBridgeLibInit(bool fdbShadowEn, GT_LEARNING_MODE mode)
{
    syserr_t rc;

    if (gtBridgeLibInitDone)
        return SYSERR_EOBCSW_INIT_ERROR;
    rc = gtBrgFdbInit(fdbShadowEn, mode);
    if (!rc)
        rc = gvlnInit();
    if (rc)
        return rc;
    stpOfTrunksArray[0] = 0xFFFFFFFFu;
    gtBridgeLibInitDone = true;
    return 0;
}

syserr_t gfdbSetMacVlMode(GT_MAC_VL mode)
{
    if (hwPpSetRegField(0, FDB_BRIDGE_CTRL, FDB_BRIDGE_IVL, 1, mode == GT_IVL))
        return SYSERR_EOBCSW_HW_ERROR;
    return 0;
}

/* Reads the bridge control register that the setter writes. */
syserr_t gfdbGetMacVlMode(GT_MAC_VL *mode)
{
    bool found = false;
    u8 dev;
    u32 v;

    if (gtSysGetFirstAvailablePp(&dev, &found))
        return SYSERR_EOBCSW_FAILURE;
    if (!found)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (hwPpGetRegField(dev, FDB_BRIDGE_CTRL, FDB_BRIDGE_IVL, 1, &v))
        return SYSERR_EOBCSW_HW_ERROR;
    *mode = v ? GT_IVL : GT_SVL;
    return 0;
}

syserr_t gfdbAddMacEntry(GT_MAC_ENTRY *entry, bool staticEntry)
{
    if (entry->daCommand > 3 || entry->saCommand > 3 || (entry->macAddr.arEther[0] & 1) || entry->multiple)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    return gtFdbSetMacEntry(entry, false, entry->vlanId, staticEntry);
}

syserr_t gtFdbSetMacEntry(GT_MAC_ENTRY *e, bool skip, u16 vidx, bool staticEntry)
{
    const u8 *m = e->macAddr.arEther;
    bool trunk = GT_LPORT_IS_TRUNK(e->port);
    u32 w[4], v = FDB_MSG_BUSY;
    int i;

    if (!gtSysPpIsValid(0))
        return 0;
    w[0] = (u32)m[4] << 24 | (u32)m[5] << 16 | 2;
    w[1] = (u32)m[0] << 24 | (u32)m[1] << 16 | (u32)m[2] << 8 | m[3];
    if (skip) {
        w[2] = (e->vlanId & 0xfff) | (1u << 12);
        w[3] = 0x80000000u;
    } else {
        bool mc = (m[0] & 1) || e->multiple;

        w[2] = (e->vlanId & 0xfff) | (1u << 13) | (trunk ? 1u << 14 : 0) |
               (trunk ? 0 : (u32)(GT_LPORT_DEV(e->port) & 0x1f) << 16) | (u32)(GT_LPORT_PORT(e->port) & 0x1f) << 24 |
               (mc ? (u32)(vidx & 3) << 30 : 3u << 30);
        w[3] = ((u32)(vidx >> 2) & 0x7f) | (u32)(e->srcTc & 3) << 12 | (u32)(e->dstTc & 3) << 15 |
               (staticEntry ? 1u << 18 : 0) | (e->multiple ? 1u << 19 : 0) | (e->cosIpv4En ? 1u << 21 : 0) |
               (u32)(e->daCommand & 3) << 22 | (u32)(e->saCommand & 3) << 24 | 0x80000000u;
    }
    for (i = 0; i < SW_FDB_WAIT_READS && (v & FDB_MSG_BUSY); i++)
        if (hwPpReadRegister(0, SW_MAC_MsgFromCpuAddr[3], &v))
            return SYSERR_EOBCSW_HW_ERROR;
    if (v & FDB_MSG_BUSY)
        return SYSERR_EOBCSW_TIMEOUT;
    for (i = 0; i < 4; i++)
        if (hwPpWriteRegister(0, SW_MAC_MsgFromCpuAddr[i], w[i]))
            return SYSERR_EOBCSW_HW_ERROR;
    return 0;
}

static syserr_t action_wait(void)
{
    u32 v = 0;
    int i;

    for (i = 0; i < SW_FDB_WAIT_READS; i++) {
        if (hwPpReadRegister(0, FDB_ACT_STATUS, &v))
            return SYSERR_EOBCSW_HW_ERROR;
        if (v & FDB_ACT_DONE)
            return 0;
    }
    return SYSERR_EOBCSW_TIMEOUT;
}

static syserr_t internalFdbActionDelete(u16 vlanId, u16 vlanMask, u32 port, u32 portMask, u32 trunk, u32 trunkMask)
{
    syserr_t err;
    u32 pv = ((port & portMask) & 0x1f) | (portMask & 0x1f) << 5 | ((trunk & trunkMask) & 1) << 10 |
             (trunkMask & 1) << 11;
    syserr_t rc;

    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_CTRL, 0, 1, 0));
    if (err)
        return err;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_VLAN, 8, 24, (u32)(vlanId & vlanMask) | (u32)vlanMask << 12));
    if (err)
        return err;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_PORT, 0, 12, pv));
    if (err)
        return err;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_CTRL, 2, 3, FDB_ACT_DELETE));
    if (err)
        return err;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_CTRL, 0, 2, 3));
    if (err)
        return err;
    rc = action_wait();
    if (rc)
        return rc;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_CTRL, 0, 2, 3));
    if (err)
        return err;
    rc = action_wait();
    if (rc)
        return rc;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_CTRL, 0, 1, 0));
    if (err)
        return err;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_PORT, 0, 12, 0));
    if (err)
        return err;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_VLAN, 8, 24, 0));
    if (err)
        return err;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_CTRL, 0, 5, 1));
    if (err)
        return err;
    return 0;
}

syserr_t gfdbFlushPort(GT_LPORT port, u16 vlanId, u16 vlanMask)
{
    bool trunk = GT_LPORT_IS_TRUNK(port);

    if ((vlanId & vlanMask) || vlanMask > 4095)
        return SYSERR_EOBCSW_BAD_PARAM;
    return internalFdbActionDelete(vlanId, vlanMask, GT_LPORT_PORT(port), 31, trunk, 1);
}

syserr_t gfdbFlush(u16 vlanId, u16 vlanMask)
{
    if ((vlanId & vlanMask) || vlanMask > 4095)
        return SYSERR_EOBCSW_BAD_PARAM;
    return internalFdbActionDelete(vlanId, vlanMask, 0, 0, 0, 0);
}

syserr_t gfdbGetFdbEntryFirst(void)
{
    return SYSERR_EOBCSW_NOT_IMPL;
}

syserr_t gfdbGetFdbEntryNext(void)
{
    return SYSERR_EOBCSW_NOT_IMPL;
}

syserr_t internalGfdbGetFdbEntryFromHwNext(void)
{
    return SYSERR_EOBCSW_NOT_IMPL;
}

syserr_t gfdbStaticDelEn(void)
{
    return SYSERR_EOBCSW_NOT_IMPL;
}
