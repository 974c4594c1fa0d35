/* VLAN table, VID translation, port VLAN ids and the bridge-wide
 * settings. */
#include "sw_cfg.h"

/* VID translation word: even VID bits 0-7 entry, 8 valid; odd VID bits
 * 9-16 entry, 17 valid. */
#define VT_SHIFT(vid) (((vid) & 1) ? 9 : 0)
#define VT_VALID 8
/* VLAN entry word 0 */
#define VLAN_W0_VALID 0x1
#define VLAN_W0_NEW 0x3
#define VLAN_W0_CPU 0x10
/* Port VLAN id: two ports per register */
#define PVID_REG(p) (0x02000004u + ((u32)(p) & ~1u) * 0x1000)
#define PVID_SHIFT(p) (((p) & 1) ? 16 : 0)
/* Port control */
#define PC_INGRESS_FILTER 9
#define PC_BC_RATE_LIMIT 11
#define VID_RANGE_REG 0x020400A8
#define BC_RATE_REG 0x02040140
#define BC_WINDOW_REG 0x02040144
#define MC_RATE_REG 0x02040000
#define MC_RATE_BIT 29
#define PRIV_EDGE_REG(p) (0x02000010u + (u32)(p) * 0x1000)

GT_ANALYZER_PORT_TAG_INFO analyzerPortTagInfo[2];

syserr_t gvlnInit(void)
{
    memset(analyzerPortTagInfo, 0, sizeof(analyzerPortTagInfo));
    return 0;
}

void sw_vlan_port_field(u8 port, u32 *word, u32 *bit)
{
    if (port < 4) {
        *word = 0;
        *bit = 24 + 2u * port;
    } else if (port < 20) {
        *word = 1;
        *bit = 2u * port - 8;
    } else {
        *word = 2;
        *bit = 2u * port - 40;
    }
}

syserr_t mapVid2VlanIndex(u16 vid, GT_VLAN_INDEX_TYPE *entry, bool *found)
{
    bool any = false;
    u8 dev;
    u32 v;

    if (vid < 1 || vid > 4094)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (gtSysGetFirstAvailablePp(&dev, &any))
        return SYSERR_EOBCSW_FAILURE;
    if (!any)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (hwPpGetRegField(dev, SW_VID_TRANS_ADDR(vid), VT_SHIFT(vid), 9, &v))
        return SYSERR_EOBCSW_FAILURE;
    *found = (v >> VT_VALID) & 1;
    *entry = v & 0xff;
    return 0;
}

syserr_t associateVid2VlanIndex(u16 vid, GT_VLAN_INDEX_TYPE entry, bool valid)
{
    u32 v = valid ? (1u << VT_VALID) | (entry & 0xff) : 0;

    if (vid > 4095)
        return SYSERR_EOBCSW_BAD_PARAM;
    if (hwPpSetRegField(0, SW_VID_TRANS_ADDR(vid), VT_SHIFT(vid), 9, v))
        return SYSERR_EOBCSW_FAILURE;
    return 0;
}

syserr_t gvlnSetVidRange(u16 range)
{
    return hwPpSetRegField(0, VID_RANGE_REG, 16, 12, range);
}

/* A failing member write is returned as it came. */
syserr_t gvlnSetPvid(GT_LPORT port, u16 pvid)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc;

    if (pvid > 4095)
        return SYSERR_EOBCSW_BAD_PARAM;
    rc = gtGetPortList(port, list, &n);
    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);

        if (GT_LPORT_IS_TRUNK(list[i]) || p >= PSSG_PP_Info[0].numOfPorts)
            continue;
        rc = hwPpSetRegField(0, PVID_REG(p), PVID_SHIFT(p), 12, pvid);
        if (rc)
            return rc;
    }
    return 0;
}

syserr_t gvlnSetPortAccFrameType(GT_LPORT port, GT_PORT_ACCEPT_FRAME_TYPE type)
{
    if (type == GT_PORT_ACCEPT_FRAME_TAGGED)
        return gvlnSetPvid(port, 0);
    return 0;
}

static syserr_t port_ctrl_members(GT_LPORT port, u8 bit, u32 val)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc = gtGetPortList(port, list, &n);

    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);

        if (GT_LPORT_IS_TRUNK(list[i]) || p >= PSSG_PP_Info[0].numOfPorts)
            continue;
        if (hwPpSetRegField(0, sw_port_ctrl_addr(p), bit, 1, val))
            return SYSERR_EOBCSW_HW_ERROR;
    }
    return 0;
}

