/* Bring-up: reset pulse, chip-wide settings, port defaults, the four
 * VLANs and the static forwarding entries of both supervisors and every
 * line-card slot. */
#include <linux/kernel.h>
#include <linux/delay.h>
#include <linux/string.h>
#pragma GCC visibility push(default)
#include "cctrl.h"
#pragma GCC visibility pop
#include "sw_priv.h"

#define CHIP_GLOBAL_CTRL 0x00000000
#define CHIP_GLOBAL_INIT_DONE 17 /* bits 17-18 = 3 */
#define CHIP_GLOBAL_BIT3 3
#define INIT_WAIT_READS 10000
#define CHIP_REG_28 0x00000028
#define MIB_CTRL_REG(g) (0x04004020u + (u32)(g) * 0x800000)
#define L2_INGRESS_CTRL 0x02040000
#define BM_GLOBAL_LIMITS 0x03000000
#define BM_PROFILE0 0x03000020
#define BM_PROFILE1 0x03000024
#define BM_PROFILE_ASSOC 0x03000030
#define TX_CFG_REG(p) (0x01800000u + (u32)(p) * 0x1000)
#define FDB_ACT_CTRL 0x06000004
#define CHIP_REG_80 0x00000080
#define CHIP_REG_88 0x00000088

struct txq_family {
    u32 ids[6];
    u16 desc, bufs, tc_desc;
};

static const struct txq_family txq_families[2] = {
    {{0x0D0011AB, 0x0D0111AB, 0x0D0211AB, 0x0D0411AB, 0x0D0511AB, 0x0D0611AB}, 8, 0, 2},
    {{0x0D1011AB, 0x0D1111AB, 0x0D1211AB, 0x0D1411AB, 0x0D1511AB, 0x0D1611AB}, 228, 914, 228},
};

syserr_t drvMain(void)
{
    memset(PSSG_PP_Info, 0, sizeof(PSSG_PP_Info));
    PSSG_PP_Info[0] = gtDevInfo;
    return gtInitSystem();
}

static syserr_t txq_limits(void)
{
    syserr_t err;
    const struct txq_family *f = NULL;
    int i, j;
    u8 tc;

    for (i = 0; i < 2 && !f; i++)
        for (j = 0; j < 6; j++)
            if (PSSG_PP_Info[0].deviceId == txq_families[i].ids[j])
                f = &txq_families[i];
    if (!f)
        return SYSERR_EOBCSW_FAILURE;
    err = sw_hw_status(gtTxPortMaxDescNumber(0, f->desc));
    if (err)
        return err;
    err = sw_hw_status(gtTxPortSetBufNumber(0, f->bufs));
    if (err)
        return err;
    for (tc = 0; tc < 4; tc++) {
        err = sw_hw_status(gtTxPort4TcMaxDescNumber(0, tc, f->tc_desc));
        if (err)
            return err;
        err = sw_hw_status(gtTxPort4TcSetBufNumber(0, tc, f->bufs));
        if (err)
            return err;
    }
    return 0;
}

static syserr_t chip_wide(void)
{
    syserr_t err;
    u8 n = PSSG_PP_Info[0].numOfPorts, p, g;
    syserr_t rc;

    err = sw_hw_status(hwPpSetRegField(0, CHIP_REG_28, 26, 1, 0));
    if (err)
        return err;
    for (g = 0; g < 4; g++) {
        if (g == 3 && n == 16)
            break;
        err = sw_hw_status(hwPpSetRegField(0, MIB_CTRL_REG(g), 4, 3, 3));
        if (err)
            return err;
    }
    err = sw_hw_status(hwPpSetRegField(0, L2_INGRESS_CTRL, 20, 1, 1));
    if (err)
        return err;
    hwPpWriteRegister(0, BM_GLOBAL_LIMITS, n == 16 ? 0x7FCFF3FC : 0x7FC69172);
    hwPpWriteRegister(0, BM_PROFILE0, 0x0780780F);
    hwPpWriteRegister(0, BM_PROFILE1, 0x10E398DC);
    rc = txq_limits();
    if (rc)
        return rc;
    for (p = 0; p < n; p++) {
        err = sw_hw_status(hwPpSetRegField(0, BM_PROFILE_ASSOC, p, 1, 0));
        if (err)
            return err;
        err = sw_hw_status(hwPpSetRegField(0, TX_CFG_REG(p), 9, 1, 0));
        if (err)
            return err;
        err = sw_hw_status(hwPpSetRegField(0, TX_CFG_REG(p), 8, 1, 0));
        if (err)
            return err;
        gcosSetPortUp2TcTableIdx(p, 0);
        err = sw_hw_status(hwPpSetRegField(0, sw_port_ctrl_addr(p), 30, 1, 1));
        if (err)
            return err;
        err = sw_hw_status(hwPpSetRegField(0, sw_port_ctrl_addr(p), 15, 1, 1));
        if (err)
            return err;
    }
    gtSetBufAutoAgeEnable(false);
    return 0;
}

