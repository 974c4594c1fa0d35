/* Class of service, buffer and flow-control limits, transmit queues and
 * the system flow-control mode. Limits live in two profiles: profile 0
 * for the CPU port, profile 1 for every other port. */
#include "sw_cfg.h"

/* Port control register bits */
#define PC_DEFAULT_TC 6 /* bits 6-7 */
#define PC_UP_BIT0 8
#define PC_UP_BIT1 12
#define PC_UP_BIT2 19
#define PC_UP2TC_IDX 26
#define PC_TRUST_L3 27
#define PC_TRUST_L2 30
/* Chip-wide class of service */
#define COS_GLOBAL_REG 0x02040000
#define COS_UP_MODE 18
#define COS_TC_OVERRIDE_N 22
#define COS_UP2TC_REG(t) (0x02040004u + 4u * (t))
#define COS_TC2UP_REG 0x0204002C
/* Buffer management */
#define BUF_AUTO_AGE_REG 0x03000004
#define BUF_AUTO_AGE 10
#define BUF_XON 0       /* bits 0-9 */
#define BUF_XOFF 10     /* bits 10-19 */
#define BUF_RX_LIMIT 20 /* bits 20-29 */
/* Transmit queue profiles */
#define TXQ_DESC 0 /* bits 0-7 */
#define TXQ_BUF 8  /* bits 8-17 */
#define TXQ_CTRL_REG 0x01800004
#define TXQ_CTRL_EN 10
#define TXQ_CTRL_D 11 /* bits 11-15 */
#define TXQ_MC_FIFO_REG 0x01850000
#define TXQ_MC_M 1 /* bits 1-4 */
#define TXQ_MC_H 25

static const u32 SW_BUF_ALLOC_PROFILE_ADDR[2] = {0x03000020, 0x03000024};
static const u32 SW_PORT_DESC_BUF_LIMIT_ADDR[2] = {0x01800C80, 0x01810C80};
static const u32 SW_PORT_TC_DESC_BUF_LIMIT_ADDR[2][4] = {{0x01800C00, 0x01800C10, 0x01800C20, 0x01800C30},
                                                          {0x01810C00, 0x01810C10, 0x01810C20, 0x01810C30}};
static const u32 SW_PORT_WRR_WEIGHTS_ADDR[2] = {0x01800500, 0x01810500};
static const u32 SW_PORT_TXQ_ARB_GRP_ADDR[2] = {0x01800504, 0x01810504};

static int profile_of(GT_LPORT port)
{
    return GT_LPORT_PORT(port) == GT_CPU_PORT ? 0 : 1;
}

/* Members a CoS setter applies to: physical ports of a valid device below
 * numOfPorts. */
static int cos_member(GT_LPORT p)
{
    return !GT_LPORT_IS_TRUNK(p) && gtSysPpIsValid(GT_LPORT_DEV(p)) &&
           GT_LPORT_PORT(p) < PSSG_PP_Info[0].numOfPorts;
}

static syserr_t first_dev(u8 *dev)
{
    bool found = false;

    if (gtSysGetFirstAvailablePp(dev, &found))
        return SYSERR_EOBCSW_FAILURE;
    return found ? 0 : SYSERR_EOBCSW_BAD_PARAM;
}

static syserr_t cos_port_field(GT_LPORT port, u8 off, u8 len, u32 val)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc = gtGetPortList(port, list, &n);

    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        if (!cos_member(list[i]))
            continue;
        if (hwPpSetRegField(GT_LPORT_DEV(list[i]), sw_port_ctrl_addr(GT_LPORT_PORT(list[i])), off, len, val))
            return SYSERR_EOBCSW_FAILURE;
    }
    return 0;
}

syserr_t gcosSetPortDefaultTc(GT_LPORT port, u8 trafClass)
{
    if (trafClass > 3)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    return cos_port_field(port, PC_DEFAULT_TC, 2, trafClass);
}

