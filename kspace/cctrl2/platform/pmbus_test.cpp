// The PMBus master against its model: register values at the start of a
// transaction, write order, errors with the semaphore released on every
// path, group writes, and the exported lock pair.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <string.h>

#include "cctrl_test_util.h"
#include "pmbus_model.h"
#include "cctrl_bus.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
}

using namespace cctrl_test;

namespace {

const char *const PMB = "boardctl_pmbio";

void load()
{
    fresh_card();
    ASSERT_EQ(pmbus_model_setup(), 0);
    sim_plend_set_nofilter(PMB, 100, 1);
    ASSERT_EQ(init_module(), 0);
    sim_log_clear();
}

void unload()
{
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
}

pmbus_xfer last_xfer()
{
    pmbus_xfer x{};
    size_t n = pmbus_model_xfer_count();
    EXPECT_GT(n, 0u);
    if (n)
        pmbus_model_xfer(n - 1, &x);
    return x;
}

// Window-10 offsets written, in order.
std::vector<uint32_t> writes_in_pm_window()
{
    std::vector<uint32_t> v;
    uint64_t base = card_win_phys(10);
    for (const sim_access &a : all_accesses())
        if (a.kind == 'W' && a.addr >= base && a.addr < base + card_win_size(10))
            v.push_back((uint32_t)(a.addr - base));
    return v;
}

TEST(Pmbus, SensorRead)
{
    in_child([] {
        load();
        uint8_t *mem = pmbus_model_add_device(0x48, 256);
        mem[5] = 0x11;
        mem[6] = 0x22;
        unsigned char buf[2] = {};
        EXPECT_EQ(cctrl_pmb_direct_read(ATW_SENSOR, 0x48, 5, buf, 2), 0);
        EXPECT_EQ(buf[0], 0x11);
        EXPECT_EQ(buf[1], 0x22);
        ASSERT_EQ(pmbus_model_xfer_count(), 1u);
        pmbus_xfer x = last_xfer();
        EXPECT_EQ(x.sprom_ctrl & 0xff, 16u);
        EXPECT_TRUE(x.ctrl & (1u << 5)); // IDPROM_EN
        EXPECT_EQ(x.dev_addr, 0x91u);
        EXPECT_EQ(x.cmd0, 5u);
        EXPECT_EQ(x.cmd1, 0u);
        EXPECT_EQ((x.i2cc >> 3) & 3, 1u);
        EXPECT_EQ(x.i2cc & 3, 0u);
        EXPECT_EQ(x.num_dev, 0u);
        std::vector<uint32_t> w = writes_in_pm_window();
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), 0x6cu); // the data register starts it
        unload();
    });
}

TEST(Pmbus, ErrorsReleaseTheSemaphore)
{
    struct Case {
        const char *name;
        atw_device_t type;
        unsigned dlen;
        pmbus_fault f;
        int rc;
        const char *line;
    } cases[] = {
        {"data length", ATW_SENSOR, 5, {0, 0, 0}, -EINVAL, "Bad data len 5"},
        {"data length 0", ATW_LTC_DEVICE, 0, {0, 0, 0}, -EINVAL, "Bad data len 0"},
        {"sprom data length", ATW_BOARD_SPROM, 5, {0, 0, 0}, -EINVAL, "Bad data len 5"},
        {"type", ATW_PS_SPROM, 1, {0, 0, 0}, -EINVAL, "BAD type 1 op 0"},
        {"nack", ATW_SENSOR, 1, {0, 0, 2}, -EIO, "Got NACK"},
        {"busy 20 reads", ATW_SENSOR, 1, {20, 0, 0}, -EBUSY, "Bus busy timeout"},
        {"busy for ever", ATW_CPU0_PWR_CTRL, 1, {0, 1, 0}, -EBUSY, "Bus busy timeout"},
    };
    in_child([&] {
        load();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            pmbus_model_setup();
            pmbus_model_add_device(0x48, 256)[3] = 0x77;
            pmbus_model_fault(&c.f);
            sim_plend_clear();
            unsigned char buf[4] = {};
            EXPECT_EQ(cctrl_pmb_direct_read(c.type, 0x48, 3, buf, c.dlen), c.rc);
            EXPECT_TRUE(has_line(PMB, 100, c.line));
            buf[0] = 0x77;
            EXPECT_EQ(cctrl_pmb_direct_write(c.type, 0x48, 3, buf, c.dlen), c.rc);
            // the next transaction gets the master
            pmbus_model_fault(nullptr);
            EXPECT_EQ(cctrl_pmb_direct_read(ATW_SENSOR, 0x48, 3, buf, 1), 0);
            EXPECT_EQ(buf[0], 0x77);
        }
        // an absent device is not acknowledged
        unsigned char one[1] = {};
        EXPECT_EQ(cctrl_pmb_direct_read(ATW_SENSOR, 0x49, 0, one, 1), -EIO);
        unload();
    });
}

