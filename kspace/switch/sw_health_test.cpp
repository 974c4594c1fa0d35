// The health monitor on virtual time: its cadence, the drop, flow-control
// and buffer passes with their event payloads, the debug pass, and a chip
// that stops answering and comes back.
#include "sw_test_util.h"

using namespace cctrl_test;
using namespace sw_test;

namespace {

const uint32_t kInit = 0x12E0000, kFcLevel = 0x12E0001, kDrop = 0x12E0002, kReadErr = 0x12E0005,
               kBma = 0x12E0006, kFcSts = 0x12E0007;

void load()
{
    card(8);
    ASSERT_EQ(mgmtswitch_init_module(), 0);
    sim_plend_clear();
}

// One run of the handler, as the timer would make it.
void run_once()
{
    sim_time_advance_jiffies(100);
    EXPECT_EQ(sim_run_timers(), 1);
}

void line_card_link_up()
{
    // port 16 (slot 1) up, noticed by service 858
    switch_model_line(16, 1);
    sim_srv_invoke(858, 0, 0, nullptr);
    sim_plend_clear();
}

TEST(SwitchHealth, RunsAfterTenJiffiesThenEveryHundredAndStopsAtUnload)
{
    in_child([] {
        load();
        sim_time_advance_jiffies(9);
        EXPECT_EQ(sim_run_timers(), 0);
        sim_time_advance_jiffies(1);
        EXPECT_EQ(sim_run_timers(), 1);
        sim_time_advance_jiffies(99);
        EXPECT_EQ(sim_run_timers(), 0);
        sim_time_advance_jiffies(1);
        EXPECT_EQ(sim_run_timers(), 1);
        // both parts off: the timer still re-arms
        registers_command("h");
        sim_time_advance_jiffies(100);
        EXPECT_EQ(sim_run_timers(), 1);
        EXPECT_EQ(sim_pending_timers(), 1);
        done();
        EXPECT_EQ(sim_pending_timers(), 0);
    });
}

TEST(SwitchHealth, DropsNeedALineCardLinkAndCumulativeCountsGiveDifferences)
{
    in_child([] {
        load();
        sim_time_advance_jiffies(10);
        sim_run_timers();
        switch_model_reg_set(0x01800F00, 7);
        switch_model_mib_set(0, 23, 10); // port 0 drop counter (id 21)
        run_once();
        EXPECT_EQ(events(kDrop).size(), 0u) << "no line-card link";
        line_card_link_up();
        switch_model_reg_set(0x01800F00, 7);
        run_once();
        auto ev = events(kDrop);
        ASSERT_EQ(ev.size(), 2u);
        const std::vector<uint8_t> &b = ev[0].bytes;
        ASSERT_EQ(b.size(), 64u);
        EXPECT_EQ(le32(b, 0), 0x01800F00u);
        EXPECT_EQ(std::string((const char *)&b[4]), "Bridge Egress Filtered Packet Count");
        EXPECT_EQ(b[54] | b[55] << 8, 1);
        EXPECT_EQ(le32(b, 56), 7u);
        EXPECT_EQ(le32(b, 60), 0u);
        EXPECT_EQ(le32(ev[1].bytes, 0), 0x0401005Cu);
        EXPECT_EQ(le32(ev[1].bytes, 56), 10u);
        EXPECT_EQ(std::string((const char *)&ev[1].bytes[4]), "Port  0 (CPU) Drop Count           ");
        // read-clear: nothing the next time; cumulative 10 -> 10 -> 15
        sim_plend_clear();
        run_once();
        EXPECT_EQ(events(kDrop).size(), 0u);
        switch_model_mib_set(0, 23, 15);
        // port 23's count is looked at in the same run
        switch_model_mib_set(23, 23, 4);
        run_once();
        ev = events(kDrop);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(le32(ev[0].bytes, 56), 5u);
        EXPECT_EQ(le32(ev[0].bytes, 60), 15u);
        EXPECT_EQ(le32(ev[1].bytes, 0), 0x058102DCu);
        // a count that went backwards was reset: the reading is reported
        sim_plend_clear();
        switch_model_mib_set(0, 23, 3);
        run_once();
        ev = events(kDrop);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 56), 3u);
        done();
    });
}

TEST(SwitchHealth, FlowControlLevelsAndBufferLevels)
{
    in_child([] {
        load();
        sim_time_advance_jiffies(10);
        sim_run_timers();
        sim_plend_clear();
        uint32_t fc = 0;
        // 150 per interval: an event every run
        for (int i = 0; i < 3; i++) {
            fc += 150;
            switch_model_mib_set(15, 22, fc); // goodFcRcv, id 20
            run_once();
        }
        EXPECT_EQ(events(kFcLevel).size(), 3u);
        // then steady: the reading no longer moves, the level stays
        sim_plend_clear();
        run_once();
        EXPECT_EQ(events(kFcLevel).size(), 0u);
        // buffers 250, 350, 320, 400
        sim_plend_clear();
        for (uint32_t b : {250u, 350u, 320u, 400u}) {
            switch_model_reg_set(0x03000058, b);
            run_once();
        }
        auto ev = events(kBma);
        uint32_t want[5][3] = {{250, 0, 250}, {350, 250, 250}, {350, 250, 350}, {400, 320, 350}, {400, 320, 400}};
        ASSERT_EQ(ev.size(), 5u);
        for (int i = 0; i < 5; i++)
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(le32(ev[i].bytes, 4 * k), want[i][k]) << i << "," << k;
        // five readings of all ones
        sim_plend_clear();
        switch_model_mib_set(15, 22, 0xFFFFFFFF);
        run_once();
        ev = events(kReadErr);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 0), 0u);
        EXPECT_EQ(le32(ev[0].bytes, 4), 20u);
        done();
    });
}