syserr_t gvlnSetPortIngressFiltering(GT_LPORT port, bool enable)
{
    return port_ctrl_members(port, PC_INGRESS_FILTER, enable);
}

static syserr_t vid_entry(u16 vid, u32 *entry)
{
    GT_VLAN_INDEX_TYPE e = 0;
    bool found = false;
    syserr_t rc = mapVid2VlanIndex(vid, &e, &found);

    if (rc)
        return rc;
    if (!found)
        return SYSERR_EOBCSW_NO_SUCH;
    *entry = e;
    return 0;
}

syserr_t gvlnAddVlanPort(u16 vid, GT_LPORT port, u8 isTagged)
{
    u32 entry, word, bit;
    syserr_t rc = vid_entry(vid, &entry);

    if (rc)
        return rc;
    if (port < 0 || GT_LPORT_PORT(port) >= PSSG_PP_Info[0].numOfPorts)
        return SYSERR_EOBCSW_BAD_PARAM;
    sw_vlan_port_field(GT_LPORT_PORT(port), &word, &bit);
    return hwPpSetRegField(0, SW_VLAN_ENTRY_ADDR(entry) + 4 * word, (u8)bit, 2, isTagged ? 3 : 1);
}

static bool tagged_analyzer(u8 port)
{
    int r;

    for (r = 0; r < 2; r++)
        if (analyzerPortTagInfo[r].isTagged && analyzerPortTagInfo[r].analyzerDevNum == 0 &&
            analyzerPortTagInfo[r].analyzerPortNum == port)
            return true;
    return false;
}

syserr_t gvlnDelVlanPort(u16 vid, GT_LPORT port)
{
    u32 entry, word, bit;
    syserr_t rc = vid_entry(vid, &entry);

    if (rc)
        return rc;
    if (port < 0 || GT_LPORT_PORT(port) >= PSSG_PP_Info[0].numOfPorts)
        return SYSERR_EOBCSW_BAD_PARAM;
    sw_vlan_port_field(GT_LPORT_PORT(port), &word, &bit);
    return hwPpSetRegField(0, SW_VLAN_ENTRY_ADDR(entry) + 4 * word, (u8)bit, 2,
                           tagged_analyzer(GT_LPORT_PORT(port)) ? 2 : 0);
}

syserr_t gvlnSetVlanPorts(u16 vid, GT_LPORT *memPorts, u32 memPortsLen, u8 *isTagged, bool isCpuMember)
{
    GT_VLAN_INDEX_TYPE e = 0;
    bool found = false;
    u32 w[3], i;
    syserr_t rc = mapVid2VlanIndex(vid, &e, &found);
    int r;

    if (rc)
        return rc;
    if (!found) {
        for (i = 0; i < SW_VLAN_ENTRIES; i++) {
            u32 w0;

            if (hwPpReadRegister(0, SW_VLAN_ENTRY_ADDR(i), &w0))
                return SYSERR_EOBCSW_FAILURE;
            if (!(w0 & VLAN_W0_VALID))
                break;
        }
        if (i == SW_VLAN_ENTRIES)
            return SYSERR_EOBCSW_NO_RESOURCE;
        e = (GT_VLAN_INDEX_TYPE)i;
        rc = associateVid2VlanIndex(vid, e, true);
        if (rc)
            return rc;
    }
    if (gtSysPpIsValid(0)) {
        w[0] = VLAN_W0_NEW | (isCpuMember ? VLAN_W0_CPU : 0);
        w[1] = w[2] = 0;
        /* a tagged analyzer carries its tagged bit, as on every other path */
        for (r = 0; r < 2; r++) {
            u32 word, bit;

            if (!analyzerPortTagInfo[r].isTagged || analyzerPortTagInfo[r].analyzerDevNum != 0)
                continue;
            sw_vlan_port_field(analyzerPortTagInfo[r].analyzerPortNum, &word, &bit);
            w[word] |= 2u << bit;
        }
        for (i = 0; i < 3; i++) {
            rc = hwPpWriteRegister(0, SW_VLAN_ENTRY_ADDR(e) + 4 * i, w[i]);
            if (rc)
                return rc;
        }
    }
    for (i = 0; i < memPortsLen; i++) {
        rc = gvlnAddVlanPort(vid, memPorts[i], isTagged ? isTagged[i] : 0);
        if (rc)
            return rc;
    }
    return 0;
}