syserr_t gcosSetPortUp2TcTableIdx(GT_LPORT port, u8 idx)
{
    return cos_port_field(port, PC_UP2TC_IDX, 1, idx & 1);
}

/* Only a port the layer knows: port 24's register slot is the CPU port's,
 * and higher numbers reach the chip-wide registers. */
syserr_t gcosGetPortUp2TcTableIdx(GT_LPORT port, u8 *idx)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0;
    u32 v;

    if (port < 0 || gtGetPortList(port, list, &n) ||
        hwPpGetRegField(GT_LPORT_DEV(port), sw_port_ctrl_addr(GT_LPORT_PORT(port)), PC_UP2TC_IDX, 1, &v))
        return SYSERR_EOBCSW_FAILURE;
    *idx = (u8)v;
    return 0;
}

syserr_t gcosSetPortDefaultUserPrio(GT_LPORT port, u8 userPrio)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc = gtGetPortList(port, list, &n);

    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);
        u32 reg, v;

        if (p == GT_CPU_PORT)
            return SYSERR_EOBCSW_FAILURE;
        if (!cos_member(list[i]))
            continue;
        reg = sw_port_ctrl_addr(p);
        if (hwPpReadRegister(0, reg, &v))
            return SYSERR_EOBCSW_FAILURE;
        v &= ~((1u << PC_UP_BIT0) | (1u << PC_UP_BIT1) | (1u << PC_UP_BIT2));
        v |= (u32)(userPrio & 1) << PC_UP_BIT0 | (u32)((userPrio >> 1) & 1) << PC_UP_BIT1 |
             (u32)((userPrio >> 2) & 1) << PC_UP_BIT2;
        if (hwPpWriteRegister(0, reg, v))
            return SYSERR_EOBCSW_FAILURE;
    }
    return 0;
}

syserr_t gcosSetPortQosTrustMode(GT_LPORT port, GT_QOS_PORT_TRUST_MODE mode, bool enableDscpMutation)
{
    u32 l2, l3;
    syserr_t rc;

    if (enableDscpMutation)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    switch (mode) {
    case GT_QOS_PORT_NO_TRUST: l2 = 0; l3 = 0; break;
    case GT_QOS_PORT_TRUST_L2: l2 = 1; l3 = 0; break;
    case GT_QOS_PORT_TRUST_L3: l2 = 0; l3 = 1; break;
    case GT_QOS_PORT_TRUST_L2_L3: l2 = 1; l3 = 1; break;
    default: return SYSERR_EOBCSW_BAD_PARAM;
    }
    rc = cos_port_field(port, PC_TRUST_L2, 1, l2);
    if (!rc)
        rc = cos_port_field(port, PC_TRUST_L3, 1, l3);
    return rc ? (rc == SYSERR_EOBCSW_BAD_PARAM ? rc : SYSERR_EOBCSW_FAILURE) : 0;
}

syserr_t gcosSetUserPrio2Tc(u8 table, u8 userPrio, u8 trClass)
{
    if (table > 1)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    /* a user priority is three bits: the table has eight entries */
    if (userPrio > 7)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (!gtSysPpIsValid(0))
        return 0;
    return hwPpSetRegField(0, COS_UP2TC_REG(table), (u8)(2 * userPrio), 2, trClass);
}

syserr_t gcosGetUserPrio2Tc(u8 table, u8 userPrio, u8 *trClass)
{
    u8 dev;
    u32 v;
    syserr_t rc;

    if (table > 1)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    /* a user priority is three bits: the table has eight entries */
    if (userPrio > 7)
        return SYSERR_EOBCSW_BAD_PARAM;
    rc = first_dev(&dev);
    if (rc)
        return rc;
    rc = hwPpGetRegField(dev, COS_UP2TC_REG(table), (u8)(2 * userPrio), 2, &v);
    if (!rc)
        *trClass = (u8)v;
    return rc;
}

