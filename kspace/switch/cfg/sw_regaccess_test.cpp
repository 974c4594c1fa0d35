// The register transport over boardctl's MDIO master and the chip's SMI
// slave: the transaction sequences, polling and its time-out, field
// access, port expansion and the address rules.
#include "sw_test_util.h"

#include <thread>

using namespace cctrl_test;
using namespace sw_test;

namespace {

std::vector<switch_smi_op> smi_log()
{
    std::vector<switch_smi_op> v;
    for (unsigned i = 0; i < switch_model_log_count(); i++) {
        switch_smi_op op;
        switch_model_log_get(i, &op);
        v.push_back(op);
    }
    return v;
}

TEST(SwitchRegAccess, WriteSendsAddressThenDataThenPollsWriteDone)
{
    in_child([] {
        layer();
        switch_model_log(1);
        ASSERT_EQ(hwPpWriteRegister(0, 0x12345678, 0xDEADBEEF), 0);
        std::vector<switch_smi_op> log = smi_log();
        ASSERT_EQ(log.size(), 5u);
        const struct { char d; uint8_t reg; uint16_t v; } want[4] = {
            {'W', 0, 0x1234}, {'W', 1, 0x5678}, {'W', 2, 0xDEAD}, {'W', 3, 0xBEEF}};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(log[i].dir, want[i].d) << i;
            EXPECT_EQ(log[i].reg, want[i].reg) << i;
            EXPECT_EQ(log[i].value, want[i].v) << i;
        }
        EXPECT_EQ(log[4].dir, 'R');
        EXPECT_EQ(log[4].reg, 31);
        EXPECT_EQ(switch_model_reg(0x12345678), 0xDEADBEEFu);
        no_violations();
    });
}

TEST(SwitchRegAccess, ReadReadyOnTheThirdPollTakesThreeWaits)
{
    in_child([] {
        layer();
        switch_model_reg_set(0x00ABCDEF, 0x13572468);
        switch_model_latency(2);
        switch_model_log(1);
        uint64_t t0 = sim_time_us();
        uint32_t v = 0;
        ASSERT_EQ(hwPpReadRegister(0, 0x00ABCDEF, &v), 0);
        EXPECT_EQ(v, 0x13572468u);
        std::vector<switch_smi_op> log = smi_log();
        ASSERT_EQ(log.size(), 7u);
        EXPECT_EQ(log[0].reg, 4);
        EXPECT_EQ(log[0].value, 0x00AB);
        EXPECT_EQ(log[1].reg, 5);
        EXPECT_EQ(log[1].value, 0xCDEF);
        for (int i = 2; i < 5; i++)
            EXPECT_EQ(log[i].reg, 31) << i;
        EXPECT_EQ(log[5].reg, 6);
        EXPECT_EQ(log[6].reg, 7);
        uint64_t dt = sim_time_us() - t0;
        EXPECT_GE(dt, 3000u);
        EXPECT_LT(dt, 4000u);
        no_violations();
    });
}

