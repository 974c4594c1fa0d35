/* Port block: MAC control, auto-negotiation, serdes and the MAC status
 * queries. Setters expand their port into its members first. */
#include "sw_cfg.h"

/* MAC control (MC) */
#define MC_PORT_EN 0
#define MC_PORT_TYPE 14
#define MC_FC_PERIODIC 15
#define MC_MRU 9 /* bits 9-11 */
#define CPU_MRU_REG 0x000000A0
/* Auto-negotiation control (AN) */
#define AN_FORCE_LINK_DOWN 0
#define AN_FORCE_LINK_PASS 1
#define AN_DUPLEX_AN 2
#define AN_DUPLEX 3
#define AN_FC_AN 4 /* bits 4-5: enable, pause advertise */
#define AN_FC_EN 6
#define AN_SPEED_AN 7
#define AN_SPEED 8 /* bits 8-9 */
#define AN_INBAND_AN 10
/* Serdes configuration (SD) */
#define SD_OUT_AMP 6 /* bits 6-8 */
#define SD_LOOP 16
/* Group serial parameters (GS) */
#define GS_BACK_PRESSURE 22
/* MAC status (MS) */
#define MS_LINK 0
#define MS_SPEED_1000 2
#define MS_SPEED_100 3
#define MS_DUPLEX 4
#define MS_FC 5

/* One field of a per-port register on every member. ignore: member write
 * failures give 0; note: they make the result FAILURE, the others are
 * still written. */
static syserr_t port_field(GT_LPORT port, u8 type, u8 off, u8 len, u32 val, int note)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc = gtGetPortList(port, list, &n), res = 0;

    if (rc)
        return rc;
    /* checked before the first write, so a trunk is not left half set */
    for (i = 0; i < n; i++)
        if (!sw_has_mac_block(GT_LPORT_PORT(list[i])))
            return SYSERR_EOBCSW_BAD_PARAM;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);

        if (hwPpSetRegField(GT_LPORT_DEV(list[i]), internalGprtGetRegAddress(p, type), off, len, val) && note)
            res = SYSERR_EOBCSW_FAILURE;
    }
    return res;
}

syserr_t gprtPortEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_MAC_CONTROL, MC_PORT_EN, 1, state, 0);
}

syserr_t gprtPortType(GT_LPORT port, GT_PORT_TYPE type)
{
    return port_field(port, SW_MAC_CONTROL, MC_PORT_TYPE, 1, type, 0);
}

syserr_t gprtPortFCPeriodic(GT_LPORT port, bool state)
{
    return port_field(port, SW_MAC_CONTROL, MC_FC_PERIODIC, 1, state, 0);
}

syserr_t gprtSetPortMru(GT_LPORT port, GT_MRU_SIZE mru)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    u32 v;
    syserr_t rc;

    switch (mru) {
    case GT_MRU_1518: v = 0; break;
    case GT_MRU_1522: v = 1; break;
    case GT_MRU_1552: v = 2; break;
    case GT_MRU_1664: v = 3; break;
    case GT_MRU_2048: v = 4; break;
    case GT_MRU_10240: v = 5; break;
    case GT_MRU_1536: v = 6; break;
    default: return SYSERR_EOBCSW_FAILURE;
    }
    rc = gtGetPortList(port, list, &n);
    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);
        u32 reg = p == GT_CPU_PORT ? CPU_MRU_REG : internalGprtGetRegAddress(p, SW_MAC_CONTROL);

        if (hwPpSetRegField(GT_LPORT_DEV(list[i]), reg, MC_MRU, 3, v))
            return SYSERR_EOBCSW_HW_ERROR;
    }
    return 0;
}

syserr_t gprtSetPortDuplexMode(GT_LPORT port, GT_PORT_DUPLEX mode)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_DUPLEX, 1, mode == GT_FULL_DUPLEX, 1);
}

syserr_t gprtSetPortSpeed(GT_LPORT port, GT_PORT_SPEED speed)
{
    u32 v = speed == GT_SPEED_1000 ? 1 : speed == GT_SPEED_100 ? 2 : 0;

    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_SPEED, 2, v, 1);
}

syserr_t gprtPortInbandAutoNegEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_INBAND_AN, 1, state, 1);
}

syserr_t gprtPortDuplexAutoNegEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_DUPLEX_AN, 1, state, 1);
}

syserr_t gprtPortFlowCntrlAutoNegEnable(GT_LPORT port, bool state, bool pauseAdvertise)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_FC_AN, 2, (u32)state | (u32)pauseAdvertise << 1, 1);
}

syserr_t gprtPortSpeedAutoNegEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_SPEED_AN, 1, state, 1);
}

syserr_t gprtPortFlowControlEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_FC_EN, 1, state, 1);
}

syserr_t gprtPortForceLinkDownEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_FORCE_LINK_DOWN, 1, state, 1);
}

syserr_t gprtPortForceLinkPassEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_AUTO_NEGOTIATION_CONTROL, AN_FORCE_LINK_PASS, 1, state, 1);
}

syserr_t gprtPortBackPressureEnable(GT_LPORT port, bool state)
{
    return port_field(port, SW_GOP_SERIAL_PARAMETERS, GS_BACK_PRESSURE, 1, state, 1);
}

syserr_t gprtSetPortOutAmp(GT_LPORT port, u32 amplitude)
{
    return port_field(port, SW_SERDES_CONFIG, SD_OUT_AMP, 3, amplitude, 0);
}

syserr_t gprtSetPortSerdesLoop(GT_LPORT port, bool state)
{
    return port_field(port, SW_SERDES_CONFIG, SD_LOOP, 1, state, 0);
}

/* MAC status of one physical port. Ports outside the chip are refused:
 * their computed address could be a register that clears on read. */
static syserr_t mac_status(GT_LPORT port, u32 *st)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0;

    if (port < 0 || gtGetPortList(port, list, &n) || !sw_has_mac_block(GT_LPORT_PORT(port)))
        return SYSERR_EOBCSW_FAILURE;
    return hwPpReadRegister(GT_LPORT_DEV(port), internalGprtGetRegAddress(GT_LPORT_PORT(port), SW_MAC_STATUS), st);
}

syserr_t gprtGetPortLinkStatus(GT_LPORT port, bool *isLinkUp)
{
    u32 st;

    if (mac_status(port, &st))
        return SYSERR_EOBCSW_FAILURE;
    *isLinkUp = (st >> MS_LINK) & 1;
    return 0;
}

syserr_t gprtGetPortDuplexMode(GT_LPORT port, GT_PORT_DUPLEX *mode)
{
    u32 st;

    if (mac_status(port, &st))
        return SYSERR_EOBCSW_FAILURE;
    *mode = (st >> MS_DUPLEX) & 1 ? GT_FULL_DUPLEX : GT_HALF_DUPLEX;
    return 0;
}

static GT_PORT_SPEED speed_of(u32 st)
{
    if (st & (1u << MS_SPEED_1000))
        return GT_SPEED_1000;
    if (st & (1u << MS_SPEED_100))
        return GT_SPEED_100;
    return GT_SPEED_10;
}

syserr_t gprtGetPortSpeed(GT_LPORT port, GT_PORT_SPEED *speed)
{
    u32 st;

    if (mac_status(port, &st))
        return SYSERR_EOBCSW_FAILURE;
    *speed = speed_of(st);
    return 0;
}

syserr_t gprtPortGetFlowControlEnable(GT_LPORT port, bool *state)
{
    u32 st;

    if (mac_status(port, &st))
        return SYSERR_EOBCSW_FAILURE;
    *state = (st >> MS_FC) & 1;
    return 0;
}

syserr_t gprtGetPortAttributesOnPort(GT_LPORT port, GT_LPORT_ATTRIBUTE_SET *attr)
{
    u32 st;

    if (mac_status(port, &st))
        return SYSERR_EOBCSW_FAILURE;
    attr->attributeSet.portLinkUp = (st >> MS_LINK) & 1;
    attr->attributeSet.portSpeed = speed_of(st);
    attr->attributeSet.portDuplexity = (st >> MS_DUPLEX) & 1 ? GT_FULL_DUPLEX : GT_HALF_DUPLEX;
    attr->attributeSet.portFlowControl = (st >> MS_FC) & 1;
    return 0;
}

syserr_t gprtGetPortMacStatus(GT_LPORT port, GT_MAC_STATUS *status)
{
    static const u8 bit_of[7] = {6, 7, 8, 9, 10, 11, 13};
    GT_LPORT list[SW_TRUNK_MEMBERS];
    GT_MAC_STATUS s;
    u8 n = 0;
    u32 st;
    syserr_t rc;
    int i;

    if (port < 0 || gtGetPortList(port, list, &n) || !sw_has_mac_block(GT_LPORT_PORT(port)))
        return SYSERR_EOBCSW_FAILURE;
    rc = hwPpReadRegister(GT_LPORT_DEV(port), internalGprtGetRegAddress(GT_LPORT_PORT(port), SW_MAC_STATUS), &st);
    if (rc)
        return rc;
    s = *status & GT_MAC_STS_FATAL;
    for (i = 0; i < 7; i++)
        if (st & (1u << bit_of[i]))
            s |= (GT_MAC_STATUS)(1u << i);
    *status = s;
    return 0;
}

syserr_t gprtGetPortInterfaceMode(GT_LPORT port, GT_INTERFACE_MODE *mode)
{
    if (port < 0 || GT_LPORT_PORT(port) >= GT_MAX_PORTS)
        return SYSERR_EOBCSW_FAILURE;
    *mode = (GT_INTERFACE_MODE)PSSG_PP_Info[0].portType[GT_LPORT_PORT(port)];
    return 0;
}