syserr_t gcosSetTc2UserPrio(u8 trClass, u8 userPrior)
{
    u8 dev;
    syserr_t rc;

    if (trClass > 3)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    rc = first_dev(&dev);
    if (rc)
        return rc;
    return hwPpSetRegField(dev, COS_TC2UP_REG, (u8)(3 * trClass), 3, userPrior);
}

syserr_t gcosGetTc2UserPrio(u8 trClass, u8 *userPrior)
{
    u8 dev;
    u32 v;
    syserr_t rc;

    if (trClass > 3)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    rc = first_dev(&dev);
    if (rc)
        return rc;
    rc = hwPpGetRegField(dev, COS_TC2UP_REG, (u8)(3 * trClass), 3, &v);
    if (!rc)
        *userPrior = (u8)v;
    return rc;
}

syserr_t gcosSetUserPrioMode(GT_COS_USER_PRIO_MODE_ENT mode)
{
    if (mode != GT_COS_USER_PRIO_MODE_USER_PRIORITY_PER_PORT_E && mode != GT_COS_USER_PRIO_MODE_TC_PER_PORT_E)
        return SYSERR_EOBCSW_FAILURE;
    return hwPpSetRegField(0, COS_GLOBAL_REG, COS_UP_MODE, 1, mode);
}

syserr_t gcosSetMacEntryTcOverrideEnable(bool enable)
{
    return hwPpSetRegField(0, COS_GLOBAL_REG, COS_TC_OVERRIDE_N, 1, !enable);
}

syserr_t gcosGetMacEntryTcOverrideEnable(bool *enable)
{
    u8 dev;
    u32 v;
    syserr_t rc = first_dev(&dev);

    if (rc)
        return rc;
    rc = hwPpGetRegField(dev, COS_GLOBAL_REG, COS_TC_OVERRIDE_N, 1, &v);
    if (!rc)
        *enable = !v;
    return rc;
}

static syserr_t buf_limit(GT_LPORT port, u8 off, u16 limit)
{
    if (hwPpSetRegField(0, SW_BUF_ALLOC_PROFILE_ADDR[profile_of(port)], off, 10, limit))
        return SYSERR_EOBCSW_FAILURE;
    return 0;
}

syserr_t gtPortXonLimitSet(GT_LPORT port, u16 limit)
{
    return buf_limit(port, BUF_XON, limit);
}

syserr_t gtPortXoffLimitSet(GT_LPORT port, u16 limit)
{
    return buf_limit(port, BUF_XOFF, limit);
}

syserr_t gtPortRxBufLimitSet(GT_LPORT port, u16 limit)
{
    return buf_limit(port, BUF_RX_LIMIT, limit);
}

syserr_t gtCpuRxBufLimitSet(GT_LPORT port, u16 limit)
{
    if (GT_LPORT_PORT(port) != GT_CPU_PORT)
        return SYSERR_EOBCSW_BAD_PARAM;
    return buf_limit(port, BUF_RX_LIMIT, limit);
}

syserr_t gtSetBufAutoAgeEnable(bool enable)
{
    u8 dev;

    if (first_dev(&dev) || hwPpSetRegField(dev, BUF_AUTO_AGE_REG, BUF_AUTO_AGE, 1, enable))
        return SYSERR_EOBCSW_FAILURE;
    return 0;
}

syserr_t internalGtTxPortCheckDevice(u8 dev)
{
    switch (PSSG_PP_Info[0].deviceId) {
    case 0x0D1011AB: case 0x0D1111AB: case 0x0D1211AB: case 0x0D1411AB: case 0x0D1511AB: case 0x0D1611AB:
        return 0;
    default:
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    }
}

static syserr_t txq_set(u32 reg, u8 off, u8 len, u16 v)
{
    return hwPpSetRegField(0, reg, off, len, v);
}

