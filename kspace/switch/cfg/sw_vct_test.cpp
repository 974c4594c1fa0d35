// The virtual cable test against the PHY model: PHY ids and types, the
// three test procedures, pair classification, both distance rules and
// everything put back after the test, also when it fails.
#include "phy_model.h"
#include "sw_phy_test_api.h"

#include <ksim/model.h>
#include "sw_test_util.h"

#include <vector>

using namespace cctrl_test;
using namespace sw_test;

namespace {

const int kPort = 5;         // group 0, polling field bits 25-29
const unsigned kPhy = 9;     // on master 0
const uint32_t kPoll = 0x04004030;

void phy(uint32_t id)
{
    PSSG_PP_Info[0].phyAddrList[kPort] = (uint8_t)(kPhy << 3);
    phy_model_id(0, kPhy, id);
}

uint16_t reg(unsigned page, unsigned r)
{
    return switch_model_phy_get(0, kPhy, page, r);
}

std::vector<phy_model_write> phy_writes()
{
    std::vector<phy_model_write> v;
    phy_model_write w;
    for (unsigned i = 0; phy_model_log_get(0, kPhy, i, &w) == 0; i++)
        v.push_back(w);
    return v;
}

// Whether the PHY saw these writes (page, register, value) in this order.
bool wrote_in_order(std::vector<phy_model_write> want)
{
    size_t at = 0;
    for (auto &w : phy_writes())
        if (at < want.size() && w.page == want[at].page && w.reg == want[at].reg && w.value == want[at].value)
            at++;
    return at == want.size();
}

// The values written to one chip register, from the SMI slave's log.
std::vector<uint32_t> chip_writes(uint32_t addr)
{
    std::vector<uint32_t> v;
    uint16_t smi[4] = {};
    for (unsigned i = 0; i < switch_model_log_count(); i++) {
        switch_smi_op op;
        switch_model_log_get(i, &op);
        if (op.dir != 'W' || op.reg > 3)
            continue;
        smi[op.reg] = op.value;
        if (op.reg == 3 && ((uint32_t)smi[0] << 16 | smi[1]) == addr)
            v.push_back((uint32_t)smi[2] << 16 | smi[3]);
    }
    return v;
}

// A cable test on kPort with the polling register and PHY state preset.
struct Outcome {
    syserr_t rc;
    GT_CABLE_STATUS st;
};

Outcome run()
{
    Outcome r;
    memset(&r.st, 0xA5, sizeof r.st);
    r.rc = vctGetCableDiag(kPort, &r.st);
    return r;
}

void expect_restored(uint16_t reg27, bool power_down)
{
    EXPECT_EQ(switch_model_reg(kPoll), 0x12345678u);
    EXPECT_EQ(reg(0, 22), 0);
    EXPECT_EQ(reg(0, 27), reg27);
    EXPECT_EQ((reg(0, 0) >> 11) & 1, power_down ? 1 : 0);
    EXPECT_EQ(reg(0, 0) & 0x8000, 0);
    EXPECT_EQ(reg(0, 29), 24);
    EXPECT_EQ(reg(0, 30), 0x42);
}

void prepare(uint32_t id, bool power_down = true)
{
    layer();
    phy(id);
    switch_model_reg_set(kPoll, 0x12345678); // port 5's field: 9
    switch_model_phy_set(0, kPhy, 0, 27, 0x1234);
    switch_model_phy_set(0, kPhy, 0, 0, (uint16_t)(0x1140 | (power_down ? 0x0800 : 0)));
    switch_model_log(1);
}

TEST(SwitchVct, PhyIdsAndTheirTypes)
{
    in_child([] {
        struct {
            uint32_t id;
            syserr_t rc;
            int type, model;
        } cases[] = {
            {0x01410CC2, 0, PHY_1000M, 12},
            {0x01410C32, 0, PHY_1000M, 3},
            {0x01410CD0, 0, PHY_1000M, 13},
            {0x01410CE1, 0, PHY_1000M, 14},
            {0x01410C22, SYSERR_EOBCSW_NOT_SUPPORTED, 0, 0},
            {0x01410C23, 0, PHY_1000M_B, 2},
            {0x01410C27, 0, PHY_1000M_B, 2}, // later revisions: the same family
            {0x01410C82, 0, PHY_100M, 8},
            {0x01410C92, 0, PHY_1000M_MP, 9},
            {0x01410CA2, 0, PHY_1000M_MP, 10},
            {0x01410C52, SYSERR_EOBCSW_NOT_SUPPORTED, 0, 0},
            {0x01410BFF, SYSERR_EOBCSW_NOT_SUPPORTED, 0, 0},
            {0x01411000, SYSERR_EOBCSW_NOT_SUPPORTED, 0, 0},
            {0x02000000, SYSERR_EOBCSW_NOT_SUPPORTED, 0, 0},
        };
        layer();
        for (auto &c : cases) {
            phy(c.id);
            switch_model_reg_set(kPoll, 0x12345678);
            unsigned before = phy_model_log_count(0, kPhy);
            Outcome r = run();
            EXPECT_EQ(r.rc, c.rc) << std::hex << c.id;
            if (c.rc) {
                // refused before anything was touched
                EXPECT_EQ(phy_model_log_count(0, kPhy), before) << std::hex << c.id;
                continue;
            }
            EXPECT_EQ(r.st.phyType, c.type) << std::hex << c.id;
            EXPECT_EQ(r.st.phyModel, c.model) << std::hex << c.id;
            EXPECT_EQ(switch_model_reg(kPoll), 0x12345678u) << std::hex << c.id;
        }
        no_violations();
    });
}

TEST(SwitchVct, GigabitPairsAndTheRestore)
{
    in_child([] {
        prepare(0x01410CC2);
        // status register: bit 10, bits 14-15, length bits 7-9 = 2
        switch_model_phy_set(0, kPhy, 0, 17, 0xC000 | 1 << 10 | 2 << 7);
        phy_model_cable_raw(0, kPhy, 0, 0x4000 | 40, 0); // open, b 40
        phy_model_cable_raw(0, kPhy, 1, 0x6000 | 80, 0); // fail
        phy_model_cable_raw(0, kPhy, 2, 0x2000 | 255, 0); // short, b 255
        Outcome r = run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.st.cableStatus[0].testStatus, GT_OPEN_CABLE);
        EXPECT_EQ(r.st.cableStatus[0].errCableLen, 13);
        EXPECT_EQ(r.st.cableStatus[1].testStatus, GT_TEST_FAIL);
        EXPECT_EQ(r.st.cableStatus[1].errCableLen, 0);
        EXPECT_EQ(r.st.cableStatus[2].testStatus, GT_SHORT_CABLE);
        EXPECT_EQ(r.st.cableStatus[2].errCableLen, 182);
        EXPECT_EQ(r.st.cableStatus[3].testStatus, GT_NORMAL_CABLE);
        EXPECT_EQ(r.st.cableStatus[3].errCableLen, 0);
        EXPECT_EQ(r.st.normalCableLen, GT_80M_110M);
        EXPECT_EQ(phy_model_runs(0, kPhy), 1u);
        expect_restored(0x1234, true);
        // the polling of this PHY was off during the test, the rest kept
        std::vector<uint32_t> poll = chip_writes(kPoll);
        ASSERT_EQ(poll.size(), 2u);
        EXPECT_EQ(poll[0], (0x12345678u & ~(31u << 25)) | 31u << 25);
        EXPECT_EQ(poll[1], 0x12345678u);
        EXPECT_TRUE(wrote_in_order({{0, 22, 0}, {0, 27, 0x800B}, {0, 29, 24}, {0, 30, 0xC2}, {0, 30, 0xCA},
                                    {0, 30, 0xC2}, {0, 22, 0}, {0, 28, 0x8000}, {0, 29, 24}, {0, 30, 0x42},
                                    {0, 22, 1}, {1, 22, 2}, {2, 22, 3}, {3, 22, 0}, {0, 27, 0x1234}}));
        no_violations();
    });
}