TEST(Pmbus, BoardSpromWrite)
{
    in_child([] {
        load();
        uint8_t *mem = pmbus_model_add_device(0x50, 256);
        unsigned char buf[4] = {1, 2, 3, 4};
        EXPECT_EQ(cctrl_pmb_direct_write(ATW_BOARD_SPROM, 0x50, 0x10, buf, 4), 0);
        pmbus_xfer x = last_xfer();
        EXPECT_FALSE(x.sprom_ctrl & (1u << 4)); // write protection off
        EXPECT_TRUE(x.tavexs & (1u << 4));
        EXPECT_TRUE(x.ctrl & (1u << 5));
        EXPECT_EQ(x.dev_addr, 0xa0u);
        EXPECT_GE(x.wait_us - x.start_us, 5000u);
        // data registers 3, 2, 1, then 0
        std::vector<uint32_t> data;
        for (uint32_t off : writes_in_pm_window())
            if (off == 0x6c || (off >= 0x134 && off <= 0x13c))
                data.push_back(off);
        EXPECT_EQ(data, (std::vector<uint32_t>{0x13c, 0x138, 0x134, 0x6c}));
        EXPECT_EQ(x.data[0], 1u);
        EXPECT_EQ(x.data[3], 4u);
        // the master is told to move all four bytes
        EXPECT_EQ((x.i2cc >> 3) & 3, 3u);
        EXPECT_EQ(mem[0x10], 1);
        EXPECT_EQ(mem[0x13], 4);

        unsigned char rd[4] = {9, 9, 9, 9};
        EXPECT_EQ(cctrl_pmb_direct_read(ATW_BOARD_SPROM, 0x50, 0x10, rd, 4), 0);
        EXPECT_EQ(rd[0], 1);
        EXPECT_EQ(rd[3], 4);
        EXPECT_TRUE(last_xfer().sprom_ctrl & (1u << 4)); // protected for a read
        unload();
    });
}

// Every byte of a board-SPROM read comes from that read: a sensor read
// of the same device first leaves four other bytes in the data registers.
TEST(Pmbus, BoardSpromReadLengths)
{
    in_child([] {
        load();
        uint8_t *mem = pmbus_model_add_device(0x50, 256);
        const uint8_t sprom[4] = {0xde, 0xad, 0xbe, 0xef};
        memcpy(mem + 0x10, sprom, 4);
        mem[0x20] = 0x11, mem[0x21] = 0x22, mem[0x22] = 0x33, mem[0x23] = 0x44;
        for (unsigned len = 1; len <= 4; len++) {
            unsigned char stale[4] = {};
            ASSERT_EQ(cctrl_pmb_direct_read(ATW_SENSOR, 0x50, 0x20, stale, 4), 0);
            unsigned char rd[4] = {9, 9, 9, 9};
            ASSERT_EQ(cctrl_pmb_direct_read(ATW_BOARD_SPROM, 0x50, 0x10, rd, len), 0) << len;
            EXPECT_EQ((last_xfer().i2cc >> 3) & 3, len - 1) << len;
            EXPECT_EQ(std::vector<uint8_t>(rd, rd + len), std::vector<uint8_t>(sprom, sprom + len)) << len;
            for (unsigned i = len; i < 4; i++)
                EXPECT_EQ(rd[i], 9) << "byte " << i << " of a " << len << "-byte read";
        }
        unload();
    });
}