TEST(SwitchRegAccess, NeverReadyTimesOutAfterTenThousandPollsAndReleasesTheLock)
{
    in_child([] {
        layer();
        switch_model_latency(-1);
        switch_model_log(1);
        uint32_t v = 0x55;
        EXPECT_EQ(hwPpReadRegister(0, 0x100, &v), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(v, 0x55u);
        std::vector<switch_smi_op> log = smi_log();
        size_t polls = 0, data = 0;
        for (const switch_smi_op &op : log) {
            polls += op.reg == 31;
            data += op.reg == 6 || op.reg == 7;
        }
        EXPECT_EQ(polls, 10000u);
        EXPECT_EQ(data, 0u);
        switch_model_latency(0);
        EXPECT_EQ(hwPpWriteRegister(0, 0x100, 7), 0);
        EXPECT_EQ(switch_model_reg(0x100), 7u);
        no_violations();
    });
}

TEST(SwitchRegAccess, CardControlFailureIsPassedUpAndNothingMoreIsSent)
{
    in_child([] {
        layer();
        // the MDIO master echoes every command wrongly: boardctl fails
        mdio_fault f{};
        f.echo_xor = 0x1;
        mdio_model_fault(0, &f);
        switch_model_log(1);
        int rc = hwPpWriteRegister(0, 0x200, 1);
        EXPECT_LT(rc, 0);
        // boardctl's three attempts of the first transaction, nothing after
        std::vector<switch_smi_op> log = smi_log();
        EXPECT_EQ(log.size(), 3u);
        for (const switch_smi_op &op : log)
            EXPECT_TRUE(op.dir == 'W' && op.reg == 0);
        EXPECT_EQ(switch_model_writes(0x200), 0u);
        no_violations();
    });
}

TEST(SwitchRegAccess, FieldOperations)
{
    in_child([] {
        layer();
        struct Case {
            uint8_t off, len;
            uint32_t data, start, want;
        } cases[] = {
            {28, 4, 0xA, 0x12345678, 0xA2345678},
            {0, 32, 0xCAFEBABE, 0x11111111, 0xCAFEBABE},
            {4, 3, 0xFF, 0x00000000, 0x00000070},
            {4, 3, 0x0, 0xFFFFFFFF, 0xFFFFFF8F},
        };
        for (const Case &c : cases) {
            switch_model_reg_set(0x300, c.start);
            EXPECT_EQ(hwPpSetRegField(0, 0x300, c.off, c.len, c.data), 0);
            EXPECT_EQ(switch_model_reg(0x300), c.want) << (int)c.off << "/" << (int)c.len;
        }
        uint32_t f = 0;
        switch_model_reg_set(0x304, 0x00060000);
        EXPECT_EQ(hwPpGetRegField(0, 0x304, 17, 2, &f), 0);
        EXPECT_EQ(f, 3u);
        // a full mask writes without reading
        switch_model_counts_clear();
        EXPECT_EQ(hwPpWriteRegBitMask(0, 0x308, 0xFFFFFFFF, 0x1234), 0);
        EXPECT_EQ(switch_model_reads(0x308), 0u);
        EXPECT_EQ(switch_model_reg(0x308), 0x1234u);
        switch_model_reg_set(0x30C, 0xF0F0F0F0);
        EXPECT_EQ(hwPpWriteRegBitMask(0, 0x30C, 0x0000FFFF, 0x12345678), 0);
        EXPECT_EQ(switch_model_reg(0x30C), 0xF0F05678u);
        // a read that fails writes nothing
        switch_model_stall(1, 0x310);
        EXPECT_EQ(hwPpSetRegField(0, 0x310, 0, 1, 1), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(hwPpWriteRegBitMask(0, 0x310, 1, 1), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(switch_model_writes(0x310), 0u);
        // only device 0 exists
        switch_model_stall(0, 0);
        switch_model_counts_clear();
        uint32_t v;
        EXPECT_EQ(hwPpReadRegister(1, 0x300, &v), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(switch_model_reads(0x300), 0u);
        no_violations();
    });
}

TEST(SwitchRegAccess, PortListExpansion)
{
    in_child([] {
        layer();
        ASSERT_EQ(gtTrunkLibInit(), 0);
        GT_LPORT members[2] = {3, 4}, trunk = 0;
        ASSERT_EQ(gtTrunkCreateGroup(members, 2, &trunk), 0);
        EXPECT_EQ((uint32_t)trunk, 0x80000001u);
        struct Case {
            uint32_t port;
            int rc;
            std::vector<uint32_t> list;
        } cases[] = {
            {23, 0, {23}},
            {24, SYSERR_EOBCSW_BAD_PARAM, {}},
            {25, 0, {25}},
            {0x80000019u, 0, {0x80000019u}},
            {0x100, SYSERR_EOBCSW_BAD_PARAM, {}},
            {0x80000001u, 0, {3, 4}},
            {0x80000005u, SYSERR_EOBCSW_FAILURE, {}},
        };
        for (const Case &c : cases) {
            GT_LPORT list[8] = {};
            uint8_t n = 0;
            EXPECT_EQ(gtGetPortList((GT_LPORT)c.port, list, &n), c.rc) << std::hex << c.port;
            if (c.rc == 0) {
                ASSERT_EQ(n, c.list.size()) << std::hex << c.port;
                for (size_t i = 0; i < c.list.size(); i++)
                    EXPECT_EQ((uint32_t)list[i], c.list[i]);
            }
        }
        no_violations();
    });
}

TEST(SwitchRegAccess, AddressRules)
{
    EXPECT_EQ(internalGprtGetRegAddress(7, 1), 0x04800104u);
    EXPECT_EQ(internalGprtGetRegAddress(23, 0), 0x05800500u);
    EXPECT_EQ(internalGprtGetRegAddress(12, 5), 0x05004018u);
    EXPECT_EQ(internalGprtGetRegAddress(25, 0), 0x05800700u);
    EXPECT_EQ(internalGcntGetCounterAddress(0, 0), 0x04010000u);
    EXPECT_EQ(internalGcntGetCounterAddress(0, 1), 0x04010008u);
    EXPECT_EQ(internalGcntGetCounterAddress(0, 13), 0x04010038u);
    EXPECT_EQ(internalGcntGetCounterAddress(0, 14), 0x04010040u);
    EXPECT_EQ(internalGcntGetCounterAddress(23, 21), 0x058102DCu);
}

TEST(SwitchRegAccessDeathTest, HardIrqContextIsFatalAndSendsNothing)
{
    EXPECT_DEATH(
        {
            layer();
            switch_model_log(1);
            sim_enter_hardirq();
            uint32_t v;
            hwPpReadRegister(0, 0x100, &v);
        },
        "BUG");
}

TEST(SwitchRegAccess, ReadModifyWritesOfTwoThreadsBothSurvive)
{
    in_child([] {
        layer();
        switch_model_reg_set(0x400, 0);
        auto worker = [](uint8_t bit) {
            for (int i = 0; i < 300; i++)
                hwPpSetRegField(0, 0x400, bit, 1, (uint32_t)(i & 1) ^ 1);
        };
        std::thread a(worker, 3), b(worker, 17);
        a.join();
        b.join();
        // each thread's last write set its bit to 0 (i = 299 is odd)
        EXPECT_EQ(switch_model_reg(0x400), 0u);
        hwPpSetRegField(0, 0x400, 3, 1, 1);
        std::thread c(worker, 17);
        c.join();
        EXPECT_EQ(switch_model_reg(0x400), 1u << 3);
        no_violations();
    });
}

} // namespace