static syserr_t txq_get(GT_LPORT port, u32 reg, u8 off, u8 len, u16 *out)
{
    u32 v;

    if (port < 0)
        return SYSERR_EOBCSW_FAILURE;
    if (!gtSysPpIsValid(GT_LPORT_DEV(port)))
        return SYSERR_EOBCSW_BAD_PARAM;
    if (hwPpGetRegField(0, reg, off, len, &v))
        return SYSERR_EOBCSW_HW_ERROR;
    *out = (u16)v;
    return 0;
}

syserr_t gtTxPortMaxDescNumber(GT_LPORT port, u16 number)
{
    return txq_set(SW_PORT_DESC_BUF_LIMIT_ADDR[profile_of(port)], TXQ_DESC, 8, number);
}

syserr_t gtTxPortGetDescNumber(GT_LPORT port, u16 *number)
{
    return txq_get(port, SW_PORT_DESC_BUF_LIMIT_ADDR[profile_of(port)], TXQ_DESC, 8, number);
}

syserr_t gtTxPortSetBufNumber(GT_LPORT port, u16 number)
{
    syserr_t rc = internalGtTxPortCheckDevice(0);

    return rc ? rc : txq_set(SW_PORT_DESC_BUF_LIMIT_ADDR[profile_of(port)], TXQ_BUF, 10, number);
}

syserr_t gtTxPortGetBufNumber(GT_LPORT port, u16 *number)
{
    syserr_t rc = internalGtTxPortCheckDevice(0);

    return rc ? rc : txq_get(port, SW_PORT_DESC_BUF_LIMIT_ADDR[profile_of(port)], TXQ_BUF, 10, number);
}

syserr_t gtTxPort4TcMaxDescNumber(GT_LPORT port, u8 trafClass, u16 number)
{
    if (trafClass > 3)
        return SYSERR_EOBCSW_BAD_PARAM;
    return txq_set(SW_PORT_TC_DESC_BUF_LIMIT_ADDR[profile_of(port)][trafClass], TXQ_DESC, 8, number);
}

syserr_t gtTxPort4TcGetDescNumber(GT_LPORT port, u8 trafClass, u16 *number)
{
    if (trafClass > 3)
        return SYSERR_EOBCSW_BAD_PARAM;
    return txq_get(port, SW_PORT_TC_DESC_BUF_LIMIT_ADDR[profile_of(port)][trafClass], TXQ_DESC, 8, number);
}

syserr_t gtTxPort4TcSetBufNumber(GT_LPORT port, u8 trafClass, u16 number)
{
    syserr_t rc = internalGtTxPortCheckDevice(0);

    if (rc)
        return rc;
    if (trafClass > 3)
        return SYSERR_EOBCSW_BAD_PARAM;
    return txq_set(SW_PORT_TC_DESC_BUF_LIMIT_ADDR[profile_of(port)][trafClass], TXQ_BUF, 10, number);
}

syserr_t gtTxPort4TcGetBufNumber(GT_LPORT port, u8 trafClass, u16 *number)
{
    syserr_t rc = internalGtTxPortCheckDevice(0);

    if (rc)
        return rc;
    if (trafClass > 3)
        return SYSERR_EOBCSW_BAD_PARAM;
    return txq_get(port, SW_PORT_TC_DESC_BUF_LIMIT_ADDR[profile_of(port)][trafClass], TXQ_BUF, 10, number);
}

/* One field of the port's profile register on every member below
 * numOfPorts (trunk members skipped). */
static syserr_t txq_members(GT_LPORT port, const u32 *regs, u8 off, u8 len, u32 val)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;

    if (gtGetPortList(port, list, &n))
        return 1;
    for (i = 0; i < n; i++) {
        if (GT_LPORT_IS_TRUNK(list[i]) || GT_LPORT_PORT(list[i]) >= PSSG_PP_Info[0].numOfPorts)
            continue;
        if (hwPpSetRegField(0, regs[profile_of(list[i])], off, len, val))
            return SYSERR_EOBCSW_FAILURE;
    }
    return 0;
}

