// The two-wire front end against the card's bus models: the TW bounds and
// dispatch, MDIO retries in atomic context, byte orders, the retry-log
// limiter, the statistics, group writes, partial transfers and the
// device-type dispatch of the ATW face.
#include <cstring>

#include "cctrl_test_util.h"
#include "mdio_model.h"
#include "pmbus_model.h"
#include "smbus_model.h"
#include "cctrl_bus.h"

extern "C" {
// Declared with C linkage so that the names match the C objects. The tests drive the module
// through its real entry points, so each load needs a matching unload.
int init_module(void);
void cleanup_module(void);
int sys_cctrl_tw_read_inc(cctrl_tw_type_t type, cctrl_tw_addr_t addr, cctrl_tw_inst_t inst,
                          cctrl_tw_offset_t offset, p_cctrl_tw_data_t data, size_t count,
                          unsigned char retry_flag);
}

using namespace cctrl_test;

namespace {

const char *const ATW = "boardctl_atw";

// The bus models are set up before init_module, so the module finds them when it starts. The logs
// are cleared afterwards, which leaves a test with only the lines it causes itself. A failed
// ASSERT in here returns from load but doesn't stop the test body that called it.
void load()
{
    fresh_card();
    ASSERT_EQ(mdio_model_setup(), 0);
    ASSERT_EQ(pmbus_model_setup(), 0);
    ASSERT_EQ(smbus_model_setup(), 0);
    sim_plend_set_nofilter(ATW, 100, 1);
    sim_plend_set_nofilter("boardctl_pmbio", 100, 1);
    ASSERT_EQ(init_module(), 0);
    sim_log_clear();
    sim_rekl_clear();
    sim_plend_clear();
}

void unload()
{
    cleanup_module();
    // After cleanup_module no log area may be left open, so each test also checks the module for
    // leaked areas.
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

// Counts a line only if it carries id 510 and level 0, so a retry message sent under another id or
// level shows up as a missing line. The starting values 0 and -1 can't match by themselves.
size_t rekl_with(const char *needle)
{
    size_t n = 0;
    for (size_t i = 0; i < sim_rekl_count(); i++) {
        int id = 0, lvl = -1;
        const char *t = sim_rekl_text(i, &id, &lvl);
        if (strstr(t, needle) && id == 510 && lvl == 0)
            n++;
    }
    return n;
}

TEST(TwoWire, TwBoundsAndTypes)
{
    // The rows sit on both sides of each limit: 250 + 7 is 257, one past 256, and 0xfff0 + 16 is
    // exactly 0x10000 and passes. For ~0 - 3 with 16 the sum wraps to 12, so a check that added
    // first would let it through. Types 27 and -2 are refused before the bound is looked at.
    struct Case {
        int type;
        uint64_t off;
        size_t count;
        int rc;
        const char *line; // expected error line, or nullptr for none about the bound
    } cases[] = {
        {24, 250, 7, -EINVAL, "Invalid offset + count (257) type 24"},
        {19, 0xfff0, 16, -EINVAL, nullptr}, // passes the bound, no channel for type 19
        {19, 0xfff1, 16, -EINVAL, "Invalid offset + count (65537) type 19"},
        {19, ~0ull - 3, 16, -EINVAL, "Invalid offset + count"},
        {24, 0, ~(size_t)0, -EINVAL, "Invalid offset + count"},
        {27, 0, 1, -EINVAL, nullptr},
        {-2, 0, 1, -EINVAL, nullptr},
        {2, 0, 1, -EINVAL, nullptr}, // no twobus channel for the crossbar FPGA
    };
    in_child([&] {
        load();
        for (const Case &c : cases) {
            // Sixteen bytes are enough even for the row with the largest count, because each row
            // is refused before data is touched.
            unsigned char b[16] = {0};
            sim_plend_clear();
            sim_log_clear();
            EXPECT_EQ(sys_cctrl_tw_read((cctrl_tw_type_t)c.type, 16, 0, c.off, b, c.count, 0), c.rc)
                << c.type << " " << c.off;
            EXPECT_EQ(sys_cctrl_tw_write((cctrl_tw_type_t)c.type, 16, 0, c.off, b, c.count, 0), c.rc);
            if (c.line) {
                EXPECT_TRUE(has_line(ATW, 100, c.line)) << c.line;
            } else {
                EXPECT_FALSE(has_line(ATW, 100, "Invalid offset + count")) << c.type;
            }
            EXPECT_EQ(mdio_model_commands(0), 0u);
        }
        // The range asked for is valid, so the refusal also holds for types 19 and 20, which get
        // past the type test.
        for (int t = -1; t < 27; t++) {
            unsigned char b[2];
            EXPECT_EQ(sys_cctrl_tw_read_inc((cctrl_tw_type_t)t, 16, 0, 0, b, 2, 0), -EINVAL) << t;
        }
        unsigned sig = 7;
        EXPECT_EQ(sys_cctrl_tw_is_set(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 0, &sig), 0);
        unload();
    });
}

TEST(TwoWire, MdioRetriesAndAttempts)
{
    in_child([&] {
        load();
        // One register is 16 bits wide, so a count of 1 fills both bytes of b, the high byte 0xab
        // first.
        mdio_model_add_regs(0, 16)[3] = 0xabcd;
        unsigned char b[2] = {0};
        EXPECT_EQ(sys_cctrl_tw_read(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1, 1), 0);
        EXPECT_EQ(b[0], 0xab);
        EXPECT_EQ(b[1], 0xcd);
        // A first attempt that succeeds must leave no retry line.
        EXPECT_EQ(sim_rekl_count(), 0u);

        // a PHY that is absent never answers: every attempt fails
        struct Case {
            // Flag 7 stands for any nonzero value and must give three attempts like 1. Together
            // the rows log 3 + 1 + 3 = 7 lines, which stays within the eight that
            // RetryLogLimiterPerKind sees pass.
            unsigned char retry;
            size_t lines;
        } cases[] = {{1, 3}, {0, 1}, {7, 3}};
        mdio_model_fault(0, nullptr);
        for (const Case &c : cases) {
            sim_rekl_clear();
            struct mdio_fault f = {0, 0, -1, 0};
            mdio_model_fault(0, &f);
            int rc = sys_cctrl_tw_read(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1, c.retry);
            EXPECT_LT(rc, 0);
            EXPECT_EQ(rekl_with("TW retries in sys_cctrl_tw_read(): type 24 addr 0x10 inst 0 off 3"),
                      c.lines);
            // The number after count is the attempt index, so each call has one line with 0, and
            // the third attempt shows 2.
            EXPECT_EQ(rekl_with("count 0 rc"), 1u);
            if (c.lines == 3) {
                EXPECT_EQ(rekl_with("count 2 rc"), 1u);
            }
        }
        unload();
    });
}

// The MDIO path must not sleep: mgmtswitch calls it from its timer.
// The I2C path sleeps, which the stand-in reports, proving the check.
TEST(TwoWire, MdioRunsInAtomicContext)
{
    in_child([&] {
        load();
        mdio_model_add_regs(0, 16);
        // Violations are counted from here on, so the MDIO half can require 0 and the I2C half
        // more than 0.
        sim_violation_capture(1);
        unsigned char b[2] = {0x12, 0x34};
        sim_enter_softirq();
        EXPECT_EQ(sys_cctrl_tw_write(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1, 0), 0);
        EXPECT_EQ(sys_cctrl_tw_read(CCTRL_TW_TYPE_MDIO_SWITCH, 16, 0, 3, b, 1, 0), 0);
        sim_leave_softirq();
        EXPECT_EQ(sim_violation_count(), 0u);
        sim_i2c_add_mem(0, 0x48, 16);
        sim_enter_softirq();
        // The result is ignored: only the wait for atw_lock in softirq matters here.
        sys_cctrl_tw_read(CCTRL_TW_TYPE_TEMP_SENSOR, 0x48, 0, 0, b, 1, 0);
        sim_leave_softirq();
        EXPECT_GT(sim_violation_count(), 0u);
        sim_violation_clear();
        sim_violation_capture(0);
        unload();
    });
}

TEST(TwoWire, I2cTypesThroughTheMaster)
{
    in_child([&] {
        load();
        ASSERT_EQ(sim_i2c_add_mem(0, 0x48, 32), 0);
        uint8_t *mem = sim_i2c_mem(0, 0x48);
        mem[4] = 0x11;
        mem[5] = 0x22;
        unsigned char b[2] = {0};
        EXPECT_EQ(sys_cctrl_tw_read(CCTRL_TW_TYPE_TEMP_SENSOR, 0x48, 0, 4, b, 2, 0), 0);
        EXPECT_EQ(b[0], 0x11);
        EXPECT_EQ(b[1], 0x22);
        unsigned char w[2] = {0xaa, 0xbb};
        // tw_rw uses bus 0 for the board SPROM type as well, so the write lands in the same memory
        // as the sensor read above.
        EXPECT_EQ(sys_cctrl_tw_write(CCTRL_TW_TYPE_BOARD_SPROM, 0x48, 0, 8, w, 2, 0), 0);
        EXPECT_EQ(mem[8], 0xaa);
        EXPECT_EQ(mem[9], 0xbb);
        atw_i2c_stat_t st;
        sys_cctrl_i2c_clear_stats();
        // Nothing was added at 0x49, so all three attempts go unanswered. The master counts noack
        // 3 times, while tw_rw counts one failure for the whole call.
        EXPECT_LT(sys_cctrl_tw_read(CCTRL_TW_TYPE_TEMP_SENSOR, 0x49, 0, 0, b, 1, 1), 0);
        EXPECT_EQ(rekl_with("TW retries in sys_cctrl_tw_read(): type 7 addr 0x49"), 3u);
        sys_cctrl_i2c_get_stats(&st);
        EXPECT_EQ(st.rd_ops_failed, 1u);
        EXPECT_EQ(st.noack, 3u);
        unload();
    });
}

TEST(TwoWire, ByteOrders)
{
    in_child([&] {
        load();
        uint8_t *dev = pmbus_model_add_device(0x48, 256);
        // Read as 16 bits, the first two bytes are low byte first and must give 0x1234. The wider
        // reads use other bytes at 0x20, where the high byte comes first.
        const uint8_t bytes[] = {0x34, 0x12, 0x56, 0x78};
        memcpy(dev + 0x10, bytes, 4);
        unsigned short v16 = 0;
        unsigned int v = 0;
        EXPECT_EQ(sys_atw_read_uint16(ATW_SENSOR, 0, 0x48, 0x10, &v16, 0), 0);
        EXPECT_EQ(v16, 0x1234);
        dev[0x20] = 0x12, dev[0x21] = 0x34, dev[0x22] = 0x56, dev[0x23] = 0x78;
        EXPECT_EQ(sys_atw_read_uint24(ATW_SENSOR, 0, 0x48, 0x20, &v, 0), 0);
        EXPECT_EQ(v, 0x123456u);
        EXPECT_EQ(sys_atw_read_uint32(ATW_SENSOR, 0, 0x48, 0x20, &v, 0), 0);
        EXPECT_EQ(v, 0x12345678u);
        unsigned char v8 = 0;
        EXPECT_EQ(sys_atw_read_uint8(ATW_SENSOR, 0, 0x48, 0x23, &v8, 0), 0);
        EXPECT_EQ(v8, 0x78);

        // 0x1234 must be stored as 0x34, 0x12, while the 24-bit and 32-bit writes below put the
        // high byte at the lowest offset.
        EXPECT_EQ(sys_atw_write_uint16(ATW_SENSOR, 0, 0x48, 0x30, 0x1234, 0), 0);
        EXPECT_EQ(dev[0x30], 0x34);
        EXPECT_EQ(dev[0x31], 0x12);
        EXPECT_EQ(sys_atw_write_uint24(ATW_SENSOR, 0, 0x48, 0x40, 0xabcdef, 0), 0);
        EXPECT_EQ(dev[0x40], 0xab);
        EXPECT_EQ(dev[0x42], 0xef);
        EXPECT_EQ(sys_atw_write_uint32(ATW_SENSOR, 0, 0x48, 0x50, 0x01020304, 0), 0);
        EXPECT_EQ(dev[0x50], 0x01);
        EXPECT_EQ(dev[0x53], 0x04);
        EXPECT_EQ(sys_atw_write_uint8(ATW_SENSOR, 0, 0x48, 0x60, 0x5a, 0), 0);
        EXPECT_EQ(dev[0x60], 0x5a);

        // Receives go through the I2C master and not PMBus, so they need a device of their own.
        // Each receive starts again at the first byte: the 32-bit one still sees 0x12 after the
        // 16-bit one.
        ASSERT_EQ(sim_i2c_add_mem(0, 0x52, 8), 0);
        uint8_t *rx = sim_i2c_mem(0, 0x52);
        rx[0] = 0x12, rx[1] = 0x34, rx[2] = 0x56, rx[3] = 0x78;
        EXPECT_EQ(sys_atw_rx_uint16(ATW_SENSOR, 0, 0x52, &v16, 0), 0);
        EXPECT_EQ(v16, 0x1234);
        EXPECT_EQ(sys_atw_rx_uint32(ATW_SENSOR, 0, 0x52, &v, 0), 0);
        EXPECT_EQ(v, 0x12345678u);
        EXPECT_EQ(sys_atw_rx_uint8(ATW_SENSOR, 0, 0x52, &v8, 0), 0);
        EXPECT_EQ(v8, 0x12);
        unload();
    });
}

TEST(TwoWire, RetryLogLimiterPerKind)
{
    in_child([&] {
        load();
        unsigned char b[1];
        sim_time_advance_jiffies(1); // the rings start at 0
        // Without the retry flag each call fails once and asks for one line; the ninth finds the
        // ring full, which leaves eight.
        for (int i = 0; i < 9; i++)
            EXPECT_LT(sys_atw_read(ATW_SENSOR, 0, 0x49, 0, b, 1, 0), 0);
        EXPECT_EQ(rekl_with("ATW retries in sys_atw_read(): type 4 addr 0x49 inst 0 off 0 count 0"), 8u);
        for (int i = 0; i < 9; i++)
            EXPECT_LT(sys_cctrl_tw_read(CCTRL_TW_TYPE_TEMP_SENSOR, 0x49, 0, 0, b, 1, 0), 0);
        // The space before TW keeps the ATW lines from matching. Eight more lines show that the
        // second ring was not used up by the first loop.
        EXPECT_EQ(rekl_with(" TW retries in sys_cctrl_tw_read(): type 7 addr 0x49"), 8u);
        // With this much time gone the ring admits lines again, so the total goes from eight to
        // nine.
        sim_time_advance_jiffies(180001);
        EXPECT_LT(sys_atw_read(ATW_SENSOR, 0, 0x49, 0, b, 1, 0), 0);
        EXPECT_EQ(rekl_with("ATW retries"), 9u);
        unload();
    });
}

TEST(TwoWire, StatisticsAndDebugLevel)
{
    in_child([&] {
        load();
        ASSERT_EQ(sim_i2c_add_mem(0, 0x50, 16), 0);
        unsigned char b[2];
        sys_cctrl_i2c_clear_stats();
        // Three reads of two bytes make six one-byte transfers, and the failed read below adds one
        // more before it gives up, hence the 7 in num_intr.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(sys_atw_read(ATW_SENSOR, 0, 0x50, 0, b, 2, 0), 2);
        EXPECT_EQ(sys_atw_read(ATW_SENSOR, 0, 0x51, 0, b, 2, 0), -EREMOTEIO);
        atw_i2c_stat_t st;
        EXPECT_EQ(sys_cctrl_i2c_get_stats(&st), 0);
        EXPECT_EQ(st.rd_ops_total, 4u);
        EXPECT_EQ(st.rd_ops_failed, 1u);
        EXPECT_EQ(st.noack, 1u);
        EXPECT_EQ(st.num_intr, 7u);
        EXPECT_EQ(sys_cctrl_i2c_clear_stats(), 0);
        EXPECT_EQ(sys_cctrl_i2c_get_stats(&st), 0);
        EXPECT_EQ(st.rd_ops_total, 0u);
        // Zero here shows that the master's own counters were cleared too, since
        // sys_cctrl_i2c_get_stats copies them afresh.
        EXPECT_EQ(st.num_intr, 0u);
        EXPECT_EQ(sys_cctrl_i2c_dbg_lvl_set(3), 0);
        sys_cctrl_i2c_get_stats(&st);
        EXPECT_EQ(st.current_dbg_lvl, 3);
        unload();
    });
}

// Each kind of bus error of the I2C master lands in its own mirrored
// counter; with the retry flag a transient one is retried away.
TEST(TwoWire, BusErrorKindsRetriesAndStatistics)
{
    // fails is how many transfers in a row go wrong and want is what sys_atw_read returns. With
    // two failures and the retry flag the third attempt succeeds, so want is 1, the byte count.
    // With three failures the last error comes back.
    struct Case {
        int rc;
        int fails;
        unsigned char retry;
        int want;
        unsigned bb, noack, timeout;
    } cases[] = {
        {-EBUSY, 1, 0, -EBUSY, 1, 0, 0},
        {-ETIMEDOUT, 1, 0, -ETIMEDOUT, 0, 0, 1},
        {-EREMOTEIO, 1, 0, -EREMOTEIO, 0, 1, 0},
        {-EBUSY, 2, 1, 1, 2, 0, 0},
        {-ETIMEDOUT, 3, 1, -ETIMEDOUT, 0, 0, 3},
    };
    in_child([&] {
        load();
        ASSERT_EQ(sim_i2c_add_mem(0, 0x50, 16), 0);
        for (const Case &c : cases) {
            sys_cctrl_i2c_clear_stats();
            sim_rekl_clear();
            sim_fail("i2c_read", 0, c.fails);
            sim_fail_rc("i2c_read", c.rc);
            unsigned char b[1];
            EXPECT_EQ(sys_atw_read(ATW_SENSOR, 0, 0x50, 0, b, 1, c.retry), c.want) << c.rc;
            sim_fail_clear();
            atw_i2c_stat_t st;
            sys_cctrl_i2c_get_stats(&st);
            EXPECT_EQ(st.bb, c.bb) << c.rc;
            EXPECT_EQ(st.noack, c.noack) << c.rc;
            EXPECT_EQ(st.timeout, c.timeout) << c.rc;
            EXPECT_EQ(st.rd_ops_failed, (unsigned)c.fails) << c.rc;
            // Every attempt counts as one read: two failures and a success give 3, and three
            // failures also give 3, as there is no fourth attempt.
            EXPECT_EQ(st.rd_ops_total, c.retry ? (unsigned)(c.fails < 3 ? c.fails + 1 : 3) : 1u);
            // The rows log 1 + 1 + 1 + 2 + 3 = 8 lines, as many as the limiter test sees pass
            // before time moves on. Another failing row may need a time advance first.
            EXPECT_EQ(sim_rekl_count(), (size_t)c.fails) << c.rc;
        }
        unload();
    });
}

TEST(TwoWire, GroupWriteDeviceCount)
{
    in_child([&] {
        load();
        const unsigned char addrs[5] = {0x40, 0x41, 0x42, 0x43, 0x44};
        for (unsigned n : {5u, 0u}) {
            // Cleared for each count, so a line left by the first can't satisfy the check for the
            // second.
            sim_plend_clear();
            size_t xfers = pmbus_model_xfer_count();
            EXPECT_EQ(sys_atw_repeat_write_uint8(ATW_SENSOR, 0, n, addrs, 0x10, 1, 0), -EINVAL);
            EXPECT_TRUE(has_line(ATW, 100, "Unsupported # of devices (" + std::to_string(n) + ")"));
            EXPECT_EQ(pmbus_model_xfer_count(), xfers);
        }
        for (int i = 0; i < 3; i++)
            pmbus_model_add_device(addrs[i], 256);
        EXPECT_EQ(sys_atw_repeat_write_uint16(ATW_SENSOR, 0, 3, addrs, 0x10, 0x1234, 0), 0);
        struct pmbus_xfer x;
        ASSERT_EQ(pmbus_model_xfer(pmbus_model_xfer_count() - 1, &x), 0);
        // The master holds the device count less one, so three devices read back as 2. Four would
        // give 3, the largest value these two bits can hold.
        EXPECT_EQ(x.num_dev & 3, 2u);
        unload();
    });
}

TEST(TwoWire, PartialAndFailedI2cTransfers)
{
    in_child([&] {
        load();
        ASSERT_EQ(sim_i2c_add_mem(0, 0x50, 16), 0);
        unsigned char b[3] = {1, 2, 3};
        sys_cctrl_i2c_clear_stats();
        // Lets the first write pass and fails the second, so one of three bytes arrives and the
        // call returns 1 and not an error code.
        sim_fail("i2c_write", 1, 1);
        EXPECT_EQ(sys_atw_write(ATW_SENSOR, 0, 0x50, 0, b, 3, 0), 1);
        atw_i2c_stat_t st;
        sys_cctrl_i2c_get_stats(&st);
        EXPECT_EQ(st.wr_ops_failed, 1u);
        EXPECT_TRUE(has_line(ATW, 100, "I2C WRITE FAIL: type 4 addr 0x50 offset 0 count 3"));
        // Empty transfers succeed with 0 and reach no device.
        EXPECT_EQ(sys_atw_write(ATW_SENSOR, 0, 0x50, 0, b, 0, 0), 0);
        EXPECT_EQ(sys_atw_read(ATW_SENSOR, 0, 0x50, 0, b, 0, 0), 0);

        // an interrupted wait for atw_lock
        sim_fail("down_interruptible", 0, 1);
        // -512 is -ERESTARTSYS. Without the retry flag the single injected interruption ends the
        // call.
        EXPECT_EQ(sys_atw_read(ATW_SENSOR, 0, 0x50, 0, b, 1, 0), -512);
        sim_fail("down_interruptible", 0, 1);
        EXPECT_EQ(sys_cctrl_tw_read(CCTRL_TW_TYPE_TEMP_SENSOR, 0x50, 0, 0, b, 1, 0), -512);
        sim_fail_clear();
        unload();
    });
}

TEST(TwoWire, AtwDispatchByDeviceType)
{
    in_child([&] {
        load();
        uint8_t *ee = smbus_model_add_eeprom(0x50, 256);
        ee[7] = 0x77;
        unsigned char v8 = 0;
        // More start conditions on the SMBus model after the read show that the byte came by that
        // path and not from PMBus.
        unsigned starts = smbus_model_starts();
        EXPECT_EQ(sys_atw_read_uint8(ATW_SPD_SPROM, 0, 0x50, 7, &v8, 0), 0);
        EXPECT_EQ(v8, 0x77);
        EXPECT_GT(smbus_model_starts(), starts);

        // the SPD sensor moves whole words
        smbus_model_add_sensor(0x18);
        smbus_model_sensor_set(0x18, 5, 0xc1a2);
        unsigned short v16 = 0;
        EXPECT_EQ(sys_atw_read_uint16(ATW_SPD_SENSOR, 0, 0x18, 5, &v16, 0), 0);
        // Checks only that a word arrived and not its exact value. The 8-bit and 24-bit reads
        // below have odd counts, 1 and 3, and are refused before any transfer.
        EXPECT_NE(v16, 0);
        EXPECT_EQ(sys_atw_read_uint8(ATW_SPD_SENSOR, 0, 0x18, 5, &v8, 0), -EINVAL);
        unsigned int v = 0;
        EXPECT_EQ(sys_atw_read_uint24(ATW_SPD_SENSOR, 0, 0x18, 5, &v, 0), -EINVAL);

        size_t xfers = pmbus_model_xfer_count();
        // ATW_PS_SPROM has no case of its own in atw_read and falls to the PMBus default, which
        // logs the refusal and starts no transfer.
        EXPECT_EQ(sys_atw_read_uint8(ATW_PS_SPROM, 0, 0x50, 0, &v8, 0), -EINVAL);
        EXPECT_TRUE(has_line("boardctl_pmbio", 100, "BAD type 1 op"));
        EXPECT_EQ(pmbus_model_xfer_count(), xfers);

        // with nothing serving the spine controller's registers
        EXPECT_EQ(sys_atw_read_uint8(ATW_SENSOR_SPINE, 0, 0x48, 5, &v8, 0), -ENODEV);
        unload();
    });
}

} // namespace
