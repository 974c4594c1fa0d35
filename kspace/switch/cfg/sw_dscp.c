/* The DSCP-to-class-of-service map (one byte per DSCP, two per register)
 * and the per-port switches that let the map set the traffic class and
 * user priority of a packet. */
#include "sw_phy.h"

#define DSCP_TC 2 /* bits 2-3 */
#define DSCP_UP 5 /* bits 5-7 */
#define PC_DSCP_TO_TC 27
#define PC_DSCP_TO_UP 28

static syserr_t dscp_dev(u8 *dev)
{
    bool found = false;

    if (gtSysGetFirstAvailablePp(dev, &found))
        return SYSERR_EOBCSW_FAILURE;
    return found ? 0 : SYSERR_EOBCSW_BAD_PARAM;
}

syserr_t gtSetDscpToCos(u8 dscp, GT_COS cos)
{
    u8 dev = 0;
    syserr_t rc;

    /* the byte holds two class bits: a larger class could not be stored */
    if (dscp >= 64 || (u32)cos.dropPrecedence > DP_RED || cos.trafficClass > 3 || cos.userPriority > 7)
        return SYSERR_EOBCSW_BAD_PARAM;
    rc = dscp_dev(&dev);
    if (rc)
        return rc;
    if (hwPpSetRegField(dev, SW_DSCP_MAP_ADDR(dscp), (u8)((dscp & 1) * 8), 8,
                        (u32)cos.trafficClass << DSCP_TC | (u32)cos.userPriority << DSCP_UP))
        return SYSERR_EOBCSW_HW_ERROR;
    return 0;
}

syserr_t gtGetDscpToCos(u8 dscp, GT_COS *cos)
{
    u8 dev = 0;
    u32 b = 0;
    syserr_t rc;

    if (dscp >= 64 || !cos)
        return SYSERR_EOBCSW_BAD_PARAM;
    rc = dscp_dev(&dev);
    if (rc)
        return rc;
    if (hwPpGetRegField(dev, SW_DSCP_MAP_ADDR(dscp), (u8)((dscp & 1) * 8), 8, &b))
        return SYSERR_EOBCSW_HW_ERROR;
    cos->userPriority = (u8)((b >> DSCP_UP) & 7);
    cos->trafficClass = (u8)((b >> DSCP_TC) & 3);
    cos->dropPrecedence = DP_GREEN;
    return 0;
}

syserr_t gcosSetPortDscpMapEnable(GT_LPORT port, bool toTc, bool toDp, bool toUp)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc = gtGetPortList(port, list, &n);

    (void)toDp; /* the chip has no such switch */
    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        GT_LPORT m = list[i];
        u32 reg;

        if (GT_LPORT_IS_TRUNK(m) || !gtSysPpIsValid(GT_LPORT_DEV(m)) ||
            GT_LPORT_PORT(m) >= PSSG_PP_Info[0].numOfPorts)
            continue;
        reg = sw_port_ctrl_addr(GT_LPORT_PORT(m));
        if (hwPpSetRegField(GT_LPORT_DEV(m), reg, PC_DSCP_TO_TC, 1, toTc) ||
            hwPpSetRegField(GT_LPORT_DEV(m), reg, PC_DSCP_TO_UP, 1, toUp))
            return SYSERR_EOBCSW_HW_ERROR;
    }
    return 0;
}

syserr_t gcosGetPortDscpMapEnable(GT_LPORT port, bool *toTc, bool *toDp, bool *toUp)
{
    u8 p = GT_LPORT_PORT(port);
    u32 v = 0;

    if (!toTc || !toDp || !toUp || port < 0)
        return SYSERR_EOBCSW_FAILURE;
    /* one physical port: a network port or the CPU port */
    if (((u32)port >> 16) != 0 || (p >= PSSG_PP_Info[0].numOfPorts && p != GT_CPU_PORT))
        return SYSERR_EOBCSW_FAILURE;
    if (hwPpReadRegister(GT_LPORT_DEV(port), sw_port_ctrl_addr(p), &v))
        return SYSERR_EOBCSW_FAILURE;
    *toTc = (v >> PC_DSCP_TO_TC) & 1;
    *toUp = (v >> PC_DSCP_TO_UP) & 1;
    *toDp = false;
    return 0;
}