TEST(SwitchVct, ClassificationAndDistanceRules)
{
    in_child([] {
        struct {
            uint32_t id;
            uint16_t raw;
            int status, len;
        } cases[] = {
            // 7861 rule
            {0x01410CC2, 0x4000 | 40, GT_OPEN_CABLE, 13},
            {0x01410CC2, 0x4000 | 24, GT_OPEN_CABLE, 0},
            {0x01410CC2, 0x4000 | 23, GT_OPEN_CABLE, 0}, // not 255
            {0x01410CC2, 0x4000 | 0, GT_OPEN_CABLE, 0},
            {0x01410CC2, 0x2000 | 255, GT_SHORT_CABLE, 182},
            {0x01410CC2, 0x00FF, GT_NORMAL_CABLE, 0},
            {0x01410CC2, 3619, GT_NORMAL_CABLE, 0},
            {0x01410CC2, 3623, GT_NORMAL_CABLE, 0},
            {0x01410CC2, 3624, GT_IMPEDANCE_MISMATCH, 13}, // low byte 40
            {0x01410CC2, 3618, GT_IMPEDANCE_MISMATCH, 8},  // low byte 34: 7.9
            {0x01410CC2, 0x6000 | 99, GT_TEST_FAIL, 0},
            // 8018 rule
            {0x01410C92, 0x4000 | 35, GT_OPEN_CABLE, 0},
            {0x01410C92, 0x4000 | 36, GT_OPEN_CABLE, 0},
            {0x01410C92, 0x4000 | 100, GT_OPEN_CABLE, 51},
            {0x01410C92, 0x2000 | 255, GT_SHORT_CABLE, 176},
            {0x01410C92, 3621, GT_NORMAL_CABLE, 0},
            {0x01410C92, 0x0050, GT_IMPEDANCE_MISMATCH, 35},
        };
        layer();
        for (auto &c : cases) {
            phy(c.id);
            for (unsigned p = 0; p < 4; p++)
                phy_model_cable_raw(0, kPhy, p, p == 1 ? c.raw : 0x00FF, 0);
            Outcome r = run();
            ASSERT_EQ(r.rc, 0) << std::hex << c.raw;
            EXPECT_EQ(r.st.cableStatus[1].testStatus, c.status) << std::hex << c.id << " " << c.raw;
            EXPECT_EQ(r.st.cableStatus[1].errCableLen, c.len) << std::hex << c.id << " " << c.raw;
            EXPECT_EQ(r.st.cableStatus[0].testStatus, GT_NORMAL_CABLE);
        }
        no_violations();
    });
}

