// The spine two-wire block's dispatcher against window 12: the opcode
// bounds, the register opcodes with their active-low fields, the status
// decode by slot, the per-slot error counters and the silent access.
#include <cstring>

#include "cctrl_test_util.h"
#include "cctrl_stw.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
}

using namespace cctrl_test;

namespace {

const char *const STW = "boardctl_stw";

void load(unsigned slot = 1)
{
    fresh_card();
    card_reg_set(11, 0x8, slot + 1);
    sim_plend_set_nofilter(STW, 100, 1);
    ASSERT_EQ(init_module(), 0);
    sim_plend_clear();
    sim_log_clear();
}

void unload()
{
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

cctrl_stw_params_t rec(int opcode, unsigned d0 = 0, unsigned d1 = 0)
{
    cctrl_stw_params_t p;
    memset(&p, 0, sizeof p);
    p.opcode = (cctrl_stw_opcode_t)opcode;
    p.data[0] = d0;
    p.data[1] = d1;
    return p;
}

TEST(Stw, OpcodeBoundsAndBusSelect)
{
    in_child([] {
        load();
        for (unsigned bad : {26u, 0xffffffffu, 0x80000000u}) {
            cctrl_stw_params_t p = rec((int)bad);
            sim_fail("down_interruptible", 0, 1); // would show if the lock were taken
            EXPECT_EQ(sys_card_ctrl_stw_ops(&p), -EINVAL) << bad;
            EXPECT_EQ(sim_fail_hits("down_interruptible"), 0);
            sim_fail_clear();
            EXPECT_TRUE(has_line(STW, 100, "INVALID STW opcode"));
        }
        for (int op : {22, 23}) {
            cctrl_stw_params_t p = rec(op, 0x11, 0x22), before = p;
            EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
            EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
        }
        card_reg_set(11, 0x4, 0);
        cctrl_stw_params_t p = rec(0, 1);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        EXPECT_EQ(card_reg(11, 0x4) >> 14 & 1, 1u);
        p = rec(0, 0);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        EXPECT_EQ(card_reg(11, 0x4) >> 14 & 1, 0u); // A select is active low
        p = rec(0, 2);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), -EINVAL);
        EXPECT_TRUE(has_line(STW, 100, "INVALID STW BUS 2"));
        sim_fail("down_interruptible", 0, 1);
        p = rec(9, 4);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), -512);
        sim_fail_clear();
        unload();
    });
}

TEST(Stw, RegisterOpcodes)
{
    struct Case {
        int op;
        unsigned d0, d1;
        uint32_t off, mask, want;
    } cases[] = {
        {1, 1, 0, 0x0, 0x3, 0x1},
        {1, 0, 1, 0x0, 0x3, 0x2},
        {2, 1, 0, 0x0, 1u << 9, 1u << 9},
        {3, 1, 0, 0x0, 1u << 27, 1u << 27},
        {4, 1, 0, 0x0, 1u << 28, 1u << 28},
        {5, 1, 0, 0x4, 0x1f, 0x1e},
        {6, 3, 0, 0x4, 0x3u << 5, 0x3u << 5},
        {7, 2, 0, 0x4, 0x3u << 7, 0x2u << 7},
        {8, 1, 0, 0x4, 0x3u << 9, 0x1u << 9},
    };
    in_child([&] {
        load();
        for (const Case &c : cases) {
            card_reg_set(12, 0x0, 0);
            card_reg_set(12, 0x4, 0);
            cctrl_stw_params_t p = rec(c.op, c.d0, c.d1);
            EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0) << c.op;
            EXPECT_EQ(card_reg(12, c.off) & c.mask, c.want) << c.op;
        }
        card_reg_set(12, 0x64, 0xab);
        cctrl_stw_params_t p = rec(14);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        EXPECT_EQ(p.data[0], 0xabu);
        unload();
    });
}

TEST(Stw, DecodeBySlot)
{
    struct Case {
        unsigned slot;
        uint32_t word;
        unsigned lc, sup, spine;
    } cases[] = {
        {8, 0x200a02, 0x101, 1, 1},
        {9, 0x200a02, 0x101, 1, 1},
        {0, 0x2000a2, 0x101, 1, 1},
        {5, 0x2000a2, 0x101, 1, 1},
        {2, 0x2000a2, 0xdead, 0xdead, 0xdead},
    };
    for (const Case &c : cases)
        in_child([&] {
            load(c.slot);
            card_reg_set(12, 0x18, c.word); // card presence
            cctrl_stw_params_t p = rec(16, 0xdead, 0xdead);
            p.data[2] = 0xdead;
            EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
            EXPECT_EQ(p.data[0], c.lc) << c.slot;
            EXPECT_EQ(p.data[1], c.sup) << c.slot;
            EXPECT_EQ(p.data[2], c.spine) << c.slot;
            unload();
        });
}

TEST(Stw, ErrorCountersPerSlot)
{
    in_child([] {
        load(8);
        card_reg_set(12, 0x1c, 0);                    // general-purpose status 0
        card_reg_set(12, 0x2c, (1u << 1) | (1u << 9)); // read PEC
        cctrl_stw_params_t p = rec(13);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        card_reg_set(12, 0x1c, 1u << 1);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        card_reg_set(12, 0x30, 1u << 24); // NACK
        p = rec(21);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        p = rec(25);
        for (unsigned &w : p.data)
            w = 0x5a5a5a5a;
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        // opcode 25 counts once more itself, then copies the counters
        EXPECT_EQ(p.data[1], 1u);
        EXPECT_EQ(p.data[9], 3u);
        EXPECT_EQ(p.data[25 + 24], 2u);
        for (unsigned i = 50; i < 100; i++)
            EXPECT_EQ(p.data[i], 0u) << i;
        EXPECT_EQ(p.data[100], 0x5a5a5a5au);
        unload();
    });
}

TEST(Stw, SilentAccessAndSpineActive)
{
    in_child([] {
        load();
        card_reg_set(12, 0xc, 1u << 16);
        cctrl_stw_params_t p = rec(10, 0x12, 0x34);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        uint32_t v = card_reg(12, 0xc);
        EXPECT_EQ(v >> 1 & 0x7f, 0x12u);
        EXPECT_EQ(v >> 8 & 0xff, 0x34u);
        EXPECT_EQ(v >> 16 & 1, 0u); // write op is active low
        card_reg_set(12, 0xc, 0x5cu << 17);
        p = rec(11, 0x12);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        EXPECT_EQ(card_reg(12, 0xc) >> 16 & 1, 1u);
        EXPECT_EQ(p.data[1], 0x5cu);

        // IM_ACTV_I asserted (bit 0 low): the hardware's view, else the
        // broadcast one; the field getter gives the register bits
        card_reg_set(12, 0x50, 0x1e);
        card_reg_set(12, 0x58, 0x1d);
        card_reg_set(11, 0x4, card_reg(11, 0x4) & ~1u);
        p = rec(24);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        EXPECT_EQ(p.data[0], 0x1eu);
        card_reg_set(11, 0x4, card_reg(11, 0x4) | 1u);
        EXPECT_EQ(sys_card_ctrl_stw_ops(&p), 0);
        EXPECT_EQ(p.data[0], 0x1du);
        unload();
    });
}

} // namespace
