// The chip blocks above the transport: port setters and their failure
// policies, class of service, queues, counters, the forwarding database,
// VLANs, trunks and mirroring, checked as the chip model's registers.
#include "sw_test_util.h"

using namespace cctrl_test;
using namespace sw_test;

namespace {

uint32_t field(uint32_t addr, int off, int len)
{
    return (switch_model_reg(addr) >> off) & ((len == 32) ? ~0u : ((1u << len) - 1));
}

TEST(SwitchLayers, PortSettersWriteTheirFields)
{
    in_child([] {
        layer();
        uint32_t an5 = internalGprtGetRegAddress(5, 2), sd5 = internalGprtGetRegAddress(5, 4);
        EXPECT_EQ(gprtPortEnable(7, true), 0);
        EXPECT_EQ(field(0x04800100, 0, 1), 1u);
        struct { int speed; uint32_t want; } speeds[] = {{2, 1}, {1, 2}, {3, 0}, {0, 0}};
        for (auto s : speeds) {
            EXPECT_EQ(gprtSetPortSpeed(5, s.speed), 0);
            EXPECT_EQ(field(an5, 8, 2), s.want) << s.speed;
        }
        EXPECT_EQ(gprtPortFlowCntrlAutoNegEnable(5, true, true), 0);
        EXPECT_EQ(field(an5, 4, 2), 3u);
        EXPECT_EQ(gprtPortBackPressureEnable(8, true), 0);
        EXPECT_EQ(field(0x04804018, 22, 1), 1u);
        EXPECT_EQ(gprtSetPortOutAmp(5, 7), 0);
        EXPECT_EQ(field(sd5, 6, 3), 7u);
        EXPECT_EQ(gprtSetPortSerdesLoop(5, true), 0);
        EXPECT_EQ(field(sd5, 16, 1), 1u);
        // MRU: refused sizes write nothing; the CPU port has its own register
        switch_model_counts_clear();
        EXPECT_EQ(gprtSetPortMru(5, 3), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        EXPECT_EQ(gprtSetPortMru(5, 7), 0);
        EXPECT_EQ(field(internalGprtGetRegAddress(5, 0), 9, 3), 3u);
        EXPECT_EQ(gprtSetPortMru(25, 8), 0);
        EXPECT_EQ(field(0xA0, 9, 3), 4u);
        // ignore against note
        EXPECT_EQ(gprtPortEnable(24, true), SYSERR_EOBCSW_BAD_PARAM);
        switch_model_stall(1, internalGprtGetRegAddress(9, 0));
        EXPECT_EQ(gprtPortEnable(9, true), 0);
        switch_model_stall(1, internalGprtGetRegAddress(9, 2));
        EXPECT_EQ(gprtSetPortDuplexMode(9, 0), SYSERR_EOBCSW_FAILURE);
        switch_model_stall(0, 0);
        no_violations();
    });
}

extern "C" syserr_t gcosGetPortUp2TcTableIdx(GT_LPORT port, uint8_t *idx);

// The CPU port passes the port check but has no MAC block of its own: the
// group arithmetic would put it at index 7 of group 3 (0x05800700), and
// its group register is that of ports 18 to 23.
TEST(SwitchLayers, CpuPortReachesNoOtherPortsRegisters)
{
    in_child([] {
        layer();
        ASSERT_EQ(gtTrunkLibInit(), 0);
        GT_LPORT with_cpu[2] = {3, 25}, trunk = 0;
        ASSERT_EQ(gtTrunkCreateGroup(with_cpu, 2, &trunk), 0);
        switch_model_reg_set(0x05800700, 1);
        switch_model_counts_clear();
        registers_command("e 19 0");
        EXPECT_EQ(switch_model_reg(0x05800700), 1u);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        struct { const char *name; syserr_t (*set)(GT_LPORT); } setters[] = {
            {"enable", [](GT_LPORT p) { return gprtPortEnable(p, false); }},
            {"speed", [](GT_LPORT p) { return gprtSetPortSpeed(p, 1); }},
            {"duplex", [](GT_LPORT p) { return gprtSetPortDuplexMode(p, 1); }},
            {"fc autoneg", [](GT_LPORT p) { return gprtPortFlowCntrlAutoNegEnable(p, true, true); }},
            {"back pressure", [](GT_LPORT p) { return gprtPortBackPressureEnable(p, true); }},
            {"out amp", [](GT_LPORT p) { return gprtSetPortOutAmp(p, 5); }},
            {"serdes loop", [](GT_LPORT p) { return gprtSetPortSerdesLoop(p, true); }},
        };
        for (auto s : setters)
            for (GT_LPORT p : {25, trunk}) {
                switch_model_counts_clear();
                EXPECT_EQ(s.set(p), SYSERR_EOBCSW_BAD_PARAM) << s.name << " " << p;
                EXPECT_EQ(switch_model_total_writes(), 0u) << s.name << " " << p;
            }
        // the CPU port's own registers still take it
        EXPECT_EQ(gprtSetPortMru(25, 8), 0);
        EXPECT_EQ(field(0xA0, 9, 3), 4u);
        switch_model_reg_set(0x02018000, 1u << 26);
        uint8_t idx = 0;
        EXPECT_EQ(gcosGetPortUp2TcTableIdx(25, &idx), 0);
        EXPECT_EQ(idx, 1);
        // no port 24 (its slot is the CPU port's) nor 64 (the chip-wide
        // layer-2 control)
        switch_model_reg_set(0x02040000, 1u << 26);
        for (GT_LPORT p : {24, 64}) {
            idx = 9;
            EXPECT_EQ(gcosGetPortUp2TcTableIdx(p, &idx), SYSERR_EOBCSW_FAILURE) << p;
            EXPECT_EQ(idx, 9) << p;
        }
        // a logical port with bits above the device is no port 3
        uint8_t ms = 0;
        switch_model_line(3, 1u << 6);
        EXPECT_EQ(gprtGetPortMacStatus(0x10003, &ms), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(ms, 0);
        no_violations();
    });
}

// A trunk's counters are reset in each member's own group, not in the
// group its trunk id would name.
TEST(SwitchLayers, TrunkCounterResetUsesMembersGroups)
{
    in_child([] {
        layer();
        ASSERT_EQ(gtTrunkLibInit(), 0);
        GT_LPORT members[2] = {7, 13}, trunk = 0;
        ASSERT_EQ(gtTrunkCreateGroup(members, 2, &trunk), 0);
        for (uint32_t g : {0u, 1u, 2u})
            switch_model_reg_set(0x04004020 + g * 0x800000, 0x10);
        switch_model_mib_set(7, 4, 11);
        switch_model_mib_set(13, 4, 22);
        switch_model_counts_clear();
        EXPECT_EQ(gcntResetMacCountersOnPort(trunk), 0);
        EXPECT_EQ(switch_model_mib_get(7, 4), 0u);
        EXPECT_EQ(switch_model_mib_get(13, 4), 0u);
        EXPECT_EQ(switch_model_writes(0x04004020), 0u);
        for (uint32_t g : {1u, 2u})
            EXPECT_EQ(field(0x04004020 + g * 0x800000, 4, 1), 1u) << g;
        // a trunk holding the CPU port, which has no counters: nothing done
        GT_LPORT cpu[2] = {2, 25}, t2 = 0;
        ASSERT_EQ(gtTrunkCreateGroup(cpu, 2, &t2), 0);
        switch_model_counts_clear();
        EXPECT_EQ(gcntResetMacCountersOnPort(t2), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        // another device's port 5 is not this chip's
        EXPECT_EQ(gcntResetMacCountersOnPort(0x105), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        no_violations();
    });
}

TEST(SwitchLayers, MacStatusQueries)
{
    in_child([] {
        layer();
        struct { uint32_t st; int speed; } cases[] = {{1u << 2, 2}, {1u << 3, 1}, {0, 0}, {(1u << 2) | (1u << 3), 2}};
        for (auto c : cases) {
            switch_model_line(4, c.st);
            int s = -1;
            EXPECT_EQ(gprtGetPortSpeed(4, &s), 0);
            EXPECT_EQ(s, c.speed) << c.st;
        }
        switch_model_line(4, 1u << 4);
        int d = -1;
        EXPECT_EQ(gprtGetPortDuplexMode(4, &d), 0);
        EXPECT_EQ(d, 0);
        switch_model_line(4, (1u << 6) | (1u << 13));
        uint8_t ms = 0x80;
        EXPECT_EQ(gprtGetPortMacStatus(4, &ms), 0);
        EXPECT_EQ(ms, 0x80 | 0x01 | 0x40);
        no_violations();
    });
}

TEST(SwitchLayers, ClassOfServiceAndQueues)
{
    in_child([] {
        layer();
        switch_model_counts_clear();
        EXPECT_EQ(gcosSetPortDefaultTc(25, 1), 0);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        EXPECT_EQ(gcosSetPortDefaultTc(3, 4), SYSERR_EOBCSW_NOT_SUPPORTED);
        EXPECT_EQ(gcosSetPortDefaultUserPrio(6, 5), 0);
        EXPECT_EQ(field(0x02006000, 8, 1), 1u);
        EXPECT_EQ(field(0x02006000, 12, 1), 0u);
        EXPECT_EQ(field(0x02006000, 19, 1), 1u);
        EXPECT_EQ(gcosSetPortDefaultUserPrio(25, 5), SYSERR_EOBCSW_FAILURE);
        for (int m = 0; m < 4; m++) {
            EXPECT_EQ(gcosSetPortQosTrustMode(6, m, false), 0);
            EXPECT_EQ(field(0x02006000, 30, 1), (uint32_t)(m & 1)) << m;
            EXPECT_EQ(field(0x02006000, 27, 1), (uint32_t)(m >> 1)) << m;
        }
        EXPECT_EQ(gcosSetPortQosTrustMode(6, 1, true), SYSERR_EOBCSW_NOT_SUPPORTED);
        EXPECT_EQ(gcosSetUserPrio2Tc(1, 3, 2), 0);
        EXPECT_EQ(field(0x02040008, 6, 2), 2u);
        EXPECT_EQ(gcosSetUserPrio2Tc(2, 3, 2), SYSERR_EOBCSW_NOT_SUPPORTED);
        // eight priorities: one more would write past the table, or wrap
        // onto another priority's class
        uint32_t before = switch_model_reg(0x02040008);
        uint8_t tc = 9;
        for (uint8_t up : {8, 20, 130}) {
            EXPECT_EQ(gcosSetUserPrio2Tc(1, up, 3), SYSERR_EOBCSW_BAD_PARAM) << (int)up;
            EXPECT_EQ(gcosGetUserPrio2Tc(1, up, &tc), SYSERR_EOBCSW_BAD_PARAM) << (int)up;
        }
        EXPECT_EQ(switch_model_reg(0x02040008), before);
        EXPECT_EQ(tc, 9);
        switch_model_reg_set(0x02040000, 1u << 22);
        EXPECT_EQ(gcosSetMacEntryTcOverrideEnable(true), 0);
        EXPECT_EQ(field(0x02040000, 22, 1), 0u);
        EXPECT_EQ(gtPortXonLimitSet(25, 5), 0);
        EXPECT_EQ(field(0x03000020, 0, 10), 5u);
        EXPECT_EQ(gtPortXonLimitSet(3, 6), 0);
        EXPECT_EQ(field(0x03000024, 0, 10), 6u);
        EXPECT_EQ(gtCpuRxBufLimitSet(3, 1), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(gtTxPortQSetWrrProfile(3, 4, 1), SYSERR_EOBCSW_BAD_VALUE);
        EXPECT_EQ(gtTxPortQSetArbGroup(3, 4, 0), SYSERR_EOBCSW_NOT_SUPPORTED);
        EXPECT_EQ(gtTxPortQSetArbGroup(3, 2, 1), 0);
        EXPECT_EQ(field(0x01810504, 2, 1), 1u);
        EXPECT_EQ(gtTxPortQSetArbGroup(3, 2, 2), 0);
        EXPECT_EQ(field(0x01810504, 2, 1), 0u);
        PSSG_PP_Info[0].deviceId = 0x0D0411AB;
        EXPECT_EQ(gtTxPortSetBufNumber(3, 5), SYSERR_EOBCSW_NOT_SUPPORTED);
        EXPECT_EQ(gtTxPortMaxDescNumber(3, 5), 0);
        PSSG_PP_Info[0].deviceId = 0x0D1411AB;
        // the flow-control mode table, and the query telling all three apart
        EXPECT_EQ(gtFcHolSysModeSet(0), 0);
        EXPECT_EQ(field(0x01800004, 10, 1), 1u);
        EXPECT_EQ(field(0x01800004, 11, 5), 8u);
        EXPECT_EQ(field(0x01850000, 25, 1), 0u);
        EXPECT_EQ(field(0x01850000, 1, 4), 8u);
        EXPECT_EQ(field(0x01810C80, 0, 8), 8u);
        EXPECT_EQ(field(0x03000024, 20, 10), 54u);
        EXPECT_EQ(field(0x03000024, 0, 10), 14u);
        EXPECT_EQ(field(0x03000024, 10, 10), 29u);
        for (uint32_t r : {0x01810C00u, 0x01810C10u, 0x01810C20u, 0x01810C30u})
            EXPECT_EQ(field(r, 0, 8), 2u);
        for (int m = 0; m < 3; m++) {
            int got = -1;
            EXPECT_EQ(gtFcHolSysModeSet(m), 0);
            EXPECT_EQ(gtFcHolSysModeGet(&got), 0);
            EXPECT_EQ(got, m);
        }
        no_violations();
    });
}

TEST(SwitchLayers, CountersSumTrunkMembersAndResetThroughGroupBit)
{
    in_child([] {
        layer();
        ASSERT_EQ(gtTrunkLibInit(), 0);
        GT_LPORT members[2] = {7, 8}, trunk = 0;
        ASSERT_EQ(gtTrunkCreateGroup(members, 2, &trunk), 0);
        // group 1 keeps counters on read
        switch_model_reg_set(0x04804020, 0x10);
        for (unsigned p : {7u, 8u}) {
            switch_model_mib_set(p, 0, 0xFFFFFFFF);
            switch_model_mib_set(p, 1, 0);
        }
        GT_U64 v{};
        EXPECT_EQ(gcntGetMacCounters(trunk, 0, &v), 0);
        EXPECT_EQ(v.l[0], 0xFFFFFFFEu);
        EXPECT_EQ(v.l[1], 1u);
        switch_model_counts_clear();
        EXPECT_EQ(gcntGetMacCounters(7, 31, &v), 0);
        EXPECT_EQ(v.l[0], 0u);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        EXPECT_EQ(gcntGetMacCounters(7, 33, &v), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(gcntGetMacCounters(25, 3, &v), SYSERR_EOBCSW_BAD_PARAM);
        // reset: the reads happen with bit 4 clear, so they clear
        switch_model_mib_set(7, 4, 99);
        EXPECT_EQ(gcntResetMacCountersOnPort(7), 0);
        EXPECT_EQ(switch_model_mib_get(7, 4), 0u);
        EXPECT_EQ(switch_model_mib_get(7, 0), 0u);
        EXPECT_EQ(field(0x04804020, 4, 1), 1u);
        switch_model_stall(1, internalGcntGetCounterAddress(8, 3));
        EXPECT_EQ(gcntGetMacCounters(8, 3, &v), SYSERR_EOBCSW_HW_ERROR);
        switch_model_stall(0, 0);
        no_violations();
    });
}

TEST(SwitchLayers, ForwardingEntriesAndFlush)
{
    in_child([] {
        layer();
        GT_MAC_ENTRY e{};
        e.mac[4] = 0x09;
        e.mac[5] = 0x01;
        e.port = 0;
        e.vlanId = 1;
        switch_model_fdb_latency(-1);
        ASSERT_EQ(gfdbAddMacEntry(&e, true), 0);
        EXPECT_EQ(switch_model_reg(0x06000040), 0x09010002u);
        EXPECT_EQ(switch_model_reg(0x06000044), 0u);
        EXPECT_EQ(switch_model_reg(0x06000048), 0xC0002001u);
        EXPECT_EQ(switch_model_reg(0x0600004C), 0x80040000u);
        // the busy message never clears: the next one times out unsent
        EXPECT_EQ(gfdbAddMacEntry(&e, true), SYSERR_EOBCSW_TIMEOUT);
        switch_model_fdb_latency(0);
        switch_model_reg_set(0x0600004C, 0);
        GT_MAC_ENTRY mc = e;
        mc.mac[0] = 1;
        EXPECT_EQ(gfdbAddMacEntry(&mc, true), SYSERR_EOBCSW_NOT_SUPPORTED);
        mc = e;
        mc.multiple = true;
        EXPECT_EQ(gfdbAddMacEntry(&mc, true), SYSERR_EOBCSW_NOT_SUPPORTED);
        // a flush of port 5 keeps static entries and other ports' entries
        uint8_t a[6] = {0, 0, 0, 0, 1, 1}, b[6] = {0, 0, 0, 0, 1, 2}, c[6] = {0, 0, 0, 0, 1, 3};
        switch_model_fdb_add(a, 1, 5, 0);
        switch_model_fdb_add(b, 1, 5, 1);
        switch_model_fdb_add(c, 1, 6, 0);
        EXPECT_EQ(gfdbFlushPort(5, 0, 0x1000), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(gfdbFlushPort(5, 0, 0), 0);
        EXPECT_LT(switch_model_fdb_find(a, 1, nullptr, nullptr), 0);
        EXPECT_GE(switch_model_fdb_find(b, 1, nullptr, nullptr), 0);
        EXPECT_GE(switch_model_fdb_find(c, 1, nullptr, nullptr), 0);
        EXPECT_EQ(field(0x06000004, 0, 5), 1u);
        EXPECT_EQ(field(0x06000020, 0, 12), 0u);
        switch_model_action_latency(-1);
        EXPECT_EQ(gfdbFlushPort(5, 0, 0), SYSERR_EOBCSW_TIMEOUT);
        no_violations();
    });
}

TEST(SwitchLayers, VlansAndTranslation)
{
    in_child([] {
        layer();
        switch_model_reg_set(0x0A000008, 0x1AB);
        EXPECT_EQ(associateVid2VlanIndex(5, 2, true), 0);
        EXPECT_EQ(switch_model_reg(0x0A000008), 0x1ABu | (2u << 9) | (1u << 17));
        EXPECT_EQ(associateVid2VlanIndex(3, 3, true), 0);
        EXPECT_EQ(associateVid2VlanIndex(3, 2, true), 0);
        uint16_t entry = 0;
        bool found = false;
        EXPECT_EQ(mapVid2VlanIndex(3, &entry, &found), 0);
        EXPECT_TRUE(found);
        EXPECT_EQ(entry, 2);
        EXPECT_EQ(associateVid2VlanIndex(4096, 1, true), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(mapVid2VlanIndex(0, &entry, &found), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(mapVid2VlanIndex(77, &entry, &found), 0);
        EXPECT_FALSE(found);
        // a new VID takes the first free entry: entries 0 and 1 are in use
        switch_model_reg_set(0x0A002000, 1);
        switch_model_reg_set(0x0A002010, 1);
        GT_LPORT ports[3] = {1, 15, 23};
        uint8_t tagged[3] = {0, 1, 0};
        ASSERT_EQ(gvlnSetVlanPorts(100, ports, 3, tagged, true), 0);
        EXPECT_EQ(switch_model_reg(0x0A002020), 0x13u | (1u << 26));
        EXPECT_EQ(switch_model_reg(0x0A002024), 3u << 22);
        EXPECT_EQ(switch_model_reg(0x0A002028), 1u << 6);
        GT_LPORT got[3];
        uint8_t gt[3];
        uint32_t n = 3;
        bool cpu = false;
        EXPECT_EQ(gvlnGetVlanPorts(100, got, &n, gt, &cpu), 0);
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(got[1], 15);
        EXPECT_EQ(gt[1], 1);
        EXPECT_TRUE(cpu);
        n = 2;
        EXPECT_EQ(gvlnGetVlanPorts(100, got, &n, gt, &cpu), SYSERR_EOBCSW_BAD_SIZE);
        EXPECT_EQ(gvlnDelVlan(100), 0);
        EXPECT_EQ(switch_model_reg(0x0A002020), 0u);
        EXPECT_EQ(mapVid2VlanIndex(100, &entry, &found), 0);
        EXPECT_FALSE(found);
        // every entry in use: no resource, nothing written
        for (uint32_t i = 0; i < 256; i++)
            switch_model_reg_set(0x0A002000 + 16 * i, 1);
        switch_model_counts_clear();
        EXPECT_EQ(gvlnSetVlanPorts(200, ports, 3, tagged, false), SYSERR_EOBCSW_NO_RESOURCE);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        no_violations();
    });
}

TEST(SwitchLayers, TrunksKeepShadowAndTablesInStep)
{
    in_child([] {
        layer();
        ASSERT_EQ(gtTrunkLibInit(), 0);
        GT_LPORT m[2] = {3, 4}, t = 0;
        ASSERT_EQ(gtTrunkCreateGroup(m, 2, &t), 0);
        EXPECT_EQ((uint32_t)t, 0x80000001u);
        EXPECT_EQ(switch_model_reg(0x06000100), (3u << 10) | 4u);
        EXPECT_EQ(field(0x02040170, 0, 4), 2u);
        EXPECT_EQ(field(0x02003000, 0, 5), 1u);
        EXPECT_EQ(field(0x02004000, 0, 5), 1u);
        EXPECT_EQ(field(0x01801280, 3, 2), 0u);
        for (int i = 0; i < 8; i++) {
            uint32_t d = switch_model_reg(0x01800288 + i * 0x1000);
            EXPECT_EQ(d & 0x18, (i % 2) ? 0x10u : 0x08u) << i;
            EXPECT_EQ(switch_model_reg(0x01808288 + i * 0x1000), d);
        }
        GT_LPORT again[1] = {3}, t2;
        EXPECT_EQ(gtTrunkCreateGroup(again, 1, &t2), SYSERR_EOBCSW_ALREADY_EXIST);
        // disable then enable reorders the list
        EXPECT_EQ(gtTrunkDisablePort(t, 3), 0);
        EXPECT_EQ(trunkTable[0].portsList[0], 4);
        EXPECT_EQ(trunkTable[0].portsList[1], 3);
        EXPECT_EQ(trunkTable[0].enabledMembersCounter, 1);
        EXPECT_EQ(gtTrunkEnablePort(t, 3), 0);
        EXPECT_EQ(trunkTable[0].enabledMembersCounter, 2);
        // removing the members down to none does not divide by zero
        EXPECT_EQ(gtTrunkDeletePortFromGroup(t, 3), 0);
        EXPECT_EQ(gtTrunkDeletePortFromGroup(t, 4), 0);
        EXPECT_EQ(switch_model_reg(0x06000100), 30u);
        EXPECT_EQ(field(0x02040170, 0, 4), 1u);
        EXPECT_EQ(gtTrunkDeletePortFromGroup(t, 4), SYSERR_EOBCSW_NOT_FOUND);
        // seven trunks, then none left; eight members, then full
        for (int i = 0; i < 6; i++) {
            GT_LPORT one[1] = {10 + i}, x;
            EXPECT_EQ(gtTrunkCreateGroup(one, 1, &x), 0);
        }
        GT_LPORT one[1] = {20}, x;
        EXPECT_EQ(gtTrunkCreateGroup(one, 1, &x), SYSERR_EOBCSW_NO_RESOURCE);
        for (int p = 0; p < 8; p++)
            EXPECT_EQ(gtTrunkAddPort2Group(t, p < 3 ? p : p + 14), 0) << p;
        EXPECT_EQ(gtTrunkAddPort2Group(t, 23), SYSERR_EOBCSW_FULL);
        EXPECT_EQ(gtTrunkCreateGroup(one, 0, &x), SYSERR_EOBCSW_BAD_PARAM);
        no_violations();
    });
}

TEST(SwitchLayers, TrunkMembersAreChipPortsNamedOnce)
{
    in_child([] {
        layer();
        ASSERT_EQ(gtTrunkLibInit(), 0);
        GT_LPORT t = 0;
        // no such port, another device, a trunk: refused before any write
        uint32_t writes = switch_model_total_writes();
        for (GT_LPORT bad : {24, 28, 40, 0x100 | 3, (GT_LPORT)0x80000001u}) {
            GT_LPORT m[1] = {bad};
            EXPECT_EQ(gtTrunkCreateGroup(m, 1, &t), SYSERR_EOBCSW_BAD_PARAM) << bad;
        }
        // a port named twice is in the trunk by its second turn
        GT_LPORT twice[2] = {5, 5};
        EXPECT_EQ(gtTrunkCreateGroup(twice, 2, &t), SYSERR_EOBCSW_ALREADY_EXIST);
        EXPECT_EQ(switch_model_total_writes(), writes);
        GT_LPORT m[3] = {3, 4, 5};
        ASSERT_EQ(gtTrunkCreateGroup(m, 3, &t), 0);
        EXPECT_EQ(gtTrunkAddPort2Group(t, 40), SYSERR_EOBCSW_BAD_PARAM);
        // removal puts the last member in the removed one's place
        EXPECT_EQ(gtTrunkDeletePortFromGroup(t, 3), 0);
        EXPECT_EQ(switch_model_reg(0x06000100), (5u << 10) | 4u);
        EXPECT_EQ(field(0x02040170, 0, 4), 2u);
        no_violations();
    });
}

TEST(SwitchLayers, ExternalPhyMastersReachPagedPhyModels)
{
    in_child([] {
        layer();
        switch_model_phy_set(1, 5, 0, 2, 0x0141);
        // read PHY 5 register 2 through the second master
        ASSERT_EQ(hwPpWriteRegister(0, 0x05004054, (5u << 16) | (2u << 21) | (1u << 26)), 0);
        uint32_t v = 0;
        ASSERT_EQ(hwPpReadRegister(0, 0x05004054, &v), 0);
        EXPECT_TRUE(v & (1u << 27));
        EXPECT_EQ(v & 0xffff, 0x0141u);
        // page 5 register 16: the cable-test start bit clears itself (the
        // low bits then hold the model's test result)
        ASSERT_EQ(hwPpWriteRegister(0, 0x04004054, (7u << 16) | (22u << 21) | 5), 0);
        ASSERT_EQ(hwPpWriteRegister(0, 0x04004054, (7u << 16) | (16u << 21) | 0x8001), 0);
        ASSERT_EQ(hwPpReadRegister(0, 0x04004054, &v), 0);
        EXPECT_EQ(v & (1u << 28), 0u);
        EXPECT_EQ(switch_model_phy_get(0, 7, 5, 16) & 0x8000, 0);
        ASSERT_EQ(hwPpWriteRegister(0, 0x04004054, (7u << 16) | (0u << 21) | 0x8000), 0);
        EXPECT_EQ(switch_model_phy_get(0, 7, 5, 0), 0);
        no_violations();
    });
}

TEST(SwitchLayers, Mirroring)
{
    in_child([] {
        layer();
        ASSERT_EQ(gmirrLibInit(), 0);
        switch_model_reg_set(0x06000060, 0xFFFFFFFF);
        EXPECT_EQ(gmirrSetRxAnalyzerPort(3, 2), 0);
        EXPECT_EQ(switch_model_reg(0x06000060), (0xFFFFFFFFu & ~0x6F8F8u) | (3u << 11) | (2u << 17));
        EXPECT_EQ(gmirrSetRxAnalyzerPort(3, 4), SYSERR_EOBCSW_BAD_PARAM);
        GT_LPORT four[4] = {1, 2, 3, 4}, five[1] = {5};
        EXPECT_EQ(gmirrSetTxPort(four, 4), 0);
        switch_model_counts_clear();
        EXPECT_EQ(gmirrSetTxPort(five, 1), SYSERR_EOBCSW_FULL);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        GT_LPORT del[1] = {2};
        EXPECT_EQ(gmirrDelTxPort(del, 1), 0);
        EXPECT_EQ(mirrorShadowEntry.txMirrPorts[1], 4);
        EXPECT_EQ(field(0x01802000, 10, 1), 0u);
        GT_LPORT rest[3] = {1, 3, 4};
        EXPECT_EQ(gmirrDelTxPort(rest, 3), 0);
        EXPECT_EQ(mirrorShadowEntry.flags & 1, 0);
        EXPECT_EQ(gmirrDelTxPort(rest, 1), SYSERR_EOBCSW_NO_SUCH);
        no_violations();
    });
}

} // namespace