TEST(Pmbus, PowerControllerSelects)
{
    struct Case {
        atw_device_t type;
        unsigned bit;
    } cases[] = {{ATW_CPU0_PWR_CTRL, 1}, {ATW_CPU1_PWR_CTRL, 2}, {ATW_ASIC_PWR_CTRL, 5}, {ATW_DAC_VMARG, 0}};
    in_child([&] {
        load();
        pmbus_model_add_device(0x20, 16);
        for (const Case &c : cases) {
            unsigned char b[1] = {9};
            EXPECT_EQ(cctrl_pmb_direct_write(c.type, 0x20, 1, b, 1), 0);
            pmbus_xfer x = last_xfer();
            EXPECT_EQ(x.sprom_ctrl & 0x27, 1u << c.bit) << c.type;
            EXPECT_FALSE(x.ctrl & (1u << 5));
        }
        unload();
    });
}

TEST(Pmbus, GroupWrite)
{
    in_child([] {
        load();
        uint8_t *m0 = pmbus_model_add_device(0x10, 16);
        uint8_t *m2 = pmbus_model_add_device(0x12, 16);
        pmbus_model_add_device(0x11, 16);
        const unsigned char addrs[3] = {0x10, 0x11, 0x12};
        unsigned char v[2] = {0x5a, 0x6b};
        EXPECT_EQ(cctrl_pmb_direct_repeat_write(ATW_SENSOR, 1, 3, addrs, 4, v, 2), 0);
        pmbus_xfer x = last_xfer();
        EXPECT_EQ(x.num_dev, 2u);
        EXPECT_EQ(x.dev[0], 0x22u);
        EXPECT_EQ(x.dev[1], 0x24u);
        EXPECT_EQ(x.dev_addr, 0x20u);
        EXPECT_EQ(x.cmd0, 4u);
        EXPECT_EQ(m0[4], 0x5a);
        EXPECT_EQ(m2[5], 0x6b);

        size_t n = pmbus_model_xfer_count();
        EXPECT_EQ(cctrl_pmb_direct_repeat_write(ATW_SENSOR, 1, 0, addrs, 4, v, 2), -EINVAL);
        EXPECT_EQ(cctrl_pmb_direct_repeat_write(ATW_SENSOR, 1, 5, addrs, 4, v, 2), -EINVAL);
        EXPECT_EQ(pmbus_model_xfer_count(), n);
        EXPECT_EQ(cctrl_pmb_direct_read(ATW_SENSOR, 0x10, 4, v, 1), 0);
        unload();
    });
}

// twobus holds the master across its own transfer: boardctl's transaction
// waits for it, and the declared lock order holds.
TEST(Pmbus, ExportedLockExcludes)
{
    in_child([] {
        load();
        sim_violation_capture(1);
        static const char *const order[] = {"atw_lock", "fatw_sem", "cctrl_pmbio_sem", "reg_lock"};
        sim_lock_order(order, 4);
        pmbus_model_add_device(0x48, 16)[0] = 0x3c;
        std::atomic<int> stage{0};
        std::atomic<int> rc{1};
        std::thread holder([&] {
            sim_task_set(2000, "twobus");
            EXPECT_EQ(cctrl_lock_pmb_direct(), 0);
            stage = 1;
            while (stage != 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(rc.load(), 1); // still waiting
            cctrl_unlock_pmb_direct();
        });
        while (stage != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread reader([&] {
            unsigned char b[1] = {};
            stage = 2;
            rc = cctrl_pmb_direct_read(ATW_SENSOR, 0x48, 0, b, 1);
            EXPECT_EQ(b[0], 0x3c);
        });
        holder.join();
        reader.join();
        EXPECT_EQ(rc.load(), 0);

        // a pending signal ends the wait
        stage = 0;
        std::thread holder2([&] {
            EXPECT_EQ(cctrl_lock_pmb_direct(), 0);
            stage = 1;
            while (stage != 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cctrl_unlock_pmb_direct();
        });
        while (stage != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sim_plend_clear();
        sim_task_signal(nullptr, 1);
        EXPECT_EQ(cctrl_lock_pmb_direct(), -EINTR);
        unsigned char b[1] = {};
        EXPECT_EQ(cctrl_pmb_direct_read(ATW_SENSOR, 0x48, 0, b, 1), -EINTR);
        sim_task_signal(nullptr, 0);
        EXPECT_TRUE(has_line(PMB, 100, "Call interrupted ?"));
        stage = 2;
        holder2.join();
        EXPECT_EQ(cctrl_pmb_direct_read(ATW_SENSOR, 0x48, 0, b, 1), 0);
        for (size_t i = 0; i < sim_violation_count(); i++)
            ADD_FAILURE() << sim_violation_text(i);
        unload();
    });
}

} // namespace