TEST(SwitchVct, MetresGivenToTheModelComeBack)
{
    in_child([] {
        layer();
        for (uint32_t id : {0x01410CC2u, 0x01410C92u, 0x01410C82u}) {
            phy(id);
            for (unsigned m : {1u, 20u, 50u, 100u, 150u}) {
                phy_model_cable(0, kPhy, 0, PHY_CABLE_SHORT, m, 0);
                phy_model_cable(0, kPhy, 1, PHY_CABLE_MISMATCH, m, 0);
                Outcome r = run();
                ASSERT_EQ(r.rc, 0);
                EXPECT_EQ(r.st.cableStatus[0].testStatus, GT_SHORT_CABLE) << std::hex << id << " " << m;
                EXPECT_EQ(r.st.cableStatus[0].errCableLen, m) << std::hex << id;
                EXPECT_EQ(r.st.cableStatus[1].testStatus, GT_IMPEDANCE_MISMATCH) << std::hex << id << " " << m;
                EXPECT_EQ(r.st.cableStatus[1].errCableLen, m) << std::hex << id;
            }
        }
        no_violations();
    });
}

TEST(SwitchVct, LengthClassOfANormalCable)
{
    in_child([] {
        struct {
            uint16_t reg17;
            int want;
        } cases[] = {
            {0xC400 | 0 << 7, GT_LESS_THAN_50M}, {0xC400 | 1 << 7, GT_50M_80M},
            {0xC400 | 3 << 7, GT_110M_140M},     {0xC400 | 4 << 7, GT_MORE_THAN_140},
            {0xC400 | 5 << 7, GT_UNKNOWN_LEN},   {0x8400 | 2 << 7, GT_UNKNOWN_LEN},
            {0xC000 | 2 << 7, GT_UNKNOWN_LEN},
        };
        layer();
        phy(0x01410CC2);
        for (auto &c : cases) {
            switch_model_phy_set(0, kPhy, 0, 17, c.reg17);
            Outcome r = run();
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(r.st.normalCableLen, c.want) << std::hex << c.reg17;
        }
        // no normal pair: no class
        switch_model_phy_set(0, kPhy, 0, 17, 0xC400 | 1 << 7);
        for (unsigned p = 0; p < 4; p++)
            phy_model_cable(0, kPhy, p, PHY_CABLE_OPEN, 30, 0);
        EXPECT_EQ(run().st.normalCableLen, GT_UNKNOWN_LEN);
        no_violations();
    });
}

