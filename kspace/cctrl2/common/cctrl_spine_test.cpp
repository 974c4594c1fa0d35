// The spine controller path against a controller model behind stand-in
// services 448 and 449: the register sequence of each transfer, the
// release after every failure, the busy poll's timing and naps, and the
// first error of a multi-byte transfer.
#include <cstring>
#include <string>
#include <vector>

#include "cctrl_test_util.h"
#include "cctrl_bus.h"
#include "spine_model.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
int atw_spine_read(atw_device_t type, unsigned int inst, unsigned char addr, unsigned short offset,
                   unsigned char *buf, unsigned int count);
int atw_spine_write(atw_device_t type, unsigned int inst, unsigned char addr,
                    unsigned short offset, unsigned char *buf, unsigned int count);
}

using namespace cctrl_test;

namespace {

std::vector<std::string> log_of()
{
    std::vector<std::string> v;
    for (size_t i = 0; i < spine_model_log_count(); i++)
        v.push_back(spine_model_log(i));
    return v;
}

void fault(int busy, bool nack, int fail_at, int rc = -EIO)
{
    struct spine_fault f = {busy, nack ? 1 : 0, fail_at, rc};
    spine_model_fault(&f);
}

void load()
{
    fresh_card();
    sim_plend_set_nofilter("boardctl_stw", 100, 1);
    ASSERT_EQ(init_module(), 0);
    ASSERT_EQ(spine_model_setup(), 0);
    sim_plend_clear();
}

void unload()
{
    EXPECT_EQ(spine_model_bad_records(), 0u);
    spine_model_teardown();
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

// Page of instance 0 is (0 + 21) & 0x1f = 0x15.
const std::vector<std::string> one_byte_read = {
    "R1505", "W1505=a0", "W154a=00", "R150f", "W150f=03", "W1518=91", "W1519=05", "W151a=00",
    "R151c", "W151b=00", "R151c", "R151b", "R1505", "W1505=80",
};

TEST(Spine, OneByteReadSequence)
{
    in_child([&] {
        load();
        spine_model_set(0x1505, 0x80);
        spine_model_set(0x150f, 0x13);
        spine_model_set(0x151b, 0x5c);
        unsigned char b = 0;
        EXPECT_EQ(atw_spine_read(ATW_SENSOR_SPINE, 0, 0x48, 5, &b, 1), 0);
        EXPECT_EQ(b, 0x5c);
        EXPECT_EQ(log_of(), one_byte_read);
        unload();
    });
}

TEST(Spine, OneByteWriteAndPages)
{
    in_child([&] {
        load();
        unsigned char v = 0x42;
        // instance 11: (11 + 21) & 0x1f = 0
        EXPECT_EQ(atw_spine_write(ATW_SENSOR_SPINE, 11, 0x48, 7, &v, 1), 0);
        std::vector<std::string> want = {"R0005", "W0005=20", "W004a=00", "R000f", "W000f=00",
                                         "W0018=90", "W0019=07", "W001a=00", "R001c", "W001b=42",
                                         "R001c", "R0005", "W0005=00"};
        EXPECT_EQ(log_of(), want);
        unload();
    });
}

TEST(Spine, FailuresReleaseTheController)
{
    struct Case {
        const char *what;
        int busy, fail_at;
        bool nack;
        int rc;
        const char *line;
    } cases[] = {
        {"nack", 0, -1, true, -ENOTCONN, "I2C NACK"},
        {"busy", -1, -1, false, -ETIMEDOUT, "I2C busy 1"},
        {"service error in the address phase", 0, 6, false, -EIO, nullptr},
    };
    for (const Case &c : cases)
        in_child([&] {
            load();
            fault(c.busy, c.nack, c.fail_at);
            uint64_t t0 = sim_time_us();
            unsigned char b = 0;
            EXPECT_EQ(atw_spine_read(ATW_SENSOR_SPINE, 0, 0x48, 5, &b, 1), c.rc) << c.what;
            if (c.line) {
                EXPECT_TRUE(has_line("boardctl_stw", 100, c.line)) << c.what;
            }
            ASSERT_GE(spine_model_log_count(), 2u);
            EXPECT_EQ(log_of().back(), "W1505=00") << c.what;
            if (c.busy < 0) {
                EXPECT_EQ(spine_model_status_reads(), 300u);
                // 300 x 50 us of polling and six one-jiffy naps
                uint64_t dt = sim_time_us() - t0;
                EXPECT_GE(dt, 15000u);
                EXPECT_LT(dt, 15000u + 7 * 10000u);
            }
            unload();
        });
}

TEST(Spine, MultiByteReads)
{
    in_child([&] {
        load();
        spine_model_set(0x151b, 1);
        spine_model_set(0x154d, 2);
        spine_model_set(0x154e, 3);
        spine_model_set(0x154f, 4);
        unsigned char b[4] = {0};
        EXPECT_EQ(atw_spine_read(ATW_SPINE_4_BYTES, 0, 0x48, 5, b, 4), 0);
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[3], 4);
        std::vector<std::string> want = {"W154a=18", "R150f", "W150f=00", "W1518=91", "W1519=05",
                                         "W151a=00", "R151c", "W151b=00", "R151c", "R151b",
                                         "R154d", "R154e", "R154f", "W154a=00"};
        EXPECT_EQ(log_of(), want);
        for (const std::string &e : log_of())
            EXPECT_EQ(e.find("1505"), std::string::npos);

        spine_model_log_clear();
        EXPECT_EQ(atw_spine_read(ATW_SPINE_2_BYTES, 0, 0x48, 5, b, 2), 0);
        EXPECT_EQ(log_of().front(), "W154a=08");

        // a service error mid-way is returned and the length still closed
        spine_model_log_clear();
        fault(0, false, 9);
        EXPECT_EQ(atw_spine_read(ATW_SPINE_3_BYTES, 0, 0x48, 5, b, 3), -EIO);
        EXPECT_EQ(log_of().back(), "W154a=00");
        unload();
    });
}

TEST(Spine, FirstErrorOfSeveralBytes)
{
    in_child([&] {
        load();
        fault(0, true, -1);
        unsigned char b[2];
        EXPECT_EQ(atw_spine_read(ATW_SENSOR_SPINE, 0, 0x48, 5, b, 2), -ENOTCONN);
        EXPECT_EQ(atw_spine_write(ATW_SENSOR_SPINE, 0, 0x48, 5, b, 2), -ENOTCONN);
        EXPECT_EQ(atw_spine_read(ATW_SENSOR_SPINE, 0, 0x48, 5, b, 0), 0);
        unload();
    });
}

// The ATW face takes atw_lock around the spine path.
TEST(Spine, ThroughTheAtwFace)
{
    in_child([&] {
        load();
        spine_model_set(0x161b, 0x99); // instance 1: page 0x16
        unsigned char v = 0;
        EXPECT_EQ(sys_atw_read_uint8(ATW_SENSOR_SPINE, 1, 0x48, 5, &v, 0), 0);
        EXPECT_EQ(v, 0x99);
        unsigned short w = 0;
        spine_model_set(0x151b, 0x12);
        spine_model_set(0x154d, 0x34);
        EXPECT_EQ(sys_atw_read_uint16(ATW_SPINE_2_BYTES, 0, 0x48, 5, &w, 0), 0);
        EXPECT_EQ(w, 0x3412);
        unload();
    });
}

} // namespace
