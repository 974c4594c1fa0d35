// Module start and stop with their failure paths, the link interrupt from
// the chip model to the notices, and services 856-858 and card offline.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "sw_test_util.h"

using namespace cctrl_test;
using namespace sw_test;

namespace {

const uint32_t kMsk = 0x10004c; // CCTRL_SS_IO_IN_PIRQG_EOBC_MSK

struct PortCtrl {
    uint32_t cmd, port, val;
};

int msk()
{
    return (card_reg(1, 0x24) & 1) ? 1 : 0;
}

size_t registered()
{
    size_t n = 0;
    for (uint32_t id : {856u, 857u, 858u, 0x80000000u})
        n += (size_t)sim_srv_registered(id, 0);
    return n;
}

// Debug areas open before mgmtswitch starts (boardctl's).
int g_areas;

void load(int slotnum = 8)
{
    card(slotnum);
    g_areas = sim_plend_open_areas();
    sim_plend_clear();
    ASSERT_EQ(mgmtswitch_init_module(), 0);
}

void unload_and_check_clean()
{
    mgmtswitch_cleanup_module();
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(sim_irq_handlers(22), 0);
    EXPECT_EQ(sim_pending_timers(), 0);
    EXPECT_FALSE(sim_proc_exists("obru/hw/eobc_supsw"));
    EXPECT_EQ(sim_plend_open_areas(), g_areas);
    EXPECT_EQ(msk(), 0);
    done();
}

int port_ctrl(uint32_t cmd, uint32_t port, uint32_t val)
{
    PortCtrl *rec = static_cast<PortCtrl *>(sim_user_alloc(sizeof(PortCtrl)));
    *rec = PortCtrl{cmd, port, val};
    int rc = sim_srv_invoke_user(856, 0, rec);
    sim_user_free(rec);
    return rc;
}

TEST(SwitchModule, LoadAndUnloadOnSlotNumberEight)
{
    in_child([] {
        size_t kmem = sim_kmem_live();
        load(8);
        EXPECT_EQ(registered(), 4u);
        EXPECT_EQ(sim_irq_handlers(22), 1);
        EXPECT_EQ(msk(), 1);
        EXPECT_EQ(switch_model_reg(0x34) & 0x2A80, 0x2A80u);
        EXPECT_EQ(sim_pending_timers(), 1);
        EXPECT_EQ(events(0x12E0000).size(), 2u);
        EXPECT_TRUE(has_printk("sup_port_mapping_init: Slot_num fetched 8"));
        char dump[8192];
        sim_srv_dump(dump, sizeof dump);
        EXPECT_NE(std::string(dump).find("0x80000000 - 100 0 eobc_supsw_offline"), std::string::npos);
        unload_and_check_clean();
        EXPECT_EQ(sim_kmem_live(), kmem);
    });
}

TEST(SwitchModule, EveryStartFailureUndoesExactlyWhatWasDone)
{
    struct Case {
        const char *what;
        int slotnum;
        const char *site;
        size_t want_registered;
        bool want_proc;
    } cases[] = {
        {"no debug area", 8, "plend_dbg_init", 0, false},
        {"no history", 8, "plend_hist_init", 0, false},
        {"no slot map", 3, nullptr, 0, false},
        {"no /proc tree", 8, "proc_create", 0, false},
        {"registry refuses", 8, "srv_register", 0, false},
        {"no IRQ", 8, "request_irq", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&c] {
            card(c.slotnum);
            g_areas = sim_plend_open_areas();
            if (c.site) {
                ASSERT_EQ(sim_fail(c.site, 0, 1), 0);
            }
            EXPECT_EQ(mgmtswitch_init_module(), 0);
            sim_fail_clear();
            EXPECT_EQ(registered(), c.want_registered);
            EXPECT_EQ(sim_irq_handlers(22), 0);
            EXPECT_EQ(sim_pending_timers(), 0);
            EXPECT_EQ(sim_proc_exists("obru/hw/eobc_supsw"), c.want_proc);
            EXPECT_EQ(sim_plend_open_areas(), g_areas);
            unload_and_check_clean();
        });
    }
    // the chip write of step 8 fails: the IRQ and enable are undone too
    in_child([] {
        card(8);
        g_areas = sim_plend_open_areas();
        switch_model_stall(1, 0x34);
        EXPECT_EQ(mgmtswitch_init_module(), 0);
        switch_model_stall(0, 0);
        EXPECT_EQ(sim_irq_handlers(22), 0);
        EXPECT_EQ(msk(), 0);
        EXPECT_EQ(registered(), 0u);
        unload_and_check_clean();
    });
}