static bool port_enabled_at_start(u8 p)
{
    return p == 0 || p == 1 || (p >= 6 && p <= 13) || p == 15 || (p >= 16 && p <= 23);
}

static void port_defaults(u8 p)
{
    gprtSetPortOutAmp(p, 7);
    gprtPortInbandAutoNegEnable(p, false);
    gprtSetPortDuplexMode(p, GT_FULL_DUPLEX);
    gprtPortDuplexAutoNegEnable(p, false);
    gprtSetPortSpeed(p, GT_SPEED_1000);
    gprtPortSpeedAutoNegEnable(p, false);
    gprtPortFlowControlEnable(p, p != 0);
    gprtPortFlowCntrlAutoNegEnable(p, false, false);
    gprtPortType(p, GT_PORT_TYPE_SERDES);
    gprtPortFCPeriodic(p, false);
    gprtPortForceLinkDownEnable(p, true);
    gprtPortForceLinkDownEnable(p, false);
    gprtPortForceLinkPassEnable(p, false);
    gprtPortEnable(p, port_enabled_at_start(p));
}

static syserr_t pvids(void)
{
    syserr_t err;
    u8 p;

    err = sw_hw_status(gvlnSetPvid(0, 1));
    if (err)
        return err;
    err = sw_hw_status(gvlnSetPvid(1, 2));
    if (err)
        return err;
    err = sw_hw_status(gvlnSetPvid(15, 2));
    if (err)
        return err;
    for (p = 6; p <= 23; p++) {
        if (p == 14 || p == 15)
            continue;
        err = sw_hw_status(gvlnSetPvid(p, 3));
        if (err)
            return err;
    }
    return 0;
}

static syserr_t vlans(void)
{
    syserr_t err;
    GT_LPORT v1[18], v4[17], cpu[1] = {0};
    u8 tagged[18];
    int n = 0, m = 0, p;

    memset(tagged, 0, sizeof(tagged));
    v1[n++] = 15;
    v1[n++] = 1;
    v4[m++] = 0;
    for (p = 16; p <= 23; p++) {
        v1[n++] = p;
        v4[m++] = p;
    }
    for (p = 6; p <= 13; p++) {
        v1[n++] = p;
        v4[m++] = p;
    }
    err = sw_hw_status(gvlnSetVlanPorts(1, v1, n, tagged, false));
    if (err)
        return err;
    err = sw_hw_status(gvlnSetVlanPorts(2, cpu, 1, tagged, false));
    if (err)
        return err;
    err = sw_hw_status(gvlnSetVlanPorts(3, cpu, 1, tagged, false));
    if (err)
        return err;
    err = sw_hw_status(gvlnSetVlanPorts(4, v4, m, tagged, false));
    if (err)
        return err;
    return 0;
}

static syserr_t add_entry(u32 slot, u8 suffix, u8 port, u16 vlan)
{
    GT_MAC_ENTRY e;

    memset(&e, 0, sizeof(e));
    e.macAddr.arEther[4] = (u8)slot;
    e.macAddr.arEther[5] = suffix;
    e.port = port;
    e.vlanId = vlan;
    e.daCommand = GT_MAC_TABLE_FRWRD;
    e.saCommand = GT_MAC_TABLE_FRWRD;
    return sw_hw_status(gfdbAddMacEntry(&e, true));
}