TEST(SwitchVct, GigabitBPreparesThePhyFirst)
{
    in_child([] {
        prepare(0x01410C23);
        Outcome r = run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.st.phyType, PHY_1000M_B);
        EXPECT_TRUE(wrote_in_order({{0, 29, 30}, {0, 30, 0xCC00}, {0, 30, 0xC800}, {0, 30, 0xC400},
                                    {0, 30, 0xC000}, {0, 30, 0xC100}, {0, 27, 0x800B}, {0, 28, 0x8000}}));
        expect_restored(0x1234, true);
        no_violations();
    });
}

// Read commands the master was given for one PHY register.
unsigned phy_reads_of(unsigned r)
{
    unsigned n = 0;
    for (uint32_t cmd : chip_writes(0x04004054))
        if ((cmd & (1u << 26)) && ((cmd >> 16) & 31) == kPhy && ((cmd >> 21) & 31) == r)
            n++;
    return n;
}

TEST(SwitchVct, ATestThatNeverEndsTimesOutAndStillRestores)
{
    in_child([] {
        struct {
            uint32_t id;
            unsigned start_reg;
        } cases[] = {{0x01410CC2u, 28}, {0x01410C92u, 16}, {0x01410C82u, 26}};
        for (auto &c : cases) {
            prepare(c.id, false);
            phy_model_test_latency(-1);
            Outcome r = run();
            EXPECT_EQ(r.rc, SYSERR_EOBCSW_TIMEOUT) << std::hex << c.id;
            // the read that sets the start bit, then 60,000 polls
            EXPECT_EQ(phy_reads_of(c.start_reg), 60001u) << std::hex << c.id;
            expect_restored(0x1234, false);
        }
        no_violations();
    });
}

TEST(SwitchVct, SlowTestAndResetAreWaitedFor)
{
    in_child([] {
        prepare(0x01410CC2);
        phy_model_test_latency(500);
        phy_model_reset_latency(20);
        phy_model_cable(0, kPhy, 3, PHY_CABLE_OPEN, 60, 0);
        Outcome r = run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.st.cableStatus[3].testStatus, GT_OPEN_CABLE);
        EXPECT_EQ(r.st.cableStatus[3].errCableLen, 60);
        expect_restored(0x1234, true);
        no_violations();
    });
}

TEST(SwitchVct, AResetThatNeverEndsIsBounded)
{
    in_child([] {
        prepare(0x01410CC2);
        phy_model_reset_latency(-1);
        EXPECT_EQ(run().rc, SYSERR_EOBCSW_TIMEOUT);
        EXPECT_EQ(switch_model_reg(kPoll), 0x12345678u);
        EXPECT_EQ(phy_model_runs(0, kPhy), 0u);
        no_violations();
    });
}

