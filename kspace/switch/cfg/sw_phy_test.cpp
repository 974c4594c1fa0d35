// PHY registers through the chip's two SMI masters (command words, the
// read-valid and busy handshake, the bounded wait), the PHY id, the DSCP
// map and the LED controls, checked on the chip model's registers.
#include "phy_model.h"
#include "sw_phy_test_api.h"
#include "sw_test_util.h"

using namespace cctrl_test;
using namespace sw_test;

namespace {

const uint32_t kMaster[2] = {0x04004054, 0x05004054};

// The port's PHY: SMI master smi, address addr.
void phy_of(int port, unsigned smi, unsigned addr)
{
    PSSG_PP_Info[0].phyAddrList[port] = (uint8_t)(smi | addr << 3);
}

uint32_t bit(uint32_t addr, int b)
{
    return (switch_model_reg(addr) >> b) & 1;
}

TEST(SwitchPhy, ReadSendsTheCommandAndWaitsForReadValid)
{
    in_child([] {
        layer();
        phy_of(5, 0, 5);
        switch_model_phy_set(0, 5, 0, 2, 0x0141);
        for (int latency : {0, 3}) {
            phy_model_master_latency(latency);
            switch_model_counts_clear();
            uint16_t v = 0;
            EXPECT_EQ(psmiReadPortSmiPhyRegister(5, 2, &v), 0);
            EXPECT_EQ(v, 0x0141) << latency;
            // one command, then reads until bit 27 shows
            EXPECT_EQ(switch_model_writes(kMaster[0]), 1u);
            EXPECT_EQ(switch_model_reads(kMaster[0]), (uint32_t)latency + 1);
            EXPECT_EQ(switch_model_reg(kMaster[0]) & ~0xffffu & ~(1u << 27), 5u << 16 | 2u << 21 | 1u << 26);
        }
        no_violations();
    });
}

TEST(SwitchPhy, EachSmiIdHasItsOwnMaster)
{
    in_child([] {
        layer();
        phy_of(3, 0, 7);
        phy_of(4, 1, 7);
        phy_model_master_latency(2);
        for (unsigned m = 0; m < 2; m++) {
            switch_model_counts_clear();
            EXPECT_EQ(psmiWritePortPhyRegister(3 + (int)m, 4, (uint16_t)(0x1230 + m)), 0);
            EXPECT_EQ(switch_model_writes(kMaster[m]), 1u);
            EXPECT_EQ(switch_model_writes(kMaster[1 - m]), 0u);
            // busy for two reads, clear on the third
            EXPECT_EQ(switch_model_reads(kMaster[m]), 3u);
            EXPECT_EQ(switch_model_reg(kMaster[m]) & (1u << 28), 0u);
            EXPECT_EQ(switch_model_reg(kMaster[m]) & 0xffffu, 0x1230 + m);
            EXPECT_EQ(switch_model_phy_get(m, 7, 0, 4), 0x1230 + m);
        }
        uint16_t v = 0;
        EXPECT_EQ(psmiReadPortSmiPhyRegister(4, 4, &v), 0);
        EXPECT_EQ(v, 0x1231);
        no_violations();
    });
}

TEST(SwitchPhy, AMasterThatNeverAnswersTimesOut)
{
    in_child([] {
        layer();
        phy_of(2, 1, 3);
        phy_model_master_latency(-1);
        uint16_t v = 0xBEEF;
        EXPECT_EQ(psmiReadPortSmiPhyRegister(2, 1, &v), SYSERR_EOBCSW_TIMEOUT);
        EXPECT_EQ(v, 0xBEEF);
        EXPECT_EQ(switch_model_reads(kMaster[1]), 10000u);
        switch_model_counts_clear();
        EXPECT_EQ(psmiWritePortPhyRegister(2, 1, 7), SYSERR_EOBCSW_TIMEOUT);
        EXPECT_EQ(switch_model_reads(kMaster[1]), 10000u);
        uint32_t id = 0xdeadbeef;
        EXPECT_EQ(psmiGetPortPhyId(2, &id), SYSERR_EOBCSW_TIMEOUT);
        EXPECT_EQ(id, 0u);
        // a chip register access that fails is passed up as it is
        phy_model_master_latency(0);
        switch_model_stall(1, kMaster[1]);
        EXPECT_EQ(psmiReadPortSmiPhyRegister(2, 1, &v), SYSERR_EOBCSW_FAILURE);
        switch_model_stall(0, 0);
        no_violations();
    });
}

TEST(SwitchPhy, PhyIdFromRegistersTwoAndThree)
{
    in_child([] {
        layer();
        phy_of(7, 1, 9);
        phy_model_id(1, 9, 0x01410CC2);
        uint32_t id = 0;
        EXPECT_EQ(psmiGetPortPhyId(7, &id), 0);
        EXPECT_EQ(id, 0x01410CC2u);
        EXPECT_EQ(psmiGetPortPhyId(7, nullptr), SYSERR_EOBCSW_BAD_PARAM);
        no_violations();
    });
}

TEST(SwitchPhy, BadArgumentsAreRefusedBeforeAnyAccess)
{
    in_child([] {
        layer();
        phy_of(6, 2, 1); // smiId 2: no such master
        phy_of(8, 0, 1);
        struct {
            GT_LPORT port;
            uint8_t reg;
            syserr_t want;
        } cases[] = {
            {6, 0, SYSERR_EOBCSW_BAD_PARAM},
            {-1, 0, SYSERR_EOBCSW_BAD_PARAM},
            {0x100 | 8, 0, SYSERR_EOBCSW_BAD_PARAM}, // device 1
            {30, 0, SYSERR_EOBCSW_FAILURE},         // no PHY entry
            {8, 32, SYSERR_EOBCSW_BAD_PARAM},        // would reach the command bits
        };
        for (auto &c : cases) {
            uint16_t v = 0;
            EXPECT_EQ(psmiReadPortSmiPhyRegister(c.port, c.reg, &v), c.want) << c.port << " " << (int)c.reg;
            EXPECT_EQ(psmiWritePortPhyRegister(c.port, c.reg, 1), c.want) << c.port << " " << (int)c.reg;
        }
        EXPECT_EQ(psmiReadPortSmiPhyRegister(8, 0, nullptr), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        no_violations();
    });
}

TEST(SwitchDscp, MapBytesAndTheirChecks)
{
    in_child([] {
        layer();
        switch_model_reg_set(0x0204027C, 0x5A);
        EXPECT_EQ(gtSetDscpToCos(63, GT_COS{5, DP_GREEN, 2}), 0);
        EXPECT_EQ(switch_model_reg(0x0204027C), 0xA85Au);
        EXPECT_EQ(gtSetDscpToCos(62, GT_COS{7, DP_RED, 3}), 0);
        EXPECT_EQ(switch_model_reg(0x0204027C), 0xA8ECu);
        GT_COS c{0, DP_RED, 0};
        EXPECT_EQ(gtGetDscpToCos(63, &c), 0);
        EXPECT_EQ(c.userPriority, 5);
        EXPECT_EQ(c.dropPrecedence, DP_GREEN);
        EXPECT_EQ(c.trafficClass, 2);
        EXPECT_EQ(gtGetDscpToCos(62, &c), 0);
        EXPECT_EQ(c.userPriority, 7);
        EXPECT_EQ(c.dropPrecedence, DP_GREEN); // not stored by the chip
        EXPECT_EQ(c.trafficClass, 3);
        EXPECT_EQ(gtSetDscpToCos(0, GT_COS{1, DP_YELLOW, 1}), 0);
        EXPECT_EQ(switch_model_reg(0x02040200), 0x24u);

        switch_model_counts_clear();
        GT_COS bad[] = {{0, 3, 0}, {0, DP_GREEN, 4}, {8, DP_GREEN, 0}, {0, -1, 0}};
        for (auto &b : bad)
            EXPECT_EQ(gtSetDscpToCos(1, b), SYSERR_EOBCSW_BAD_PARAM) << (int)b.userPriority << b.dropPrecedence;
        EXPECT_EQ(gtSetDscpToCos(64, GT_COS{0, DP_GREEN, 0}), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(gtGetDscpToCos(64, &c), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(gtGetDscpToCos(1, nullptr), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        switch_model_stall(1, 0x02040200);
        EXPECT_EQ(gtSetDscpToCos(1, GT_COS{0, DP_GREEN, 0}), SYSERR_EOBCSW_HW_ERROR);
        EXPECT_EQ(gtGetDscpToCos(1, &c), SYSERR_EOBCSW_HW_ERROR);
        switch_model_stall(0, 0);
        no_violations();
    });
}

TEST(SwitchDscp, PortMapSwitches)
{
    in_child([] {
        layer();
        uint32_t pc = 0x02000000 + 9 * 0x1000;
        switch_model_reg_set(pc, 1u << 30);
        EXPECT_EQ(gcosSetPortDscpMapEnable(9, true, true, false), 0);
        EXPECT_EQ(bit(pc, 27), 1u);
        EXPECT_EQ(bit(pc, 28), 0u);
        EXPECT_EQ(bit(pc, 30), 1u);
        bool tc = false, dp = true, up = false;
        EXPECT_EQ(gcosGetPortDscpMapEnable(9, &tc, &dp, &up), 0);
        EXPECT_TRUE(tc);
        EXPECT_FALSE(dp);
        EXPECT_FALSE(up);
        EXPECT_EQ(gcosSetPortDscpMapEnable(9, false, false, true), 0);
        EXPECT_EQ(bit(pc, 27), 0u);
        EXPECT_EQ(bit(pc, 28), 1u);
        // the CPU port is not a member below numOfPorts; its register reads
        switch_model_counts_clear();
        EXPECT_EQ(gcosSetPortDscpMapEnable(25, true, false, true), 0);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        switch_model_reg_set(0x02018000, 3u << 27);
        EXPECT_EQ(gcosGetPortDscpMapEnable(25, &tc, &dp, &up), 0);
        EXPECT_TRUE(tc && up);
        EXPECT_EQ(gcosSetPortDscpMapEnable(24, true, false, true), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(gcosGetPortDscpMapEnable(-1, &tc, &dp, &up), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(gcosGetPortDscpMapEnable(24, &tc, &dp, &up), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(gcosGetPortDscpMapEnable(9, nullptr, &dp, &up), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(gcosGetPortDscpMapEnable(9, &tc, nullptr, &up), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(gcosGetPortDscpMapEnable(9, &tc, &dp, nullptr), SYSERR_EOBCSW_FAILURE);
        switch_model_stall(1, pc);
        EXPECT_EQ(gcosSetPortDscpMapEnable(9, true, false, true), SYSERR_EOBCSW_HW_ERROR);
        switch_model_stall(0, 0);
        no_violations();
    });
}

TEST(SwitchLed, ManipulationBitsInBothRegistersOfTheClass)
{
    in_child([] {
        layer();
        struct {
            int cls, op;
            uint32_t lo, hi;
            int bit;
        } cases[] = {
            {1, GT_LED_BLINK_OP, 0x04004108, 0x05004108, 29}, {0, GT_LED_FORCE_OP, 0x04004108, 0x05004108, 12},
            {3, GT_LED_INVERT_OP, 0x04804108, 0x05804108, 31}, {2, GT_LED_FORCE_OP, 0x04804108, 0x05804108, 12},
            {4, GT_LED_BLINK_OP, 0x0400410C, 0x0500410C, 13},  {5, GT_LED_FORCE_OP, 0x0480410C, 0x0580410C, 12},
            {6, GT_LED_INVERT_OP, 0x04804100, 0x05804100, 15},
        };
        for (auto &c : cases) {
            switch_model_reg_set(c.lo, 1);
            switch_model_reg_set(c.hi, 1);
            EXPECT_EQ(ledSetManipulation(c.cls, c.op, true), 0);
            EXPECT_EQ(switch_model_reg(c.lo), 1u | 1u << c.bit) << c.cls;
            EXPECT_EQ(switch_model_reg(c.hi), 1u | 1u << c.bit) << c.cls;
            EXPECT_EQ(ledSetManipulation(c.cls, c.op, false), 0);
            EXPECT_EQ(switch_model_reg(c.lo), 1u) << c.cls;
            EXPECT_EQ(switch_model_reg(c.hi), 1u) << c.cls;
        }
        switch_model_counts_clear();
        EXPECT_EQ(ledSetManipulation(7, GT_LED_FORCE_OP, true), SYSERR_EOBCSW_OUT_OF_RANGE);
        EXPECT_EQ(ledSetManipulation(-1, GT_LED_FORCE_OP, true), SYSERR_EOBCSW_OUT_OF_RANGE);
        EXPECT_EQ(ledSetManipulation(0, 3, true), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        no_violations();
    });
}

TEST(SwitchLed, ForceDataBitOfPortAndClass)
{
    in_child([] {
        layer();
        struct {
            GT_LPORT port;
            int cls;
            uint32_t reg;
            int bit;
        } cases[] = {
            {13, 3, 0x05804108, 17}, {0, 0, 0x04004108, 0}, {11, 1, 0x04004108, 27},
            {12, 2, 0x05804108, 0},  {23, 5, 0x0580410C, 11}, {4, 6, 0x04804100, 4},
        };
        for (auto &c : cases) {
            EXPECT_EQ(ledSetForceData(c.port, c.cls, true), 0);
            EXPECT_EQ(switch_model_reg(c.reg), 1u << c.bit) << c.port << "/" << c.cls;
            EXPECT_EQ(ledSetForceData(c.port, c.cls, false), 0);
            EXPECT_EQ(switch_model_reg(c.reg), 0u) << c.port << "/" << c.cls;
        }
        switch_model_counts_clear();
        struct {
            GT_LPORT port;
            int cls;
            syserr_t want;
        } bad[] = {
            {24, 0, SYSERR_EOBCSW_BAD_PARAM}, {25, 1, SYSERR_EOBCSW_BAD_PARAM},
            {3, 7, SYSERR_EOBCSW_OUT_OF_RANGE}, {3, 13, SYSERR_EOBCSW_OUT_OF_RANGE},
            {0x100 | 3, 0, SYSERR_EOBCSW_FAILURE}, {-1, 0, SYSERR_EOBCSW_FAILURE},
        };
        for (auto &b : bad)
            EXPECT_EQ(ledSetForceData(b.port, b.cls, true), b.want) << b.port << "/" << b.cls;
        EXPECT_EQ(switch_model_total_writes(), 0u);
        no_violations();
    });
}

} // namespace
