// The card model's registers through the stand-in's MMIO path.
#include <gtest/gtest.h>

#include <ksim/sim.h>
#include "card.h"

extern "C" {
void *ioremap_nocache(uint64_t phys, unsigned long size);
void iounmap(volatile void *addr);
uint8_t readb(const volatile void *a);
uint32_t readl(const volatile void *a);
void writeb(uint8_t v, volatile void *a);
void writel(uint32_t v, volatile void *a);
int sim_model_command(const char *cmd);
}

namespace {

struct Card : ::testing::Test {
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(card_setup(nullptr), 0);
    }
    void TearDown() override { card_teardown(); }

    // readl/writel of one window register, as a driver would reach it
    uint32_t rd(unsigned w, uint32_t off)
    {
        void *m = ioremap_nocache(card_win_phys(w), card_win_size(w));
        uint32_t v = readl((char *)m + off);
        iounmap(m);
        return v;
    }
    void wr(unsigned w, uint32_t off, uint32_t v)
    {
        void *m = ioremap_nocache(card_win_phys(w), card_win_size(w));
        writel(v, (char *)m + off);
        iounmap(m);
    }
};

TEST_F(Card, ResetValuesAndReadOnlyRegisters)
{
    EXPECT_EQ(rd(0, 0x0), 0x00010001u);
    EXPECT_EQ(rd(10, 0x0), 0xd8u);
    EXPECT_EQ(rd(11, 0x8), 0x02u);
    wr(0, 0x0, 0);
    wr(10, 0x0, 0);
    wr(11, 0x8, 0xff);
    EXPECT_EQ(rd(0, 0x0), 0x00010001u);
    EXPECT_EQ(rd(10, 0x0), 0xd8u);
    EXPECT_EQ(rd(11, 0x8), 0x02u);
    wr(0, 0x4, 0xceed0001);
    EXPECT_EQ(rd(0, 0x4), 0xceed0001u);
    EXPECT_EQ(card_win_phys(0), 0xd0000000u);
    EXPECT_EQ(card_win_phys(19), 0xd0004000u);
    EXPECT_EQ(card_win_phys(16), 0xfed51000u);
}

TEST_F(Card, WriteOneToClear)
{
    card_cp_int_raise(0xc8);
    wr(11, 0x24, 0x40);
    EXPECT_EQ(rd(11, 0x24), 0x88u);
    card_lpc_error(0x800b1234);
    wr(11, 0x30, 0x1234);
    EXPECT_EQ(rd(11, 0x30), 0x800b1234u) << "only bit 31 clears";
    wr(11, 0x30, 0x80000000);
    EXPECT_EQ(rd(11, 0x30), 0x000b1234u);
}

TEST_F(Card, SoftErrorEngine)
{
    EXPECT_EQ(rd(19, 0x10) & 0x1f, 1u);
    wr(19, 0xc, 14);
    EXPECT_EQ(rd(19, 0x10) & 0x1f, 1u);
    EXPECT_EQ(rd(19, 0x10) & 0x1f, 1u);
    EXPECT_EQ(rd(19, 0x10) & 0x1f, 0u);
    card_reg_set(19, 0x10, 1);
    card_sem_idle_after(-1);
    wr(19, 0xc, 14);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(rd(19, 0x10) & 0x1f, 1u);
    wr(19, 0xc, 3);
    EXPECT_EQ(card_reg(19, 0xc), 3u);
}

TEST_F(Card, AccessLogAndCounters)
{
    sim_log_clear();
    wr(12, 0x4, 0x55);
    EXPECT_EQ(rd(12, 0x4), 0x55u);
    ASSERT_EQ(sim_log_count(), 2u);
    sim_access a;
    ASSERT_EQ(sim_log_get(0, &a), 0);
    EXPECT_EQ(a.kind, 'W');
    EXPECT_EQ(a.addr, 0xfed50404u);
    EXPECT_EQ(a.value, 0x55u);
    ASSERT_EQ(sim_log_get(1, &a), 0);
    EXPECT_EQ(a.kind, 'R');
    EXPECT_EQ(card_reg_reads(12, 0x4), 1u);
    EXPECT_EQ(card_reg_writes(12, 0x4), 1u);
}

TEST_F(Card, OutsideTheWindowsAndNarrowAccesses)
{
    // inside the BAR but outside every window: all ones, writes dropped
    void *m = ioremap_nocache(0xd0001000, 4);
    EXPECT_EQ(readl(m), 0xffffffffu);
    writel(0, m);
    EXPECT_EQ(readl(m), 0xffffffffu);
    iounmap(m);
    card_reg_set(14, 0x4, 0x11223344);
    m = ioremap_nocache(card_win_phys(14) + 4, 4);
    EXPECT_EQ(readb((char *)m + 2), 0x22u);
    writeb(0xaa, (char *)m + 1);
    iounmap(m);
    EXPECT_EQ(card_reg(14, 0x4), 0x1122aa44u);
}

TEST_F(Card, RegisterHooks)
{
    struct Ctx {
        uint32_t last = 0;
    } ctx;
    static const card_reg_ops ops = {
        [](void *, unsigned, uint32_t, uint32_t stored) -> uint32_t { return stored | 0x10000000u; },
        [](void *c, unsigned, uint32_t, uint32_t, uint32_t v) -> uint32_t {
            static_cast<Ctx *>(c)->last = v;
            return v & 0xffff;
        },
    };
    ASSERT_EQ(card_reg_hook(4, 0x0, &ops, &ctx), 0);
    wr(4, 0x0, 0x48123456);
    EXPECT_EQ(ctx.last, 0x48123456u);
    EXPECT_EQ(rd(4, 0x0), 0x10003456u);
    EXPECT_EQ(card_reg_hook(4, 0x100, &ops, &ctx), -1);
}

TEST_F(Card, Commands)
{
    EXPECT_EQ(sim_model_command("reg 10 0x24 0x4"), 0);
    EXPECT_EQ(card_reg(10, 0x24), 4u);
    EXPECT_EQ(sim_model_command("cpint 0x40"), 0);
    EXPECT_EQ(card_reg(11, 0x24), 0x40u);
    EXPECT_EQ(sim_model_command("reg 20 0"), -22);
    EXPECT_EQ(sim_model_command("reg 0 0x100"), -22);
    EXPECT_EQ(sim_model_command("reg 0 x"), -22);
    EXPECT_EQ(sim_model_command(""), -22);
    EXPECT_EQ(sim_model_command("bogus 1"), -22);
}

TEST(CardSetup, SmallRegionAndNoDevice)
{
    sim_reset();
    card_config c;
    card_config_default(&c);
    c.iofpga_present = 0;
    ASSERT_EQ(card_setup(&c), 0);
    EXPECT_EQ(card_reg(10, 0x0), 0xd8u);
    card_teardown();
    sim_reset();
    card_config_default(&c);
    c.iofpga_bar_len = 0x3fffff;
    ASSERT_EQ(card_setup(&c), 0);
    card_teardown();
}

} // namespace