TEST(SwitchVct, FastEthernetTwoPairs)
{
    in_child([] {
        prepare(0x01410C82);
        phy_model_cable_raw(0, kPhy, 0, 0x2000 | 100, 0); // short at 60 m
        phy_model_cable_raw(0, kPhy, 1, 0x4000 | 50, 0);  // open at 20 m: no second look
        Outcome r = run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.st.phyType, PHY_100M);
        EXPECT_EQ(r.st.cableStatus[0].testStatus, GT_SHORT_CABLE);
        EXPECT_EQ(r.st.cableStatus[0].errCableLen, 60);
        EXPECT_EQ(r.st.cableStatus[1].testStatus, GT_OPEN_CABLE);
        EXPECT_EQ(r.st.cableStatus[1].errCableLen, 20);
        EXPECT_EQ(r.st.normalCableLen, GT_UNKNOWN_LEN);
        EXPECT_EQ(phy_model_runs(0, kPhy), 1u);
        EXPECT_TRUE(wrote_in_order({{0, 29, 3}, {0, 30, 0x6440}, {0, 0, 0xA100}, {0, 26, 0x8000},
                                    {0, 0, 0x9940}, {0, 29, 3}, {0, 30, 0}}));
        expect_restored(0x1234, true);
        no_violations();
    });
}

TEST(SwitchVct, FastEthernetRepeatsWhenBothPairsFail)
{
    in_child([] {
        struct {
            int fail_runs;
            unsigned runs;
            int status;
        } cases[] = {{1, 2, GT_NORMAL_CABLE}, {5, 2, GT_TEST_FAIL}};
        for (auto &c : cases) {
            prepare(0x01410C82);
            phy_model_fail_runs(0, kPhy, c.fail_runs);
            Outcome r = run();
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(phy_model_runs(0, kPhy), c.runs);
            EXPECT_EQ(r.st.cableStatus[0].testStatus, c.status);
            EXPECT_EQ(r.st.cableStatus[1].testStatus, c.status);
        }
        no_violations();
    });
}

TEST(SwitchVct, FastEthernetNearOpenIsMeasuredAgain)
{
    in_child([] {
        struct {
            unsigned metres;
            unsigned runs;
            int status;
        } cases[] = {{13, 2, GT_NORMAL_CABLE}, {14, 2, GT_NORMAL_CABLE}, {15, 1, GT_OPEN_CABLE}};
        for (auto &c : cases) {
            prepare(0x01410C82);
            phy_model_cable(0, kPhy, 1, PHY_CABLE_OPEN, c.metres, 0);
            phy_model_cable(0, kPhy, 1, PHY_CABLE_NORMAL, 0, 1); // the short-cable mode sees it right
            Outcome r = run();
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(phy_model_runs(0, kPhy), c.runs) << c.metres;
            EXPECT_EQ(r.st.cableStatus[1].testStatus, c.status) << c.metres;
            if (c.runs == 2) {
                EXPECT_TRUE(wrote_in_order({{0, 30, 0}, {0, 29, 10}, {0, 30, 2}, {0, 0, 0xA100}, {0, 30, 0},
                                            {0, 29, 24}}));
            }
        }
        no_violations();
    });
}

TEST(SwitchVct, MultiPortPhy)
{
    in_child([] {
        prepare(0x01410C92);
        switch_model_phy_set(0, kPhy, 0, 17, 0xC400);
        switch_model_phy_set(0, kPhy, 5, 26, 3 << 7);
        phy_model_cable(0, kPhy, 2, PHY_CABLE_SHORT, 40, 0);
        Outcome r = run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.st.phyType, PHY_1000M_MP);
        EXPECT_EQ(r.st.cableStatus[2].testStatus, GT_SHORT_CABLE);
        EXPECT_EQ(r.st.cableStatus[2].errCableLen, 40);
        EXPECT_EQ(r.st.cableStatus[0].testStatus, GT_NORMAL_CABLE);
        EXPECT_EQ(r.st.normalCableLen, GT_110M_140M);
        EXPECT_TRUE(wrote_in_order({{0, 22, 1}, {1, 22, 5}, {5, 16, 0x8000}, {5, 22, 0}}));
        expect_restored(0x1234, true);

        // a link up on page 1: no test, every pair failed
        prepare(0x01410C92);
        switch_model_phy_set(0, kPhy, 1, 17, 1 << 10);
        r = run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(phy_model_runs(0, kPhy), 0u);
        for (auto &p : r.st.cableStatus) {
            EXPECT_EQ(p.testStatus, GT_TEST_FAIL);
            EXPECT_EQ(p.errCableLen, 0);
        }
        EXPECT_EQ(r.st.normalCableLen, GT_UNKNOWN_LEN);
        expect_restored(0x1234, true);
        no_violations();
    });
}