syserr_t gvlnGetVlanPorts(u16 vid, GT_LPORT *memPorts, u32 *memPortsLen, u8 *isTagged, bool *isCpuMember)
{
    u32 entry, w[3], n = 0, i;
    u8 p;
    syserr_t rc = vid_entry(vid, &entry);

    if (rc)
        return rc;
    for (i = 0; i < 3; i++)
        if (hwPpReadRegister(0, SW_VLAN_ENTRY_ADDR(entry) + 4 * i, &w[i]))
            return SYSERR_EOBCSW_FAILURE;
    for (p = 0; p < PSSG_PP_Info[0].numOfPorts; p++) {
        u32 word, bit, f;

        sw_vlan_port_field(p, &word, &bit);
        f = (w[word] >> bit) & 3;
        if (!(f & 1))
            continue;
        if (n >= *memPortsLen)
            return SYSERR_EOBCSW_BAD_SIZE;
        memPorts[n] = p;
        isTagged[n] = (f >> 1) & 1;
        n++;
    }
    *memPortsLen = n;
    *isCpuMember = (w[0] & VLAN_W0_CPU) != 0;
    return 0;
}

syserr_t gvlnDelVlan(u16 vid)
{
    u32 entry, i;
    syserr_t rc = vid_entry(vid, &entry);
    int r;

    if (rc)
        return rc;
    for (i = 0; i < 3; i++)
        if (hwPpWriteRegister(0, SW_VLAN_ENTRY_ADDR(entry) + 4 * i, 0))
            return SYSERR_EOBCSW_FAILURE;
    for (r = 0; r < 2; r++)
        if (analyzerPortTagInfo[r].isTagged && analyzerPortTagInfo[r].analyzerDevNum == 0 &&
            gtSalsaVlanMirrSetAnalyzerPortTagModeSingleVlan(0, analyzerPortTagInfo[r].analyzerPortNum, true, entry))
            return 1;
    return associateVid2VlanIndex(vid, 0, false);
}

syserr_t gvlnSetPortVlanPorts(void)
{
    return SYSERR_EOBCSW_NOT_SUPPORTED;
}

syserr_t gvlnGetPortVlanPorts(void)
{
    return SYSERR_EOBCSW_NOT_SUPPORTED;
}

syserr_t gbrgPrivateVlanEdge(u8 srcPort, u8 dstPort, bool enable)
{
    syserr_t rc = hwPpSetRegField(0, PRIV_EDGE_REG(srcPort), 2, 5, dstPort);

    return rc ? rc : hwPpSetRegField(0, PRIV_EDGE_REG(srcPort), 0, 1, enable);
}

syserr_t gbrgBcRateLimitEnable(GT_LPORT port, GT_RATE_MODE mode, u32 rateValue, u32 window)
{
    GT_LPORT list[SW_TRUNK_MEMBERS];
    u8 n = 0, i;
    syserr_t rc;

    if (rateValue > 0xFFFF)
        return SYSERR_EOBCSW_OUT_OF_RANGE;
    if (mode == BYTE_BASED)
        return SYSERR_EOBCSW_NOT_SUPPORTED;
    if (window / 228 > 0xFFFF)
        return SYSERR_EOBCSW_OUT_OF_RANGE;
    rc = gtGetPortList(port, list, &n);
    if (rc)
        return rc;
    for (i = 0; i < n; i++) {
        u8 p = GT_LPORT_PORT(list[i]);

        if (GT_LPORT_IS_TRUNK(list[i]) || p >= PSSG_PP_Info[0].numOfPorts)
            continue;
        if (hwPpSetRegField(0, BC_RATE_REG, 0, 16, rateValue) ||
            hwPpSetRegField(0, BC_WINDOW_REG, 0, 16, window / 228) ||
            hwPpSetRegField(0, sw_port_ctrl_addr(p), PC_BC_RATE_LIMIT, 1, 1))
            return SYSERR_EOBCSW_HW_ERROR;
    }
    return 0;
}

syserr_t gbrgBcRateLimitDisable(GT_LPORT port)
{
    return port_ctrl_members(port, PC_BC_RATE_LIMIT, 0);
}

syserr_t gbrgMcRateLimitEnable(bool enable)
{
    return hwPpSetRegField(0, MC_RATE_REG, MC_RATE_BIT, 1, enable);
}

syserr_t gstpSetPortState(GT_LPORT port, GT_STP_STATE state)
{
    return SYSERR_EOBCSW_NOT_SUPPORTED;
}

syserr_t gstpGetPortState(GT_LPORT port, GT_STP_STATE *state)
{
    return SYSERR_EOBCSW_NOT_SUPPORTED;
}