// The link interrupt comes while the chip write of step 8 stalls: the
// failed start leaves no link scan queued to run after the module is gone.
// The interrupt is raised from a second thread inside that window; an
// attempt whose thread came too late is made again.
TEST(SwitchModule, FailedStartLeavesNoLinkScanQueued)
{
    int st = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            card(8);
            std::atomic<bool> done{false};
            std::atomic<int> raised{0};
            switch_model_stall(1, 0x34);
            std::thread t([&] {
                while (!done && msk() == 0) {
                }
                if (done)
                    return;
                // a link change pending on port 0, seen on the INT pin
                switch_model_reg_set(0x04004004, 2);
                switch_model_reg_set(0x04004000, 2);
                switch_model_reg_set(0x34, 0x2A80);
                raised = sim_raise_irq(22);
            });
            int rc = mgmtswitch_init_module();
            done = true;
            t.join();
            switch_model_stall(0, 0);
            if (rc != 0 || raised != 1)
                _exit(rc ? 1 : 2);
            bool clean = sim_irq_handlers(22) == 0 && msk() == 0 && sim_pending_work() == 0;
            mgmtswitch_cleanup_module();
            sim_run_work();
            clean = clean && msk() == 0 && sim_violation_count() == 0;
            if (!clean)
                fprintf(stderr, "pending work %d, enable %d, violations %zu\n", sim_pending_work(), msk(),
                        sim_violation_count());
            cleanup_module();
            _exit(clean ? 0 : 1);
        }
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 2)
            break;
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 2)
        GTEST_SKIP() << "the interrupt never came inside the window";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

TEST(SwitchModule, LinkInterruptReachesTheNoticesInOrder)
{
    in_child([] {
        load(8);
        // port 16 is slot 1 on the 18-slot chassis
        EXPECT_EQ(port_ctrl(1, 1, 1), 0);
        switch_model_line(16, 1);
        EXPECT_EQ(sim_raise_irq(22), 1);
        EXPECT_EQ(msk(), 0);
        EXPECT_EQ(sim_run_work(), 1);
        EXPECT_EQ(msk(), 1);
        auto n = notices();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0], std::make_pair(783u, 1u));
        auto ev = events(0x12E0004);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 0), 16u);
        EXPECT_EQ(le32(ev[0].bytes, 4), 1u);
        EXPECT_EQ(le32(ev[0].bytes, 8), 1u);
        // nothing pending: not ours
        EXPECT_EQ(sim_raise_irq(22), 0);
        // 0x401 is down; port 15 (the other supervisor, slot 10) and a
        // line card in one scan: 783 before 785
        sim_srv_fake_log_clear();
        EXPECT_EQ(port_ctrl(1, 10, 3), 0);
        switch_model_line(16, 0x401);
        switch_model_line(15, 1);
        EXPECT_EQ(sim_raise_irq(22), 1);
        sim_run_work();
        n = notices();
        ASSERT_EQ(n.size(), 2u);
        EXPECT_EQ(n[0], std::make_pair(783u, 0u));
        EXPECT_EQ(n[1], std::make_pair(785u, 1u << 9));
        // a slot-0 port is scanned but sends nothing
        sim_srv_fake_log_clear();
        EXPECT_EQ(hwPpWriteRegBitMask(0, 0x04004004, 1u << 3, 1u << 3), 0);
        switch_model_line(2, 1);
        EXPECT_EQ(sim_raise_irq(22), 1);
        sim_run_work();
        EXPECT_EQ(notices().size(), 0u);
        unload_and_check_clean();
    });
}

TEST(SwitchModule, UnloadWithALinkScanQueuedLeavesTheBoardInterruptOff)
{
    in_child([] {
        load(8);
        EXPECT_EQ(port_ctrl(1, 1, 1), 0);
        switch_model_line(16, 1);
        EXPECT_EQ(sim_raise_irq(22), 1);
        EXPECT_EQ(sim_pending_work(), 1);
        // the scan is cancelled before the enable is cleared for good
        mgmtswitch_cleanup_module();
        EXPECT_EQ(sim_pending_work(), 0);
        EXPECT_EQ(sim_run_work(), 0);
        EXPECT_EQ(msk(), 0);
        unload_and_check_clean();
    });
}

