// The MDIO master against its model: argument checks, command words, echo
// checks, time-outs, and two callers on one bus from process and timer
// context.
#include <atomic>
#include <thread>

#include "cctrl_test_util.h"
#include "mdio_model.h"
#include "cctrl_bus.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
}

using namespace cctrl_test;

namespace {

const char *const MDIO = "boardctl_mdio";

void load()
{
    fresh_card();
    ASSERT_EQ(mdio_model_setup(), 0);
    sim_plend_set_nofilter(MDIO, 100, 1);
    ASSERT_EQ(init_module(), 0);
    sim_log_clear();
}

void unload()
{
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

TEST(Mdio, BadArgumentsTouchNoRegister)
{
    struct Case {
        uint64_t phy, bus, reg;
        bool buf;
        const char *line;
    } cases[] = {
        {0, 0, 32, true, "INVALID arg(s)"},
        {32, 0, 3, true, "INVALID arg(s)"},
        {0x100000010ull, 0, 3, true, "INVALID arg(s)"},
        {16, 0, 3, false, "INVALID arg(s)"},
        {16, 2, 3, true, "Invalid MDIO bus instance (2)"},
        {16, 0x100000000ull, 3, true, "Invalid MDIO bus instance"},
    };
    in_child([&] {
        load();
        for (const Case &c : cases) {
            unsigned char b[2] = {0x12, 0x34};
            sim_plend_clear();
            EXPECT_EQ(cctrl_mdio_read(CCTRL_TW_TYPE_MDIO_SWITCH, c.phy, c.bus, c.reg,
                                      c.buf ? b : nullptr, 1, 0),
                      -EINVAL);
            EXPECT_TRUE(has_line(MDIO, 100, c.line)) << c.line;
            EXPECT_EQ(cctrl_mdio_write(CCTRL_TW_TYPE_MDIO_SWITCH, c.phy, c.bus, c.reg,
                                       c.buf ? b : nullptr, 1),
                      -EINVAL);
        }
        EXPECT_EQ(sim_log_count(), 0u);
        unload();
    });
}

TEST(Mdio, WriteCommandWordAndEcho)
{
    in_child([] {
        load();
        uint16_t *r0 = mdio_model_add_regs(0, 16);
        uint16_t *r1 = mdio_model_add_regs(1, 16);
        mdio_fault f{};
        f.busy_after = 3;
        mdio_model_fault(0, &f);
        unsigned char b[2] = {0x12, 0x34};
        EXPECT_EQ(cctrl_mdio_write(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1), 0);
        EXPECT_EQ(r0[3], 0x1234);
        auto w = accesses_at(phys(4, 0x0));
        std::vector<uint64_t> writes;
        for (const sim_access &a : w)
            if (a.kind == 'W')
                writes.push_back(a.value);
        EXPECT_EQ(writes, std::vector<uint64_t>{0x44701234u});
        // initial check, write, echo (the first of three busy reads), two
        // more busy reads, the idle read
        EXPECT_EQ(w.size(), 1u + 1 + 1 + 2 + 1);

        sim_log_clear();
        EXPECT_EQ(cctrl_mdio_write(CCTRL_TW_TYPE_MDIO_PHY, 16, 1, 3, b, 1), 0);
        EXPECT_EQ(r1[3], 0x1234);
        EXPECT_TRUE(accesses_at(phys(4, 0x0)).empty());
        EXPECT_FALSE(accesses_at(phys(4, 0x4)).empty());
        unload();
    });
}

TEST(Mdio, ReadCommandWordAndData)
{
    in_child([] {
        load();
        mdio_model_add_regs(0, 16)[3] = 0xabcd;
        unsigned char b[2] = {};
        EXPECT_EQ(cctrl_mdio_read(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1, 0), 0);
        EXPECT_EQ(b[0], 0xab);
        EXPECT_EQ(b[1], 0xcd);
        bool seen = false;
        for (const sim_access &a : accesses_at(phys(4, 0x0)))
            if (a.kind == 'W')
                seen = a.value == 0x48700000u;
        EXPECT_TRUE(seen);
        // an absent PHY reads all ones, as on a real bus
        EXPECT_EQ(cctrl_mdio_read(CCTRL_TW_TYPE_MDIO_PHY, 5, 0, 1, b, 1, 0), 0);
        EXPECT_EQ(b[0], 0xff);
        unload();
    });
}

TEST(Mdio, Failures)
{
    struct Case {
        const char *name;
        mdio_fault f;
        bool write;
        const char *line;
    } cases[] = {
        {"echo", {0, 0, 0, 0x00010000u}, true, "DATA MISMATCH EXP 0x44701234 RCV 0x44711234"},
        {"echo read", {0, 0, 0, 0x00800000u}, false, "DATA MISMATCH EXP 0x48700000"},
        {"initial busy", {-1, 0, 0, 0}, true, "initial busy check failed"},
        {"initial busy read", {-1, 0, 0, 0}, false, "initial busy check failed"},
        {"final busy", {0, -1, 0, 0}, true, "final busy check failed type 24 addr 0x10 inst 0 off 3 count 1"},
        {"no data", {0, 0, 1, 0}, false, "busy/data_avail check failed type 24 addr 0x10 inst 0 off 3, count 1"},
        {"busy forever", {0, -1, 0, 0}, false, "busy/data_avail check failed"},
    };
    in_child([&] {
        load();
        mdio_model_add_regs(0, 16);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            mdio_model_setup();
            mdio_model_add_regs(0, 16);
            mdio_model_fault(0, &c.f);
            sim_plend_clear();
            sim_log_clear();
            unsigned char b[2] = {0x12, 0x34};
            int rc = c.write ? cctrl_mdio_write(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1)
                             : cctrl_mdio_read(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1, 0);
            EXPECT_EQ(rc, -EFAULT);
            EXPECT_TRUE(has_line(MDIO, 100, c.line));
            if (c.f.busy_before < 0) {
                // exactly the bounded wait, and no command issued
                EXPECT_EQ(accesses_at(phys(4, 0)).size(), 1000u);
                EXPECT_EQ(mdio_model_commands(0), 0u);
                EXPECT_TRUE(has_line(MDIO, 100, "timed out"));
            }
        }
        unload();
    });
}

// Two callers on one bus, one of them in timer context: the bus lock keeps
// each command-response sequence whole, and nothing sleeps.
TEST(Mdio, ConcurrentCallersNeverInterleaveOrSleep)
{
    in_child([] {
        load();
        sim_violation_capture(1);
        sim_log_enable(0);
        mdio_model_add_regs(0, 1)[7] = 0x1111;
        mdio_model_add_regs(0, 2)[7] = 0x2222;
        mdio_fault f{};
        f.busy_after = 2;
        mdio_model_fault(0, &f);
        std::atomic<int> bad{0};
        auto worker = [&](unsigned phy, uint16_t want, bool timer) {
            if (timer)
                sim_enter_softirq();
            for (int i = 0; i < 20000; i++) {
                unsigned char b[2] = {};
                if (cctrl_mdio_read(CCTRL_TW_TYPE_MDIO_SWITCH, phy, 0, 7, b, 1, 0) != 0 ||
                    (b[0] << 8 | b[1]) != want)
                    bad++;
                if (timer && sim_atomic_depth() <= 0)
                    bad++;
            }
            if (timer)
                sim_leave_softirq();
        };
        std::thread a(worker, 1, 0x1111, true);
        std::thread b(worker, 2, 0x2222, false);
        a.join();
        b.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(mdio_model_overlaps(0), 0u);
        EXPECT_EQ(mdio_model_commands(0), 40000u);
        EXPECT_EQ(sim_violation_count(), 0u);
        for (size_t i = 0; i < sim_violation_count(); i++)
            ADD_FAILURE() << sim_violation_text(i);
        unload();
    });
}

TEST(Mdio, InterfaceQueries)
{
    EXPECT_TRUE(cctrl_is_valid_mdio_interface(CCTRL_TW_TYPE_MDIO_SERDES, 0));
    EXPECT_TRUE(cctrl_is_valid_mdio_interface(CCTRL_TW_TYPE_MDIO_PHY, 1));
    EXPECT_TRUE(cctrl_is_valid_mdio_interface(CCTRL_TW_TYPE_MDIO_SWITCH, 1));
    EXPECT_FALSE(cctrl_is_valid_mdio_interface(CCTRL_TW_TYPE_MDIO_SWITCH, 2));
    EXPECT_FALSE(cctrl_is_valid_mdio_interface(CCTRL_TW_TYPE_MDIO_PHY_COPPER, 0));
    EXPECT_FALSE(cctrl_is_valid_mdio_interface(CCTRL_TW_TYPE_SPD_SPROM, 0));
    EXPECT_EQ(cctrl_pfm_get_num_busses(), 2);
    EXPECT_EQ(cctrl_mdio_init(), 0);
}

} // namespace
