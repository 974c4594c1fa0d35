/* Port mirroring: receive and transmit analyzers, mirrored ports and the
 * analyzers' tag mode across the VLAN table, with a software shadow. */
#include "sw_cfg.h"

#define PC_RX_MIRROR 24                       /* port control register */
#define TX_CFG_REG(p) (0x01800000u + (u32)(p) * 0x1000)
#define TX_CFG_MIRROR 10
#define TX_MIRR_GLOBAL_REG 0x0180000C         /* bits p + 8, bit 5 */
#define RX_ANALYZER_REG 0x06000060
#define RX_ANALYZER_MASK 0x6F8F8u
#define TX_ANALYZER_REG 0x01800008
#define TX_ANALYZER_MASK 0xCF9Fu
#define MIRR_MAX_TX_PORTS 4

MIRROR_SHADOW_ENTRY mirrorShadowEntry;

static void set_tx_num(u8 n)
{
    mirrorShadowEntry.flags = (u8)((mirrorShadowEntry.flags & 0x1f) | (n << 5));
}

syserr_t gmirrLibInit(void)
{
    u8 p;

    for (p = 0; p < PSSG_PP_Info[0].numOfPorts; p++) {
        hwPpSetRegField(0, sw_port_ctrl_addr(p), PC_RX_MIRROR, 1, 0);
        hwPpSetRegField(0, TX_CFG_REG(p), TX_CFG_MIRROR, 1, 0);
        hwPpSetRegField(0, TX_MIRR_GLOBAL_REG, (u8)(p + 8), 1, 0);
    }
    hwPpSetRegField(0, TX_MIRR_GLOBAL_REG, 5, 1, 0);
    memset(&mirrorShadowEntry, 0, sizeof(mirrorShadowEntry));
    return 0;
}

static int analyzer_ok(GT_LPORT port, u8 tc)
{
    u8 p = GT_LPORT_PORT(port);

    if (port < 0 || tc > 3)
        return 0;
    if (p == GT_CPU_PORT)
        return 1;
    return gtSysPpIsValid(GT_LPORT_DEV(port)) && p < PSSG_PP_Info[0].numOfPorts;
}

syserr_t gmirrSetRxAnalyzerPort(GT_LPORT port, u8 analyzerTc)
{
    u8 p = GT_LPORT_PORT(port), dev = p == GT_CPU_PORT ? 0 : GT_LPORT_DEV(port);
    syserr_t rc;

    if (!analyzer_ok(port, analyzerTc))
        return SYSERR_EOBCSW_BAD_PARAM;
    if (mirrorShadowEntry.flags & MIRR_RX_ANALYZER_VALID)
        gmirrSetRxAnalyzerPortTagMode(false);
    rc = hwPpWriteRegBitMask(0, RX_ANALYZER_REG, RX_ANALYZER_MASK,
                             (u32)p << 11 | (u32)analyzerTc << 17 | (u32)dev << 3);
    if (rc)
        return rc;
    mirrorShadowEntry.rxTxAnayzerPort[0] = port;
    mirrorShadowEntry.flags |= MIRR_RX_ANALYZER_VALID;
    return 0;
}

syserr_t gmirrSetTxAnalyzerPort(GT_LPORT port, u8 analyzerTc)
{
    u8 p = GT_LPORT_PORT(port), dev = p == GT_CPU_PORT ? 0 : GT_LPORT_DEV(port);
    syserr_t rc;

    if (!analyzer_ok(port, analyzerTc))
        return SYSERR_EOBCSW_BAD_PARAM;
    rc = hwPpWriteRegBitMask(0, TX_ANALYZER_REG, TX_ANALYZER_MASK,
                             (u32)p << 7 | (dev & 0x1f) | (u32)analyzerTc << 14);
    if (rc)
        return rc;
    mirrorShadowEntry.rxTxAnayzerPort[1] = port;
    mirrorShadowEntry.flags |= MIRR_TX_ANALYZER_VALID;
    return 0;
}

static int ports_ok(GT_LPORT *ports, u32 n, u32 max)
{
    u32 i;

    if (n < 1 || n > max)
        return 0;
    for (i = 0; i < n; i++)
        if (ports[i] < 0 || GT_LPORT_DEV(ports[i]) != 0 || GT_LPORT_PORT(ports[i]) >= PSSG_PP_Info[0].numOfPorts)
            return 0;
    return 1;
}

static syserr_t rx_ports(GT_LPORT *ports, u32 n, u32 val)
{
    syserr_t res = 0;
    u32 i;

    if (!ports_ok(ports, n, 25))
        return SYSERR_EOBCSW_BAD_PARAM;
    for (i = 0; i < n; i++)
        res |= hwPpSetRegField(0, sw_port_ctrl_addr(GT_LPORT_PORT(ports[i])), PC_RX_MIRROR, 1, val);
    return res;
}

syserr_t gmirrSetRxPort(GT_LPORT *ports, u32 n)
{
    return rx_ports(ports, n, 1);
}

syserr_t gmirrDelRxPort(GT_LPORT *ports, u32 n)
{
    return rx_ports(ports, n, 0);
}

static int tx_index(GT_LPORT port)
{
    int i;

    for (i = 0; i < MIRR_TX_PORTS_NUM(mirrorShadowEntry.flags); i++)
        if (mirrorShadowEntry.txMirrPorts[i] == port)
            return i;
    return -1;
}

