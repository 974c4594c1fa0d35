// The SMBus host against its model: exact port sequences, word layout,
// bounded waits and retries, and the first failure of a multi-byte move.
#include "cctrl_test_util.h"
#include "smbus_model.h"
#include "cctrl_bus.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
}

using namespace cctrl_test;

namespace {

const char *const SPD = "boardctl_spd";

void load()
{
    fresh_card();
    ASSERT_EQ(smbus_model_setup(), 0);
    sim_plend_set_nofilter(SPD, 100, 1);
    ASSERT_EQ(init_module(), 0);
    sim_log_clear();
}

void unload()
{
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

std::vector<std::pair<uint64_t, uint64_t>> port_writes()
{
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (const sim_access &a : all_accesses())
        if (a.kind == 'O')
            v.push_back({a.addr, a.value});
    return v;
}

TEST(SmbusSpd, ByteReadsFollowThePortSequence)
{
    in_child([] {
        load();
        uint8_t *mem = smbus_model_add_eeprom(0x50, 256);
        for (int i = 0; i < 256; i++)
            mem[i] = (uint8_t)(0x90 + i);
        unsigned char buf[4] = {};
        EXPECT_EQ(spd_read8(0x50, 0, buf, 4), 0);
        EXPECT_EQ(buf[0], 0x90);
        EXPECT_EQ(buf[3], 0x93);
        std::vector<std::pair<uint64_t, uint64_t>> want;
        for (uint64_t i = 0; i < 4; i++) {
            want.push_back({0x4000, 0x7e});
            want.push_back({0x4003, i});
            want.push_back({0x4004, 0xa1});
            want.push_back({0x4002, 0x48});
            want.push_back({0x4000, 0x5e});
        }
        EXPECT_EQ(port_writes(), want);
        EXPECT_EQ(smbus_model_overlaps(), 0u);
        unload();
    });
}

TEST(SmbusSpd, WordsTakeTwoBytesEach)
{
    in_child([] {
        load();
        smbus_model_add_sensor(0x18);
        smbus_model_sensor_set(0x18, 5, 0xc1a2);
        smbus_model_sensor_set(0x18, 6, 0x0b3c);
        unsigned char buf[4] = {};
        EXPECT_EQ(spd_read16(0x18, 5, buf, 2), 0);
        // data 0 (sent first) lands in byte 1, data 1 in byte 0
        EXPECT_EQ(buf[1], 0xc1);
        EXPECT_EQ(buf[0], 0xa2);
        EXPECT_EQ(buf[3], 0x0b);
        EXPECT_EQ(buf[2], 0x3c);

        unsigned char w[4] = {0x44, 0x33, 0x22, 0x11};
        sim_log_clear();
        EXPECT_EQ(spd_write16(0x18, 1, w, 2), 0);
        EXPECT_EQ(smbus_model_sensor_get(0x18, 1), 0x3344);
        EXPECT_EQ(smbus_model_sensor_get(0x18, 2), 0x1122);
        // a write puts byte 1 in data 0 and byte 0 in data 1
        auto pw = port_writes();
        ASSERT_GE(pw.size(), 5u);
        EXPECT_EQ(pw[3], (std::pair<uint64_t, uint64_t>{0x4005, 0x33}));
        EXPECT_EQ(pw[4], (std::pair<uint64_t, uint64_t>{0x4006, 0x44}));

        uint8_t *mem = smbus_model_add_eeprom(0x51, 16);
        unsigned char b[2] = {0xa5, 0x5a};
        EXPECT_EQ(spd_write8(0x51, 7, b, 2), 0);
        EXPECT_EQ(mem[7], 0xa5);
        EXPECT_EQ(mem[8], 0x5a);
        unload();
    });
}

TEST(SmbusSpd, FailuresAreBoundedAndReported)
{
    struct Case {
        const char *name;
        smbus_fault f;
        unsigned count;
        int rc;
        unsigned starts;
    } cases[] = {
        {"bus error storm", {0, 0, 0, -1, 0, 0}, 1, -ENOTCONN, 4},
        {"two bus errors, then done", {0, 0, 0, 2, 0, 0}, 1, 0, 3},
        {"failed for ever", {0, 0, 0, 0, -1, 0}, 1, -ENOTCONN, 4},
        {"device error, not repeated", {0, 0, 0, 0, 0, 1}, 1, -ENOTCONN, 1},
        {"first byte fails, second would pass", {0, 0, 0, 0, 0, 1}, 2, -ENOTCONN, 1},
        {"busy for some polls", {0, 50, 0, 0, 0, 0}, 2, 0, 2},
        {"never done", {0, 0, 1, 0, 0, 0}, 1, -ETIMEDOUT, 1},
        {"busy before any start", {-1, 0, 0, 0, 0, 0}, 1, -ETIMEDOUT, 0},
    };
    in_child([&] {
        load();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            smbus_model_setup();
            smbus_model_add_eeprom(0x50, 256);
            smbus_model_fault(&c.f);
            sim_log_clear();
            uint64_t t0 = sim_time_us();
            unsigned char buf[2] = {};
            EXPECT_EQ(spd_read8(0x50, 0, buf, c.count), c.rc);
            EXPECT_EQ(smbus_model_starts(), c.starts);
            // each wait gives up after about 5 ms of polling
            EXPECT_LT(sim_time_us() - t0, 40000u);
        }
        smbus_model_setup();
        sim_plend_clear();
        unsigned char buf[1] = {};
        EXPECT_EQ(spd_read8(0x52, 3, buf, 1), -ENOTCONN);
        EXPECT_TRUE(has_line(SPD, 100, "addr 0x52 offset 3Data:0 status: 0x00000004"));
        unload();
    });
}

} // namespace