TEST(SwitchModule, PortControlService)
{
    in_child([] {
        load(8);
        uint32_t mc16 = internalGprtGetRegAddress(16, 0), mc0 = internalGprtGetRegAddress(0, 0);
        uint32_t mc15 = internalGprtGetRegAddress(15, 0);
        struct Case {
            uint32_t slot, state;
            int rc;
            uint32_t reg;
            int enabled; // -1: not checked
            uint32_t mask_addr, mask_bit;
            int masked;
        } cases[] = {
            {9, 0, 38, mc0, 1, 0x04004004, 1u << 1, 0},
            {9, 3, 0, mc0, 1, 0x04004004, 1u << 1, 1},
            {9, 2, 0, mc0, 1, 0x04004004, 1u << 1, 0},
            {9, 4, 0, mc0, 0, 0x04004004, 1u << 1, 0},
            {9, 5, 0, mc0, 1, 0x04004004, 1u << 1, 0},
            {9, 6, 38, mc0, 1, 0x04004004, 1u << 1, 0},
            {10, 1, 0, mc15, 1, 0x05004004, 1u << 4, 1},
            {10, 0, 0, mc15, 1, 0x05004004, 1u << 4, 0},
            {10, 4, 38, mc15, 1, 0x05004004, 1u << 4, 0},
            {1, 0, 0, mc16, 0, 0x05004004, 1u << 5, 0},
            {1, 1, 0, mc16, 1, 0x05004004, 1u << 5, 1},
            {1, 2, 38, mc16, 1, 0x05004004, 1u << 5, 1},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(port_ctrl(1, c.slot, c.state), c.rc) << c.slot << "/" << c.state;
            EXPECT_EQ((int)(switch_model_reg(c.reg) & 1), c.enabled) << c.slot << "/" << c.state;
            EXPECT_EQ((switch_model_reg(c.mask_addr) & c.mask_bit) != 0, c.masked != 0) << c.slot << "/" << c.state;
        }
        EXPECT_EQ(events(0x12E0008).size(), sizeof(cases) / sizeof(cases[0]));
        // slot 0, a slot not in the map, command 3, a record that faults
        EXPECT_EQ(port_ctrl(1, 0, 1), -14);
        EXPECT_EQ(port_ctrl(1, 19, 1), -14);
        EXPECT_EQ(port_ctrl(3, 1, 1), -38);
        EXPECT_EQ(sim_srv_invoke_user(856, 0, sim_user_alloc(8)), -14);
        EXPECT_EQ(sim_srv_invoke(856, 0, 0, nullptr), -22);
        // command 2: serdes loop on port 5, then the flush
        EXPECT_EQ(port_ctrl(2, 5, 1), 0);
        EXPECT_EQ((switch_model_reg(internalGprtGetRegAddress(5, 4)) >> 16) & 1, 1u);
        EXPECT_EQ(events(0x12E0003).size(), 1u);
        EXPECT_EQ(switch_model_reg(0x06000004) & 0x1f, 1u);
        unload_and_check_clean();
    });
}

TEST(SwitchModule, ActiveLinkStatusAndOfflineServices)
{
    in_child([] {
        load(8);
        uint32_t an0 = internalGprtGetRegAddress(0, 2);
        EXPECT_EQ(sim_srv_invoke(857, 0, 0, nullptr), 0);
        EXPECT_EQ((switch_model_reg(0x0A000004) >> 9) & 0x1ff, 0x102u);
        EXPECT_EQ((switch_model_reg(an0) >> 6) & 1, 0u);
        EXPECT_EQ(sim_srv_invoke(857, 0, 0, (void *)1), 0);
        EXPECT_EQ((switch_model_reg(0x0A000004) >> 9) & 0x1ff, 0x103u);
        EXPECT_EQ((switch_model_reg(an0) >> 6) & 1, 1u);
        // 858 on an idle system: 783 with the bitmap, no 785
        EXPECT_EQ(sim_srv_invoke(858, 0, 0, nullptr), 38);
        auto n = notices();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0], std::make_pair(783u, 0u));
        switch_model_line(15, 1);
        sim_srv_fake_log_clear();
        EXPECT_EQ(sim_srv_invoke(858, 0, 0, nullptr), 38);
        n = notices();
        ASSERT_EQ(n.size(), 2u);
        EXPECT_EQ(n[1], std::make_pair(785u, 1u << 9));
        // card offline with the chip out of reach: the ports are still
        // enabled, so the handler fails
        mdio_fault no_data{};
        no_data.no_data = 1;
        mdio_model_fault(0, &no_data);
        EXPECT_NE(sim_srv_invoke(0x80000000u, 0, 0, nullptr), 0);
        mdio_fault none{};
        mdio_model_fault(0, &none);
        EXPECT_EQ(switch_model_reg(internalGprtGetRegAddress(1, 0)) & 1, 1u);
        // card offline: ports 1-23 disabled, port 0 stays
        EXPECT_EQ(sim_srv_invoke(0x80000000u, 0, 0, nullptr), 0);
        EXPECT_EQ(switch_model_reg(internalGprtGetRegAddress(0, 0)) & 1, 1u);
        for (uint8_t p = 1; p < 24; p++)
            EXPECT_EQ(switch_model_reg(internalGprtGetRegAddress(p, 0)) & 1, 0u) << (int)p;
        unload_and_check_clean();
    });
}

TEST(SwitchModule, SlotTableRows)
{
    struct Case {
        int slotnum;
        bool map;
        int this_sup, other_sup, t_this, t_other;
    } cases[] = {
        {0, true, 1, 2, 1, 2}, {1, true, 2, 1, 2, 1}, {4, true, 5, 6, 5, 6},
        {5, true, 6, 5, 6, 5}, {8, true, 9, 16, 9, 10}, {9, true, 16, 9, 10, 9},
        {3, false, 0, 0, 0, 0}, {12, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        in_child([&c] {
            load(c.slotnum);
            EXPECT_EQ(port2slot != nullptr, c.map) << c.slotnum;
            if (c.map) {
                EXPECT_EQ(this_sup_slot, c.this_sup);
                EXPECT_EQ(other_sup_slot, c.other_sup);
                EXPECT_EQ(t_this_sup_slot, c.t_this);
                EXPECT_EQ(t_other_sup_slot, c.t_other);
                EXPECT_EQ((int)port2slot[0], c.t_this);
                EXPECT_EQ((int)port2slot[15], c.t_other);
            }
            unload_and_check_clean();
        });
    }
}

} // namespace