/* Every port is checked before any is applied. */
syserr_t gmirrSetTxPort(GT_LPORT *ports, u32 n)
{
    u32 i, j, fresh = 0;
    u8 num = MIRR_TX_PORTS_NUM(mirrorShadowEntry.flags);

    if (!ports_ok(ports, n, MIRR_MAX_TX_PORTS))
        return SYSERR_EOBCSW_BAD_PARAM;
    for (i = 0; i < n; i++) {
        int dup = 0;

        for (j = 0; j < i; j++)
            dup |= ports[j] == ports[i];
        if (!dup && tx_index(ports[i]) < 0)
            fresh++;
    }
    if (!fresh)
        return 0;
    if (num + fresh > MIRR_MAX_TX_PORTS)
        return SYSERR_EOBCSW_FULL;
    for (i = 0; i < n; i++) {
        if (tx_index(ports[i]) >= 0)
            continue;
        if (hwPpSetRegField(0, TX_CFG_REG(GT_LPORT_PORT(ports[i])), TX_CFG_MIRROR, 1, 1))
            return SYSERR_EOBCSW_HW_ERROR;
        num = MIRR_TX_PORTS_NUM(mirrorShadowEntry.flags);
        mirrorShadowEntry.txMirrPorts[num] = ports[i];
        set_tx_num(num + 1);
        mirrorShadowEntry.flags |= MIRR_TX_PORT_VALID;
    }
    return 0;
}

syserr_t gmirrDelTxPort(GT_LPORT *ports, u32 n)
{
    u32 i;

    if (n < 1 || n > MIRR_MAX_TX_PORTS)
        return SYSERR_EOBCSW_BAD_PARAM;
    for (i = 0; i < n; i++)
        if (tx_index(ports[i]) < 0)
            return SYSERR_EOBCSW_NO_SUCH;
    for (i = 0; i < n; i++) {
        int at = tx_index(ports[i]);
        u8 num = MIRR_TX_PORTS_NUM(mirrorShadowEntry.flags);

        if (at < 0)
            continue;
        if (hwPpSetRegField(0, TX_CFG_REG(GT_LPORT_PORT(ports[i])), TX_CFG_MIRROR, 1, 0))
            return SYSERR_EOBCSW_HW_ERROR;
        mirrorShadowEntry.txMirrPorts[at] = mirrorShadowEntry.txMirrPorts[num - 1];
        mirrorShadowEntry.txMirrPorts[num - 1] = 0;
        set_tx_num(num - 1);
        if (num == 1)
            mirrorShadowEntry.flags &= ~MIRR_TX_PORT_VALID;
    }
    return 0;
}

syserr_t gtSalsaVlanMirrSetAnalyzerPortTagModeSingleVlan(u8 dev, u8 port, bool tagged, u32 entry)
{
    u32 word, bit, w0, v;

    sw_vlan_port_field(port, &word, &bit);
    if (hwPpReadRegister(dev, SW_VLAN_ENTRY_ADDR(entry), &w0))
        return SYSERR_EOBCSW_HW_ERROR;
    v = w0;
    if (word && hwPpReadRegister(dev, SW_VLAN_ENTRY_ADDR(entry) + 4 * word, &v))
        return SYSERR_EOBCSW_HW_ERROR;
    if ((w0 & 1) && ((v >> bit) & 1))
        return 0;
    v = (v & ~(2u << bit)) | ((u32)tagged << (bit + 1));
    return hwPpWriteRegister(dev, SW_VLAN_ENTRY_ADDR(entry) + 4 * word, v);
}

syserr_t gtMirrSetAnalyzerPortTagMode(u8 dev, u8 port, bool isRxPort, bool tagged)
{
    syserr_t res = 0;
    u32 e;
    int r = isRxPort ? 0 : 1;

    for (e = 0; e < SW_VLAN_ENTRIES; e++)
        res |= gtSalsaVlanMirrSetAnalyzerPortTagModeSingleVlan(dev, port, tagged, e);
    analyzerPortTagInfo[r].analyzerDevNum = dev;
    analyzerPortTagInfo[r].analyzerPortNum = port;
    analyzerPortTagInfo[r].isTagged = tagged;
    return res;
}

static syserr_t tag_mode(int rx, bool tagged)
{
    u8 valid = rx ? MIRR_RX_ANALYZER_VALID : MIRR_TX_ANALYZER_VALID;
    GT_LPORT a = mirrorShadowEntry.rxTxAnayzerPort[rx ? 0 : 1];

    if (!(mirrorShadowEntry.flags & valid) || GT_LPORT_PORT(a) == GT_CPU_PORT)
        return SYSERR_EOBCSW_FAILURE;
    return gtMirrSetAnalyzerPortTagMode(GT_LPORT_DEV(a), GT_LPORT_PORT(a), rx, tagged);
}

syserr_t gmirrSetRxAnalyzerPortTagMode(bool tagged)
{
    return tag_mode(1, tagged);
}

/* The transmit analyzer's mode goes to its own record. */
syserr_t gmirrSetTxAnalyzerPortTagMode(bool tagged)
{
    return tag_mode(0, tagged);
}
