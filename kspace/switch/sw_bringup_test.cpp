// Bring-up against the chip model over boardctl's real MDIO path: the
// chip's state afterwards, the forwarding entries, the reset pulse and the
// failing steps.
#include "sw_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <map>

using namespace cctrl_test;
using namespace sw_test;

namespace {

const uint32_t kPvidReg[12] = {0x02000004, 0x02002004, 0x02004004, 0x02006004, 0x02008004, 0x0200A004,
                               0x0200C004, 0x0200E004, 0x02010004, 0x02012004, 0x02014004, 0x02016004};

uint32_t pvid(unsigned p)
{
    uint32_t v = switch_model_reg(kPvidReg[p / 2]);
    return (p & 1) ? (v >> 16) & 0xfff : v & 0xfff;
}

uint32_t mac_ctrl(unsigned p)
{
    return switch_model_reg(internalGprtGetRegAddress((uint8_t)p, 0));
}

uint32_t an_ctrl(unsigned p)
{
    return switch_model_reg(internalGprtGetRegAddress((uint8_t)p, 2));
}

// Slot-map globals as module start sets them for slot number 8.
void slot8_map()
{
    static uint32_t map[24] = {9, 0, 0, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8};
    port2slot = map;
    this_sup_slot = 9;
    other_sup_slot = 16;
    t_this_sup_slot = 9;
    t_other_sup_slot = 10;
}

std::string snapshot()
{
    uint32_t addrs[4096];
    unsigned n = switch_model_written(addrs, 4096);
    std::string s;
    char line[64];
    for (unsigned i = 0; i < n && i < 4096; i++) {
        snprintf(line, sizeof line, "0x%08x 0x%08x\n", addrs[i], switch_model_reg(addrs[i]));
        s += line;
    }
    return s;
}

bool has_entry(unsigned s, unsigned n, unsigned vid, unsigned port)
{
    uint8_t mac[6] = {0, 0, 0, 0, (uint8_t)s, (uint8_t)n};
    unsigned p = 99;
    int st = 0;
    return switch_model_fdb_find(mac, vid, &p, &st) >= 0 && p == port && st == 1;
}

TEST(SwitchBringUp, EighteenSlotChassisLeavesTheChipInItsGoldenState)
{
    in_child([] {
        card(8);
        slot8_map();
        switch_model_counts_clear();
        ASSERT_EQ(drvMain(), 0);
        // PVIDs: fabric ports and 14 keep the reset value 1
        EXPECT_EQ(pvid(0), 1u);
        EXPECT_EQ(pvid(1), 2u);
        EXPECT_EQ(pvid(15), 2u);
        for (unsigned p : {6u, 13u, 16u, 23u})
            EXPECT_EQ(pvid(p), 3u) << p;
        for (unsigned p : {2u, 3u, 4u, 5u, 14u})
            EXPECT_EQ(pvid(p), 1u) << p;
        for (unsigned p = 0; p < 24; p++) {
            bool off = (p >= 2 && p <= 5) || p == 14;
            EXPECT_EQ(mac_ctrl(p) & 1, off ? 0u : 1u) << p;
            EXPECT_EQ((an_ctrl(p) >> 6) & 1, p == 0 ? 0u : 1u) << p;
        }
        EXPECT_EQ(switch_model_reg(0x03000000), 0x7FC69172u);
        EXPECT_EQ(switch_model_reg(0x03000020), 0x0780780Fu);
        EXPECT_EQ(switch_model_reg(0x03000024), 0x10E398DCu);
        EXPECT_EQ(switch_model_reg(0x00000000) & 8, 0u);
        EXPECT_EQ(switch_model_reg(0x06000004) & 4, 4u);
        EXPECT_EQ(switch_model_reg(0x80), 0x20u);
        EXPECT_EQ(switch_model_reg(0x88), 0x20u);
        // VID translation 1..4 onto entries 0..3
        EXPECT_EQ(switch_model_reg(0x0A000000) >> 9 & 0x1ff, 0x100u); // VID 1 -> 0
        EXPECT_EQ(switch_model_reg(0x0A000004) & 0x1ff, 0x101u);      // VID 2 -> 1
        EXPECT_EQ(switch_model_reg(0x0A000004) >> 9 & 0x1ff, 0x102u); // VID 3 -> 2
        EXPECT_EQ(switch_model_reg(0x0A000008) & 0x1ff, 0x103u);      // VID 4 -> 3
        // VLAN 2 (entry 1): port 0 only; VLAN 1 (entry 0): 15, 1 and the line cards
        EXPECT_EQ(switch_model_reg(0x0A002010), 0x01000003u);
        EXPECT_EQ(switch_model_reg(0x0A002014), 0u);
        EXPECT_EQ(switch_model_reg(0x0A002000), 0x04000003u);
        EXPECT_EQ(switch_model_reg(0x0A002004), 0x55455550u);
        EXPECT_EQ(switch_model_reg(0x0A002008), 0x00000055u);
        // FDB: 73 messages; the port-15 entries carry 0x10 and 0x0A
        EXPECT_EQ(switch_model_fdb_messages(), 73);
        EXPECT_TRUE(has_entry(0x10, 1, 1, 15));
        EXPECT_TRUE(has_entry(0x0A, 0, 2, 15));
        EXPECT_TRUE(has_entry(9, 1, 3, 0));
        EXPECT_TRUE(has_entry(9, 3, 2, 1));
        EXPECT_TRUE(has_entry(1, 2, 1, 16));
        EXPECT_TRUE(has_entry(18, 0, 3, 13));
        EXPECT_EQ(switch_model_writes(0x80), 1u);
        // the whole written state against its fixture
        std::string path = std::string(SW_TESTDATA) + "/bringup_slot8_registers.txt";
        std::string now = snapshot();
        if (getenv("SW_REGEN")) {
            FILE *f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(now.c_str(), f);
            fclose(f);
        }
        EXPECT_EQ(now, slurp(path));
        no_violations();
    });
}

TEST(SwitchBringUp, ResetPulseComesBeforeAnyChipAccess)
{
    in_child([] {
        card(8);
        slot8_map();
        switch_model_log(1);
        sim_log_enable(1);
        sim_log_clear();
        uint64_t t0 = sim_time_us();
        ASSERT_EQ(drvMain(), 0);
        // the first accesses are the reset line: set, then cleared
        std::vector<sim_access> rst = accesses_at(phys(0, 0x18));
        ASSERT_GE(rst.size(), 2u);
        bool set_seen = false, cleared = false;
        for (const sim_access &a : rst)
            if (a.kind == 'W') {
                if (a.value & (1u << 25))
                    set_seen = true;
                else if (set_seen)
                    cleared = true;
            }
        EXPECT_TRUE(set_seen && cleared);
        EXPECT_GE(sim_time_us() - t0, 100000u);
        no_violations();
    });
}

TEST(SwitchBringUp, InitFieldStuckAtTwoFailsWithoutWriting)
{
    in_child([] {
        card(8);
        slot8_map();
        switch_model_init_reads(0, 1);
        switch_model_counts_clear();
        EXPECT_EQ(drvMain(), SYSERR_EOBCSW_FAILURE);
        EXPECT_EQ(switch_model_total_writes(), 0u);
        EXPECT_EQ(switch_model_reads(0), 10001u);
        no_violations();
    });
}

TEST(SwitchBringUp, NoSlotMapFailsAfterVlansWithAnEmptyTable)
{
    in_child([] {
        card(3);
        port2slot = nullptr;
        EXPECT_EQ(drvMain(), SYSERR_EOBCSW_HW_ERROR);
        EXPECT_EQ(pvid(16), 3u);
        EXPECT_EQ(switch_model_reg(0x0A002000) & 1, 1u);
        EXPECT_EQ(switch_model_fdb_count(), 0);
        no_violations();
    });
}

TEST(SwitchBringUp, NineSlotChassisKeepsOneEntryPerAddressAndVlan)
{
    in_child([] {
        card(0);
        static uint32_t map[24] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9, 0};
        port2slot = map;
        this_sup_slot = 1;
        other_sup_slot = 2;
        t_this_sup_slot = 1;
        t_other_sup_slot = 2;
        ASSERT_EQ(drvMain(), 0);
        EXPECT_EQ(switch_model_fdb_messages(), 73);
        EXPECT_TRUE(has_entry(3, 2, 1, 16));
        EXPECT_TRUE(has_entry(9, 0, 3, 22));
        // slot-0 ports replace each other: the last one (port 23) stays
        EXPECT_TRUE(has_entry(0, 2, 1, 23));
        EXPECT_TRUE(has_entry(0, 0, 3, 23));
        // 3 + 4 + 2 supervisor entries, 7 slots x 2 x 2, and 4 for slot 0
        EXPECT_EQ(switch_model_fdb_count(), 9 + 28 + 4);
        no_violations();
    });
}

TEST(SwitchBringUp, FailedStepStopsAndIgnoredStepDoesNot)
{
    in_child([] {
        card(8);
        slot8_map();
        // a checked step: chip-wide set-up stops at register 0x28
        switch_model_stall(1, 0x28);
        switch_model_counts_clear();
        EXPECT_EQ(drvMain(), SYSERR_EOBCSW_HW_ERROR);
        EXPECT_EQ(switch_model_writes(0x03000000), 0u);
        EXPECT_EQ(switch_model_fdb_messages(), 0);
        no_violations();
    });
    in_child([] {
        card(8);
        slot8_map();
        // an ignored one: port 0's serdes amplitude
        switch_model_stall(1, internalGprtGetRegAddress(0, 4));
        EXPECT_EQ(drvMain(), 0);
        EXPECT_EQ(switch_model_fdb_messages(), 73);
        no_violations();
    });
}

} // namespace