TEST(SwitchVct, BadArgumentsAndUnreachablePhys)
{
    in_child([] {
        layer();
        phy(0x01410CC2);
        GT_CABLE_STATUS st;
        switch_model_counts_clear();
        EXPECT_EQ(vctGetCableDiag(kPort, nullptr), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(vctGetCableDiag(-3, &st), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(vctGetCableDiag(24, &st), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(vctGetCableDiag(25, &st), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(vctGetCableDiag(0x10005, &st), SYSERR_EOBCSW_BAD_PARAM);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        // the PHY never answers: its id cannot be read
        PSSG_PP_Info[0].phyAddrList[kPort] = (uint8_t)(kPhy << 3 | 1);
        phy_model_master_latency(-1);
        EXPECT_EQ(vctGetCableDiag(kPort, &st), SYSERR_EOBCSW_NOT_SUPPORTED);
        no_violations();
    });
}

extern "C" int sim_model_command(const char *text, sim_model_reply *r);

int card(const std::string &text, std::string *out = nullptr)
{
    sim_model_reply r;
    memset(&r, 0, sizeof r);
    int rc = sim_model_command(text.c_str(), &r);
    if (out)
        *out = rc ? r.error : r.text;
    return rc;
}

TEST(SwitchVct, CablesAndFaultsFromBoardsimCommands)
{
    in_child([] {
        prepare(0x01410CC2);
        ASSERT_EQ(card("switch phy cable 0 9 2 short 75"), 0);
        ASSERT_EQ(card("switch phy raw 0 9 3 0x4028"), 0);
        ASSERT_EQ(card("switch phy fail_runs 0 9 0"), 0);
        Outcome r = run();
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.st.cableStatus[2].testStatus, GT_SHORT_CABLE);
        EXPECT_EQ(r.st.cableStatus[2].errCableLen, 75);
        EXPECT_EQ(r.st.cableStatus[3].testStatus, GT_OPEN_CABLE);
        EXPECT_EQ(r.st.cableStatus[3].errCableLen, 13);
        std::string out;
        EXPECT_EQ(card("switch phy runs 0 9", &out), 0);
        EXPECT_EQ(out, "phy 0/9: 1 cable tests\n");
        // an id on another PHY, and a test that never ends
        ASSERT_EQ(card("switch phy id 0 9 0x02000000"), 0);
        EXPECT_EQ(run().rc, SYSERR_EOBCSW_NOT_SUPPORTED);
        ASSERT_EQ(card("switch phy id 0 9 0x01410CC2"), 0);
        ASSERT_EQ(card("switch phy latency test=-1"), 0);
        EXPECT_EQ(run().rc, SYSERR_EOBCSW_TIMEOUT);
        ASSERT_EQ(card("switch phy latency none"), 0);
        EXPECT_EQ(run().rc, 0);
        EXPECT_EQ(card("switch phy help", &out), 0);
        EXPECT_NE(out.find("card switch phy cable"), std::string::npos);
        const char *bad[] = {
            "switch phy",
            "switch phy cable 2 9 0 open 3",
            "switch phy cable 0 32 0 open 3",
            "switch phy cable 0 9 4 open 3",
            "switch phy cable 0 9 0 torn 3",
            "switch phy cable 0 9 0 open 256",
            "switch phy cable 0 9 0 open 3 near extra",
            "switch phy raw 0 9 0 0x10000",
            "switch phy id 0 9",
            "switch phy runs 0 9 1",
            "switch phy latency",
            "switch phy latency test",
            "switch phy latency slow=3",
            "switch phy latency test=x",
            "switch phy fly 0 9",
        };
        for (const char *b : bad) {
            EXPECT_EQ(card(b, &out), -EINVAL) << b;
            EXPECT_FALSE(out.empty()) << b;
        }
        no_violations();
    });
}

} // namespace