static syserr_t static_entries(void)
{
    static const u16 sup_vlans[2] = {1, 2}, lc_vlans[2] = {1, 3};
    u32 s = this_sup_slot, o = other_sup_slot, o2 = other_sup_slot == 16 ? 10 : other_sup_slot;
    syserr_t err;
    int v, p;

    for (v = 1; v <= 3; v++) {
        err = add_entry(s, 0x01, 0, v);
        if (err)
            return err;
    }
    for (v = 0; v < 2; v++) {
        err = add_entry(o, 0x01, 15, sup_vlans[v]);
        if (err)
            return err;
        err = add_entry(o2, 0x00, 15, sup_vlans[v]);
        if (err)
            return err;
    }
    for (v = 0; v < 2; v++) {
        err = add_entry(s, 0x03, 1, sup_vlans[v]);
        if (err)
            return err;
    }
    for (v = 0; v < 2; v++) {
        for (p = 6; p <= 23; p++) {
            if (p == 14 || p == 15)
                continue;
            err = add_entry(port2slot[p], 0x02, p, lc_vlans[v]);
            if (err)
                return err;
            err = add_entry(port2slot[p], 0x00, p, lc_vlans[v]);
            if (err)
                return err;
        }
    }
    return 0;
}

syserr_t gtInitSystem(void)
{
    syserr_t err;
    u8 type, addr, dev = 0xFF;
    bool found = false;
    u32 v, i;
    syserr_t rc;
    u8 p;

    sys_card_ctrl_set(CCTRL_SS_IO_CS_MISC_EOBC_SWITCH_RST);
    for (i = 0; i < 100; i++)
        mdelay(1);
    sys_card_ctrl_clear(CCTRL_SS_IO_CS_MISC_EOBC_SWITCH_RST);

    PSS_CSCD_BMP = 0;
    driverHwCntlInit();
    hwPpReadRegister(0, CHIP_GLOBAL_CTRL, &v);

    gtSysGetFirstAvailablePp(&dev, &found);
    if (!found)
        dev = 0xFF;
    dev_num = dev;
    if (gtSysGetPpDeviceAddr(dev, &type, &addr))
        return SYSERR_EOBCSW_FAILURE;

    for (i = 0; i < INIT_WAIT_READS; i++) {
        v = 0;
        if (!hwPpGetRegField(dev, CHIP_GLOBAL_CTRL, CHIP_GLOBAL_INIT_DONE, 2, &v) && v == 3)
            break;
    }
    if (i == INIT_WAIT_READS)
        return SYSERR_EOBCSW_FAILURE;

    gvlnSetVidRange(4094);
    gfdbSetMacVlMode(GT_IVL);
    gtFcHolSysModeSet(GT_HOL_E);

    if (gtSysPpIsValid(0)) {
        rc = chip_wide();
        if (rc)
            return rc;
    }

    gtBridgeLibInit(false, GT_AUTOMATIC);
    gtTrunkLibInit();
    gmirrLibInit();

    for (p = 0; p < PSSG_PP_Info[0].numOfPorts; p++)
        port_defaults(p);

    rc = pvids();
    if (rc)
        return rc;
    rc = vlans();
    if (rc)
        return rc;
    err = sw_hw_status(hwPpSetRegField((u8)dev_num, CHIP_GLOBAL_CTRL, CHIP_GLOBAL_BIT3, 1, 0));
    if (err)
        return err;
    if (!port2slot)
        return SYSERR_EOBCSW_HW_ERROR;
    rc = static_entries();
    if (rc)
        return rc;
    err = sw_hw_status(hwPpSetRegField(0, FDB_ACT_CTRL, 2, 1, 1));
    if (err)
        return err;
    err = sw_hw_status(hwPpWriteRegister(0, CHIP_REG_80, 0x20));
    if (err)
        return err;
    err = sw_hw_status(hwPpWriteRegister(0, CHIP_REG_88, 0x20));
    if (err)
        return err;
    return 0;
}
