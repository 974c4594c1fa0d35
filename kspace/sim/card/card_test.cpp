// The card model's registers through the stand-in's MMIO path, and its
// commands as boardsim sends them.
#include <gtest/gtest.h>

#include <cstring>

#include <ksim/model.h>
#include <ksim/sim.h>
#include "card.h"
#include "smbus_model.h"

extern "C" {
void *ioremap_nocache(uint64_t phys, unsigned long size);
void iounmap(volatile void *addr);
uint8_t readb(const volatile void *a);
uint32_t readl(const volatile void *a);
void writeb(uint8_t v, volatile void *a);
void writel(uint32_t v, volatile void *a);
uint8_t inb(unsigned long port);
void outb(uint8_t v, unsigned long port);
int sim_model_init(const char *args, sim_model_reply *reply);
int sim_model_command(const char *text, sim_model_reply *reply);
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

sim_model_reply g_reply;

int command(const char *text) { return sim_model_command(text, &g_reply); }

TEST_F(Card, Commands)
{
    EXPECT_EQ(command("reg 10 0x24 0x4"), 0);
    EXPECT_EQ(card_reg(10, 0x24), 4u);
    EXPECT_STREQ(g_reply.text, "win 10 off 0x24 = 0x00000004\n");
    ASSERT_EQ(g_reply.nvalues, 1);
    EXPECT_EQ(g_reply.value[0], 4u);
    EXPECT_EQ(command("cpint 0x40"), 0);
    EXPECT_EQ(card_reg(11, 0x24), 0x40u);
    EXPECT_EQ(g_reply.nvalues, 0);
}

// Each bad command is refused with its reason, and changes nothing.
TEST_F(Card, BadCommands)
{
    const struct {
        const char *text, *reason;
    } rows[] = {
        {"", "card command missing"},
        {"bogus 1", "unknown card command bogus"},
        {"reg 20 0", "window must be a number from 0 to 19"},
        {"reg 0 0x100", "offset must be a number from 0 to 255"},
        {"reg 0 x", "offset must be a number"},
        {"reg 0 0 1 2", "unexpected word 2"},
        {"cpint 0x8000000", "bits must be"},
        {"mdio dev 2 0", "bus must be a number from 0 to 1"},
        {"mdio get 0 3 1", "no device at mdio bus 0 phy 3"},
        {"mdio fault 0", "flags missing"},
        {"mdio fault 0 slow=1", "unknown fault flag slow=1 (flags: busy_before busy_after no_data echo_xor)"},
        {"mdio fault 0 busy_after=1 busy_after=2", "flag busy_after given twice"},
        {"mdio fault 0 busy_after=x", "bad value in busy_after=x"},
        {"smbus get 0x50 0", "no device at smbus address 0x50"},
        {"smbus eeprom 0x80 16", "address must be a number from 0 to 127"},
        {"smbus fault jam=1", "unknown fault flag jam=1"},
        {"pmbus set 0x20 0 1", "no device at pmbus address 0x20"},
        {"pmbus xfer 0", "no pmbus transaction 0"},
        {"pmbus fault nack", "unknown fault flag nack"},
        {"twowire atw pci fault none", "twowire atw pmb|spct"},
        {"twowire atw pmb fault outcome=late", "unknown outcome late (one of: ready ready_busy timeout pec nack never)"},
        {"twowire smb fault 8 a pec=1", "segment must be a number from 0 to 7"},
        {"twowire smb fault 0 c pec=1", "path a or b, not c"},
        {"twowire smb get 0 0xa0 0", "no device at smb segment 0 address 0xa0"},
        {"twowire bus", "twowire atw|smb"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(command(r.text), -22);
        EXPECT_NE(strstr(g_reply.error, r.reason), nullptr) << g_reply.error;
    }
    EXPECT_EQ(card_reg(0, 0x0), 0x00010001u);
}

// The bus models' devices and faults are reached through the commands.
TEST(CardModel, BusCommands)
{
    sim_reset();
    ASSERT_EQ(sim_model_init("bus=3", &g_reply), 0);
    EXPECT_EQ(command("mdio dev 1 16"), 0);
    EXPECT_EQ(command("mdio set 1 16 3 0xbeef"), 0);
    EXPECT_EQ(command("mdio get 1 16 3"), 0);
    EXPECT_EQ(g_reply.value[0], 0xbeefu);
    EXPECT_EQ(command("mdio fault 1 busy_before=-1"), 0);
    void *m = ioremap_nocache(card_win_phys(4), 8);
    EXPECT_NE(readl((char *)m + 4) & 0x20000000u, 0u) << "bus 1 busy for ever";
    EXPECT_EQ(command("mdio fault 1 none"), 0);
    EXPECT_EQ(readl((char *)m + 4) & 0x20000000u, 0u);
    iounmap(m);

    EXPECT_EQ(command("smbus eeprom 0x50 16"), 0);
    EXPECT_EQ(command("smbus set 0x50 15 0x7f"), 0);
    EXPECT_EQ(command("smbus get 0x50 16"), -22) << "past the eeprom's end";
    EXPECT_EQ(command("smbus sensor 0x18"), 0);
    EXPECT_EQ(command("smbus set 0x18 5 0x1234"), 0);
    EXPECT_EQ(smbus_model_sensor_get(0x18, 5), 0x1234u);
    EXPECT_EQ(command("smbus fault nack=1"), 0);
    outb(0x18 << 1 | 1, 0x4004);
    outb(0x48, 0x4002);
    EXPECT_EQ(inb(0x4000) & 0x04, 0x04) << "device error";
    EXPECT_EQ(command("smbus stats"), 0);
    EXPECT_EQ(g_reply.value[0], 1u);

    EXPECT_EQ(command("pmbus dev 0x20 8"), 0);
    EXPECT_EQ(command("pmbus fault busy_polls=2 nack=1"), 0);
    EXPECT_EQ(command("pmbus xfers"), 0);
    EXPECT_EQ(g_reply.value[0], 0u);

    EXPECT_EQ(command("twowire atw spct fault busy_polls=1 outcome=pec"), 0);
    EXPECT_EQ(command("twowire atw pmb set 0x56a0 0x5c"), 0);
    EXPECT_EQ(command("twowire atw pmb get 0x56a0"), 0);
    EXPECT_EQ(g_reply.value[0], 0x5cu);
    EXPECT_EQ(command("twowire smb dev 4 0xa1"), 0);
    EXPECT_STREQ(g_reply.text, "smb segment 4 0xa0: 256 bytes\n");
    EXPECT_EQ(command("twowire smb set 4 0xa0 7 9"), 0);
    EXPECT_EQ(command("twowire smb fault 4 b busy_polls=-1 pec=1"), 0);
    EXPECT_EQ(command("twowire smb stats 4 b"), 0);
    EXPECT_EQ(g_reply.nvalues, 2);
    EXPECT_NE(command("help"), -22);
    EXPECT_NE(strstr(g_reply.text, "card twowire smb fault"), nullptr);
    smbus_model_teardown();
    card_teardown();
}

// Init options: unknown ones are refused with the list.
TEST(CardModel, InitOptions)
{
    sim_reset();
    EXPECT_EQ(sim_model_init("bar=0xd0000000 len=0x400000 bus=4", &g_reply), 0);
    EXPECT_EQ(sim_model_init("speed=9", &g_reply), -22);
    EXPECT_NE(strstr(g_reply.error, "unknown option speed=9"), nullptr);
    EXPECT_EQ(sim_model_init("bus=300", &g_reply), -22);
    smbus_model_teardown();
    card_teardown();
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