syserr_t gtTxPortQSetWrrProfile(GT_LPORT port, u8 queue, u8 wrrWeight)
{
    if (queue > 3)
        return SYSERR_EOBCSW_BAD_VALUE;
    return txq_members(port, SW_PORT_WRR_WEIGHTS_ADDR, (u8)(8 * queue), 8, wrrWeight);
}

syserr_t gtTxPortQSetArbGroup(GT_LPORT port, u8 queue, GT_TX_PORT_Q_ARB_GROUP group)
{
    u32 v;

    if (queue > 3)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    if (group == TX_PORT_WRR_ARB_GROUP_0 || group == TX_PORT_WRR_ARB_GROUP_1)
        v = 1;
    else if (group == TX_PORT_SP_ARB_GROUP)
        v = 0;
    else
        return SYSERR_EOBCSW_BAD_PARAM;
    return txq_members(port, SW_PORT_TXQ_ARB_GRP_ADDR, queue, 1, v);
}

struct fc_hol_row {
    u8 e, d, h, m;
    u16 r, t, x1, x2;
};

static const struct fc_hol_row fc_hol_table[3] = {
    [GT_FC_E] = {1, 8, 0, 8, 54, 2, 14, 29},
    [GT_HOL_E] = {1, 31, 0, 1, 270, 11, 270, 270},
    [GT_HOL_CELL_E] = {0, 31, 1, 8, 270, 0, 0, 0},
};

syserr_t gtFcHolSysModeSet(GT_HOL_FC_ENT mode)
{
    const struct fc_hol_row *r;
    syserr_t rc;
    u8 tc;

    if (!gtSysPpIsValid(0))
        return 0;
    if ((unsigned)mode > GT_HOL_CELL_E)
        return SYSERR_EOBCSW_BAD_PARAM;
    r = &fc_hol_table[mode];
    if ((rc = hwPpSetRegField(0, TXQ_CTRL_REG, TXQ_CTRL_EN, 1, r->e)) ||
        (rc = hwPpSetRegField(0, TXQ_CTRL_REG, TXQ_CTRL_D, 5, r->d)) ||
        (rc = hwPpSetRegField(0, TXQ_MC_FIFO_REG, TXQ_MC_H, 1, r->h)) ||
        (rc = hwPpSetRegField(0, TXQ_MC_FIFO_REG, TXQ_MC_M, 4, r->m)))
        return rc;
    gtTxPortMaxDescNumber(1, r->d);
    rc = gtPortRxBufLimitSet(1, r->r);
    if (rc)
        return rc;
    for (tc = 0; tc < 4; tc++)
        if (gtTxPort4TcMaxDescNumber(1, tc, r->t))
            return SYSERR_EOBCSW_HW_ERROR;
    gtPortXonLimitSet(1, r->x1);
    gtPortXoffLimitSet(1, r->x2);
    return 0;
}

/* Bit 10 alone cannot tell the flow-control mode from head-of-line
 * blocking (both set it); the descriptor field (8 against 31) does. */
syserr_t gtFcHolSysModeGet(GT_HOL_FC_ENT *mode)
{
    u8 dev;
    u32 en, d, h;
    syserr_t rc = first_dev(&dev);

    if (rc)
        return rc;
    if (hwPpGetRegField(dev, TXQ_CTRL_REG, TXQ_CTRL_EN, 1, &en) ||
        hwPpGetRegField(dev, TXQ_CTRL_REG, TXQ_CTRL_D, 5, &d) ||
        hwPpGetRegField(dev, TXQ_MC_FIFO_REG, TXQ_MC_H, 1, &h))
        return SYSERR_EOBCSW_HW_ERROR;
    if (en && d != 31)
        *mode = GT_FC_E;
    else if (h)
        *mode = GT_HOL_CELL_E;
    else
        *mode = GT_HOL_E;
    return 0;
}