TEST(SwitchHealth, SmallFlowControlRateReportsOnceThenDecays)
{
    in_child([] {
        load();
        sim_time_advance_jiffies(10);
        sim_run_timers();
        sim_plend_clear();
        switch_model_mib_set(15, 22, 40);
        run_once();
        switch_model_mib_set(15, 22, 80);
        run_once();
        auto ev = events(kFcLevel);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 0), 40u);
        // idle runs lower the level by one each: 39 pause frames report again
        for (int i = 0; i < 2; i++)
            run_once();
        sim_plend_clear();
        switch_model_mib_set(15, 22, 80 + 39);
        run_once();
        EXPECT_EQ(events(kFcLevel).size(), 1u);
        done();
    });
}

// A counter read below its last reading was cleared (the "c" command) or
// wrapped at 32 bits: the new reading is what was counted since, never
// the distance back to the old one.
TEST(SwitchHealth, CountersThatRestartGiveTheirNewReading)
{
    in_child([] {
        load();
        sim_time_advance_jiffies(10);
        sim_run_timers();
        switch_model_mib_set(15, 22, 1000); // goodFcRcv of port 15
        run_once();
        run_once();
        sim_plend_clear();
        registers_command("c f");
        ASSERT_EQ(switch_model_mib_get(15, 22), 0u);
        run_once();
        EXPECT_EQ(events(kFcLevel).size(), 0u) << "1000 pause frames that never came";
        switch_model_mib_set(15, 22, 0xFFFFFF00u);
        run_once();
        sim_plend_clear();
        switch_model_mib_set(15, 22, 0x40);
        run_once();
        auto ev = events(kFcLevel);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_GE(le32(ev[0].bytes, 0), 0x40u);
        EXPECT_LE(le32(ev[0].bytes, 0), 0x140u);

        // the debug pass's pause frames sent: 30 is reported, then after
        // a clear 10 are not
        registers_command("h");
        registers_command("d");
        switch_model_mib_set(7, 21, 100); // fcSent of port 7
        run_once();
        switch_model_mib_set(7, 21, 130);
        sim_plend_clear();
        run_once();
        ev = events(kFcSts);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 4), 30u);
        EXPECT_EQ(le32(ev[0].bytes, 8), 7u);
        switch_model_mib_set(7, 21, 10);
        sim_plend_clear();
        run_once();
        EXPECT_EQ(events(kFcSts).size(), 0u);
        // a first reading above 2^31 is a large count, not a negative one
        switch_model_mib_set(8, 21, 0x90000000u);
        sim_plend_clear();
        run_once();
        ev = events(kFcSts);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 8), 8u);
        EXPECT_EQ(le32(ev[0].bytes, 4), 0x7FFFFFFFu);
        done();
    });
}

TEST(SwitchHealth, DebugPassReportsQueueDepthAndPauseState)
{
    in_child([] {
        load();
        sim_time_advance_jiffies(10);
        sim_run_timers();
        registers_command("h");
        registers_command("d");
        sim_plend_clear();
        sim_printk_clear();
        switch_model_reg_set(0x01800200 + 3 * 0x1000, 11);
        switch_model_line(7, 1u << 6);
        switch_model_reg_set(0x03000100 + 7 * 4, 5);
        sim_violation_clear();
        run_once();
        EXPECT_TRUE(has_printk("fc_stat_monitor: "));
        EXPECT_TRUE(has_printk(": TxQ depth 11 port 3"));
        EXPECT_TRUE(has_printk("fc_stat_monitor: reached max desc value 5 for port 7"));
        auto ev = events(kFcSts);
        ASSERT_EQ(ev.size(), 1u);
        const std::vector<uint8_t> &b = ev[0].bytes;
        ASSERT_EQ(b.size(), 128u);
        EXPECT_EQ(le32(b, 0), 0x40u);
        EXPECT_EQ(le32(b, 8), 7u);
        EXPECT_EQ(le32(b, 12), 12u); // port 7's slot on the 18-slot chassis
        EXPECT_EQ(le32(b, 28 + 3 * 4), 11u);
        EXPECT_EQ(le32(b, 124), 5u);
        no_violations();
        done();
    });
}

TEST(SwitchHealth, StuckChipIsReportedAndTheMonitorGoesOnWhenItRecovers)
{
    in_child([] {
        load();
        sim_time_advance_jiffies(10);
        sim_run_timers();
        line_card_link_up();
        switch_model_latency(-1);
        run_once();
        auto ev = events(kReadErr);
        // seven drop registers and the buffer gauge
        EXPECT_EQ(ev.size(), 8u);
        EXPECT_TRUE(has_printk("s2s_fc_monitor: gcntGetMacCounters returned error"));
        EXPECT_EQ(sim_pending_timers(), 1);
        // the chip answers again: the next run reads and reports normally
        switch_model_latency(0);
        sim_plend_clear();
        switch_model_reg_set(0x020400E4, 2);
        run_once();
        EXPECT_EQ(events(kReadErr).size(), 0u);
        ev = events(kDrop);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 0), 0x020400E4u);
        EXPECT_EQ(events(kInit).size(), 0u);
        done();
    });
}

} // namespace
