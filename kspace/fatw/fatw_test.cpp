// twobus's transfer engine over the two-wire controller models, with
// boardctl's register layer underneath; and the module objects loaded in
// order.
#include <atomic>
#include <chrono>
#include <thread>

#include "cctrl.h"
#include "cctrl_test_util.h"
#include "fatw_model.h"
#include "fatw.h"
#include "pmbus_model.h"
#include "../cctrl2/platform/cctrl_bus.h"

extern "C" {
// Entry points of the two module objects. load() runs the unprefixed init before twobus's and
// unload() runs the cleanups the other way round, so the register layer is up for as long as
// twobus can call into it.
int init_module(void);
void cleanup_module(void);
int twobus_init_module(void);
void twobus_cleanup_module(void);
}

using namespace cctrl_test;

namespace {

const char *const TW = "twobus";

// Every test body starts with this. It brings up the card, then the controller models, then the
// modules, and has lock-order violations collected for unload() to report instead of acting on
// them at once.
void load()
{
    fresh_card();
    ASSERT_EQ(fatw_model_setup(), 0);
    sim_violation_capture(1);
    // Outermost lock first. fatw_sem stands before cctrl_pmbio_sem because fatw_atw_xfer() asks
    // for the PMBus master while it already holds the channel semaphore; code that took them the
    // other way round would be recorded as a violation.
    static const char *const order[] = {"atw_lock", "fatw_sem", "cctrl_pmbio_sem", "reg_lock"};
    sim_lock_order(order, 4);
    ASSERT_EQ(init_module(), 0);
    ASSERT_EQ(twobus_init_module(), 0);
    // Both records are emptied after the two inits, so what a test later finds in them comes from
    // its own calls and not from module loading.
    sim_plend_clear();
    sim_printk_clear();
}

// The last step of every test body. A test that left before it would drop the violations collected
// since load() without reporting them.
void unload()
{
    twobus_cleanup_module();
    cleanup_module();
    EXPECT_EQ(sim_plend_open_areas(), 0);
    for (size_t i = 0; i < sim_violation_count(); i++)
        ADD_FAILURE() << sim_violation_text(i);
}

// Takes a snapshot by value and leaves the running counters alone. The parameter block starts
// zeroed, so a refused call yields zeros besides the recorded failure.
atw_stats_t counters(fatw_channel_t ch)
{
    fatw_bus_cntr_param_t p{};
    p.channel = ch;
    p.oper = FATW_BUS_CNTR_GET;
    EXPECT_EQ(fatw_bus_get_clr_cntrs(&p), 0);
    return p.cntrs;
}

// Checks how a 16-bit command register is folded into the bus address and command. Read of 0x1505:
// no address bits are added, the command is 5 | 0xa8 = 0xad, and 0xad << 7 | 0x20 = 0x56a0, with
// bit 23 marking the read. Write to 0x1c: bits 3 to 6 give 3, so the address becomes 0x23 and the
// command is 4.
TEST(Twobus, PowerManagementChannelAddressesSpineRegisters)
{
    in_child([] {
        load();
        // devAddr 0x20, cmdReg 0x1505: devAddr' 0x20, cmdReg' 0xad
        fatw_model_atw_set(FATW_ATW_PMB, 0x56a0, 0x5c);
        unsigned char b = 0;
        EXPECT_EQ(fatw_read(FATW_CHANNEL_PWRMGMT, 0x20, 0x1505, &b), 0);
        EXPECT_EQ(fatw_model_atw_last_word(FATW_ATW_PMB), 0x8056a0u);
        EXPECT_EQ(b, 0x5c);
        EXPECT_EQ(fatw_write(FATW_CHANNEL_PWRMGMT, 0x20, 0x1c, 0x7e), 0);
        EXPECT_EQ(fatw_model_atw_last_word(FATW_ATW_PMB), (0x7eu << 15) | (4u << 7) | 0x23u);
        atw_stats_t s = counters(FATW_CHANNEL_PWRMGMT);
        EXPECT_EQ(s.bytes_read, 1u);
        EXPECT_EQ(s.bytes_written, 1u);
        // standby goes to path B's command register; A and B print and use A
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_PWRMGMT, SMB_USE_BUS_B, SMB_DEV_NULL, 0x20, 0, 0, &b, 1), 0);
        EXPECT_TRUE(has_printk("<2> fatw PMB/SPCT bus can not be accessed using BUS_A, BUS_B"));
        // The read that asked for BUS_A has left this register unwritten, so the count of 1 after
        // the standby read belongs to that read alone.
        EXPECT_EQ(card_reg_writes(13, 0xc), 0u);
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_PWRMGMT, SMB_USE_BUS_STANDBY, SMB_DEV_NULL, 0x20, 0, 0, &b, 1), 0);
        EXPECT_EQ(card_reg_writes(13, 0xc), 1u);
        unload();
    });
}

// Runs each way an ATW transfer can end and checks the return code together with the one counter
// that goes with it. The rows with -1 as first script value are refused before a command is sent
// and so give -EBUSY.
TEST(Twobus, AtwOutcomes)
{
    struct Case {
        const char *name;
        fatw_atw_script s;
        bool write;
        int rc;
        size_t counter; // offset of the counter that moves
    } cases[] = {
        {"ready while busy", {0, 2, FATW_OUT_READY_BUSY}, false, 0, offsetof(atw_stats_t, bytes_read)},
        {"read time-out", {0, 0, FATW_OUT_TIMEOUT}, false, -ETIMEDOUT, offsetof(atw_stats_t, read_timeout_errors)},
        {"read PEC", {0, 0, FATW_OUT_PEC}, false, -EAGAIN, offsetof(atw_stats_t, read_pec_errors)},
        {"read NACK", {0, 0, FATW_OUT_NACK}, false, -EIO, offsetof(atw_stats_t, read_nack_errors)},
        {"read never ready", {0, 0, FATW_OUT_NEVER}, false, -EAGAIN, offsetof(atw_stats_t, bytes_written)},
        {"read busy at start", {-1, 0, FATW_OUT_READY}, false, -EBUSY, offsetof(atw_stats_t, read_busy_count)},
        {"write", {0, 3, FATW_OUT_READY}, true, 0, offsetof(atw_stats_t, bytes_written)},
        {"write time-out", {0, 0, FATW_OUT_TIMEOUT}, true, -ETIMEDOUT, offsetof(atw_stats_t, write_timeout_errors)},
        {"write PEC", {0, 0, FATW_OUT_PEC}, true, -EAGAIN, offsetof(atw_stats_t, write_pec_errors)},
        {"write NACK", {0, 0, FATW_OUT_NACK}, true, -EIO, offsetof(atw_stats_t, write_nack_errors)},
        {"write never idle", {0, 0, FATW_OUT_NEVER}, true, -EAGAIN, offsetof(atw_stats_t, bytes_read)},
        {"write busy at start", {-1, 0, FATW_OUT_READY}, true, -EBUSY, offsetof(atw_stats_t, write_busy_count)},
    };
    in_child([&] {
        load();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Each row starts from a newly set up model, its own script and zeroed counters, so an
            // expected count of 1 cannot be left over from the row before.
            fatw_model_setup();
            fatw_model_atw_script(FATW_ATW_SPCT, &c.s);
            fatw_bus_cntr_param_t clr{};
            clr.channel = FATW_CHANNEL_XBAR_LOCAL;
            clr.oper = FATW_BUS_CNTR_CLR;
            fatw_bus_get_clr_cntrs(&clr);
            unsigned char b = 0x42;
            uint64_t t0 = sim_time_us();
            int rc = c.write ? fatw_write(FATW_CHANNEL_XBAR_LOCAL, 0x40, 3, b)
                             : fatw_read(FATW_CHANNEL_XBAR_LOCAL, 0x40, 3, &b);
            EXPECT_EQ(rc, c.rc);
            // The longest row is the read that is never ready: 30 us after the command and 30 us
            // after each of five polls make 180 us. Writes wait 10 us at a time and stay at 60 us.
            EXPECT_LE(sim_time_us() - t0, 200u); // six bus delays at most
            atw_stats_t s = counters(FATW_CHANNEL_XBAR_LOCAL);
            unsigned v;
            // The counter is picked by byte offset and read as an unsigned int, so every field
            // named in the table has to have that size.
            memcpy(&v, reinterpret_cast<const char *>(&s) + c.counter, sizeof v);
            // When the engine gives up after five polls it returns -EAGAIN without moving a
            // counter, which is why these rows expect 0.
            if (strstr(c.name, "never"))
                EXPECT_EQ(v, 0u);
            else
                EXPECT_EQ(v, 1u);
        }
        unload();
    });
}

TEST(Twobus, BadChannelsAndPaths)
{
    in_child([] {
        load();
        unsigned char b = 0;
        // These channels have dummy rows in the engine's table, with 0 for every signal id. The
        // first status read fails, its error code is handed back and one access error is counted.
        for (fatw_channel_t ch : {FATW_CHANNEL_SSA_REMOTE, FATW_CHANNEL_SSA, FATW_CHANNEL_GBIC1}) {
            EXPECT_EQ(fatw_read(ch, 0x40, 1, &b), -EINVAL);
            EXPECT_EQ(counters(ch).read_access_errors, 1u);
        }
        // Channel 6 is the last one that can transfer. The engine compares the channel as
        // unsigned, so -1 and 0x80000000 become large numbers and fail the same upper bound before
        // any table is indexed.
        EXPECT_EQ(fatw_read((fatw_channel_t)7, 0x40, 1, &b), -EINVAL);
        EXPECT_EQ(fatw_read((fatw_channel_t)-1, 0x40, 1, &b), -EINVAL);
        EXPECT_EQ(fatw_write((fatw_channel_t)0x80000000u, 0x40, 1, 0), -EINVAL);
        // Selecting a path is bounded by the number of semaphores and not by the last transfer
        // channel: 7 is accepted with nothing to switch, while 14 lies past the end.
        EXPECT_EQ(fatw_set_bus_active((fatw_channel_t)7, FATW_BUS_A), 0);
        EXPECT_EQ(fatw_set_bus_active((fatw_channel_t)14, FATW_BUS_A), -EINVAL);
        EXPECT_EQ(fatw_set_bus_active((fatw_channel_t)-1, FATW_BUS_A), -EINVAL);
        EXPECT_EQ(fatw_set_bus_active(FATW_CHANNEL_PWRMGMT, (fatw_bus_path_t)2), -EINVAL);
        EXPECT_EQ(fatw_set_bus_active(FATW_CHANNEL_PWRMGMT, (fatw_bus_path_t)-1), -EINVAL);
        // A channel without a path select prints the message and still reports success.
        EXPECT_EQ(fatw_set_bus_active(FATW_CHANNEL_SSA, FATW_BUS_A), 0);
        EXPECT_TRUE(has_printk("<1> FATW NOT SUPPORTED/IMPLEMENTED."));
        EXPECT_EQ(fatw_set_bus_active(FATW_CHANNEL_PWRMGMT, FATW_BUS_B), 0);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_CS_GC_PMB_B_SEL), 1);
        fatw_bus_cntr_param_t p{};
        p.channel = (fatw_channel_t)14;
        EXPECT_EQ(fatw_bus_get_clr_cntrs(&p), -EINVAL);
        p.channel = FATW_CHANNEL_SSA;
        // An operation that is neither get nor clear returns 0 and leaves the caller's block as it
        // was, so the 77 has to survive.
        p.oper = (fatw_bus_cntr_oper_t)2;
        p.cntrs.bytes_read = 77;
        EXPECT_EQ(fatw_bus_get_clr_cntrs(&p), 0);
        EXPECT_EQ(p.cntrs.bytes_read, 77u);
        // an interrupted wait touches nothing
        sim_task_signal(nullptr, 1);
        unsigned before = fatw_model_atw_commands(FATW_ATW_SPCT);
        int rc = fatw_read(FATW_CHANNEL_XBAR_LOCAL, 0x40, 1, &b);
        sim_task_signal(nullptr, 0);
        if (rc == -EINTR)
            EXPECT_EQ(fatw_model_atw_commands(FATW_ATW_SPCT), before);
        else
            EXPECT_EQ(rc, 0); // the stand-in grants a free semaphore first
        unload();
    });
}

TEST(Twobus, SmbusRoutingAndTransfers)
{
    in_child([] {
        load();
        // The device map lists fan instance 2 at address 0xC4 on SMB_3, so access by type and
        // instance and access by bare address both reach these bytes.
        uint8_t *fan = fatw_model_smb_add(SMB_3, 0xC4);
        fan[9] = 0x34;
        fan[10] = 0x12;
        unsigned char d[2] = {};
        // The device address of 0 is replaced by the one in the map row. A two-byte read from
        // register 9 puts the byte of register 9 in d[0] and that of register 10 in d[1].
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_FAN, 0, 2, 9, d, 2), 0);
        EXPECT_EQ(d[0], 0x34);
        EXPECT_EQ(d[1], 0x12);
        EXPECT_EQ(fatw_model_smb_starts(SMB_3, 0), 1u);
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_2_BYTE_READ), 1);
        // the backplane's instance 1 is on path B whatever the caller asks
        fatw_model_smb_add(SMB_5, 0xA0)[1] = 0x66;
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_SMBUS, SMB_USE_BUS_A, SMB_DEV_BPLANE, 0, 1, 1, d, 1), 0);
        EXPECT_EQ(d[0], 0x66);
        EXPECT_EQ(fatw_model_smb_starts(SMB_5, 1), 1u);
        // The backplane's map row has an address width of 2, which raises this signal; the fan
        // read before it, with width 1, had cleared it.
        EXPECT_EQ(sys_card_ctrl_is_set(CCTRL_SS_PM_SMB_2_BYTE_ACCESS), 1);

        d[0] = 0x5a;
        // Without a device type the address alone selects the segment: (0xC4 - 0xC0) / 2 = 2 steps
        // after SMB_1 is SMB_3.
        EXPECT_EQ(fatw_lcl_write(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_NULL, 0xC4, 0, 20, d, 1), 0);
        EXPECT_EQ(fan[20], 0x5a);
        // Reads take one or two bytes and writes exactly one. Other sizes are refused before a
        // command register is written.
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_FAN, 0, 2, 9, d, 3), -EINVAL);
        EXPECT_EQ(fatw_lcl_write(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_FAN, 0, 2, 9, d, 2), -EINVAL);
        // 0x7e and 0xf4 lie outside the accepted range of 0x80 to 0xF2; 0x81 lies inside it but
        // belongs to no known device.
        for (unsigned char a : {0x7e, 0x81, 0xf4})
            EXPECT_EQ(fatw_read(FATW_CHANNEL_SMBUS, a, 0, d), -EINVAL) << (int)a;
        EXPECT_EQ(fatw_lcl_read(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_FAN, 0, 9, 0, d, 1), -ENODEV);
        EXPECT_TRUE(has_printk("ERROR: SMBUS device not found: type=4, instance=9"));
        // nobody at the address: NACK, data still stored
        EXPECT_EQ(fatw_read(FATW_CHANNEL_SMBUS, 0xC0, 0, d), -EIO);
        EXPECT_EQ(counters(FATW_CHANNEL_SMBUS).read_nack_errors, 1u);
        EXPECT_EQ(fatw_model_smb_overlaps(), 0u);

        // a segment that never goes idle fails instead of returning nothing
        fatw_smb_fault f{};
        f.busy_polls = -1;
        fatw_model_smb_fault(SMB_3, 0, &f);
        uint64_t t0 = sim_time_us();
        EXPECT_EQ(fatw_read(FATW_CHANNEL_SMBUS, 0xC4, 0, d), -EBUSY);
        // The wait is bounded: 10 us after the command and 500 polls of 10 us make 5010 us at
        // most.
        EXPECT_LE(sim_time_us() - t0, 5200u);
        EXPECT_EQ(counters(FATW_CHANNEL_SMBUS).read_busy_count, 1u);
        EXPECT_EQ(fatw_write(FATW_CHANNEL_SMBUS, 0xC4, 0, 1), -EBUSY);
        fatw_model_smb_fault(SMB_3, 0, nullptr);

        // power supplies hold the channel a further 160 us
        fatw_model_smb_add(SMB_5, 0x82);
        t0 = sim_time_us();
        d[0] = 1;
        // Instance 0 of the power supplies is address 0x82 on SMB_5. The extra wait is 16 times 10
        // us and runs before the channel semaphore is released.
        EXPECT_EQ(fatw_lcl_write(FATW_CHANNEL_SMBUS, SMB_USE_BUS_ACTIVE, SMB_DEV_PS, 0, 0, 1, d, 1), 0);
        EXPECT_GE(sim_time_us() - t0, 160u);
        unload();
    });
}

// Interrupted while waiting for boardctl's PMBus master: no command, and
// the channel is free again.
TEST(Twobus, PmbusLockInterrupted)
{
    in_child([] {
        load();
        // Goes to 1 once the holder owns the PMBus master and to 2 when it may let go. The lock is
        // taken and released in the same thread.
        std::atomic<int> stage{0};
        std::thread holder([&] {
            EXPECT_EQ(cctrl_lock_pmb_direct(), 0);
            stage = 1;
            while (stage != 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            cctrl_unlock_pmb_direct();
        });
        while (stage != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The signal is raised only after the holder has the lock. With the lock free, the read
        // would be granted it at once and would not end in -EINTR.
        sim_task_signal(nullptr, 1);
        unsigned char b = 0;
        EXPECT_EQ(fatw_read(FATW_CHANNEL_PWRMGMT, 0x20, 0x1505, &b), -EINTR);
        sim_task_signal(nullptr, 0);
        EXPECT_EQ(fatw_model_atw_commands(FATW_ATW_PMB), 0u);
        stage = 2;
        holder.join();
        // This read would block if the interrupted one had kept the channel semaphore. The command
        // count of 1 then shows that the first attempt sent nothing.
        EXPECT_EQ(fatw_read(FATW_CHANNEL_PWRMGMT, 0x20, 0x1505, &b), 0);
        EXPECT_EQ(fatw_model_atw_commands(FATW_ATW_PMB), 1u);
        unload();
    });
}

// boardctl's spine path through twobus's services and the window-13
// interface: atw_lock, then the channel semaphore, the PMBus master's
// semaphore and reg_lock, as declared in load().
unsigned spine_key(unsigned short cmd_reg)
{
    // Computes the model's key independently of the engine, for bus address 0x20. For 0x151b the
    // address is 0x20 | 3 = 0x23, the command is 3 | 0xa8 = 0xab, and the key is 0xab << 7 | 0x23
    // = 0x55a3.
    unsigned addr = (0x20u | ((cmd_reg & 0x78u) >> 3)) & 0xefu;
    unsigned cmd = (cmd_reg & 0x7u) | ((cmd_reg & 0x1f00u) >> 5);
    return (cmd << 7) | addr;
}

TEST(Twobus, SpineDevicesThroughBoardctl)
{
    in_child([] {
        load();
        fatw_model_atw_set(FATW_ATW_PMB, spine_key(0x1505), 0x80);
        EXPECT_EQ(sys_atw_write_uint8(ATW_SENSOR_SPINE, 0, 0x48, 5, 0x77, 0), 0);
        // The write leaves its parts in three spine registers: the data byte 0x77 in 0x151b, the
        // device address shifted left once (0x48 becomes 0x90) in 0x1518, and the register number
        // 5 in 0x1519.
        EXPECT_EQ(fatw_model_atw_get(FATW_ATW_PMB, spine_key(0x151b)), 0x77);
        EXPECT_EQ(fatw_model_atw_get(FATW_ATW_PMB, spine_key(0x1518)), 0x90);
        EXPECT_EQ(fatw_model_atw_get(FATW_ATW_PMB, spine_key(0x1519)), 5);
        // claimed and released again
        EXPECT_EQ(fatw_model_atw_get(FATW_ATW_PMB, spine_key(0x1505)), 0x80);
        unsigned char v = 0xff;
        EXPECT_EQ(sys_atw_read_uint8(ATW_SENSOR_SPINE, 0, 0x48, 5, &v, 0), 0);
        // The same shifted address with the low bit set, which marks a read.
        EXPECT_EQ(fatw_model_atw_get(FATW_ATW_PMB, spine_key(0x1518)), 0x91);
        // Boardctl's spine accesses are counted on twobus's channel, which shows that they went
        // through its services.
        EXPECT_GE(counters(FATW_CHANNEL_PWRMGMT).bytes_read, 4u);

        // a NACK from window 13 ends the transfer with twobus's error
        fatw_atw_script s{0, 0, FATW_OUT_NACK};
        fatw_model_atw_script(FATW_ATW_PMB, &s);
        EXPECT_LT(sys_atw_read_uint8(ATW_SENSOR_SPINE, 0, 0x48, 5, &v, 0), 0);
        unload();
    });
}

// The TW face's per-byte path uses the power-management channel.
TEST(Twobus, TwFallbackThroughServices)
{
    in_child([] {
        load();
        fatw_model_atw_set(FATW_ATW_PMB, spine_key(0x0003), 0x3c);
        unsigned char b[1] = {0};
        EXPECT_EQ(sys_cctrl_tw_read(CCTRL_TW_TYPE_PWR_MGMT, 0x20, 0, 3, b, 1, 0), 0);
        EXPECT_EQ(b[0], 0x3c);
        b[0] = 0x4b;
        EXPECT_EQ(sys_cctrl_tw_write(CCTRL_TW_TYPE_PWR_MGMT, 0x20, 0, 4, b, 1, 0), 0);
        EXPECT_EQ(fatw_model_atw_get(FATW_ATW_PMB, spine_key(0x0004)), 0x4b);
        // A length of 0 is refused with -1.
        EXPECT_EQ(sys_cctrl_tw_read(CCTRL_TW_TYPE_PWR_MGMT, 0x20, 0, 3, b, 0, 0), -1);
        unload();
    });
}

// Channels 4 and 5 drive one register set: they take turns.
TEST(Twobus, SpineChannelsShareOneLock)
{
    in_child([] {
        load();
        sim_log_enable(0);
        // Two busy polls keep each command outstanding for a while, so two channels that did not
        // exclude each other would meet in the model and be counted as an overlap.
        fatw_atw_script s{0, 2, FATW_OUT_READY};
        fatw_model_atw_script(FATW_ATW_SPCT, &s);
        std::atomic<int> bad{0};
        auto worker = [&](fatw_channel_t ch) {
            for (int i = 0; i < 3000; i++) {
                unsigned char b;
                if (fatw_read(ch, 0x40, 1, &b) != 0)
                    bad++;
            }
        };
        std::thread a(worker, FATW_CHANNEL_XBAR_LOCAL), b(worker, FATW_CHANNEL_XBAR_REMOTE);
        a.join();
        b.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(fatw_model_atw_overlaps(FATW_ATW_SPCT), 0u);
        // The lock is shared but the counters are kept per channel, so each shows its own 3000
        // reads and not 6000.
        EXPECT_EQ(counters(FATW_CHANNEL_XBAR_LOCAL).bytes_read, 3000u);
        EXPECT_EQ(counters(FATW_CHANNEL_XBAR_REMOTE).bytes_read, 3000u);
        unload();
    });
}

// Two callers on the SMBus channel, and a power-management channel user
// beside boardctl's own PMBus transactions: no segment sees a command while
// busy, and the declared lock order holds.
TEST(Twobus, ConcurrentSmbusAndPmbusUsers)
{
    in_child([] {
        load();
        sim_log_enable(0);
        // The two devices hold different bytes in register 1, so an answer delivered to the wrong
        // caller counts as bad even when the transfer itself succeeds.
        fatw_model_smb_add(SMB_3, 0xC4)[1] = 0x31;
        fatw_model_smb_add(SMB_5, 0x82)[1] = 0x51;
        fatw_smb_fault f{};
        f.busy_polls = 2;
        fatw_model_smb_fault(SMB_3, 0, &f);
        fatw_model_smb_fault(SMB_5, 0, &f);
        pmbus_model_setup();
        pmbus_model_add_device(0x48, 16)[0] = 0x48;
        fatw_model_atw_set(FATW_ATW_PMB, 0x56a0, 0x5c);
        std::atomic<int> bad{0};
        auto smb = [&](unsigned char addr, unsigned char want) {
            for (int i = 0; i < 1000; i++) {
                unsigned char b = 0;
                if (fatw_read(FATW_CHANNEL_SMBUS, addr, 1, &b) != 0 || b != want)
                    bad++;
            }
        };
        auto pm = [&] {
            for (int i = 0; i < 1000; i++) {
                unsigned char b = 0;
                if (fatw_read(FATW_CHANNEL_PWRMGMT, 0x20, 0x1505, &b) != 0 || b != 0x5c)
                    bad++;
            }
        };
        // Uses boardctl's direct interface and no twobus channel, so it meets the power-management
        // reader only at the PMBus master's lock.
        auto direct = [&] {
            for (int i = 0; i < 1000; i++) {
                unsigned char b = 0;
                if (cctrl_pmb_direct_read(ATW_SENSOR, 0x48, 0, &b, 1) != 0 || b != 0x48)
                    bad++;
            }
        };
        // t1 and t2 compete for the SMBus channel semaphore, t3 and t4 for the PMBus master.
        // Violations of the lock order surface in unload().
        std::thread t1(smb, 0xC4, 0x31), t2(smb, 0x82, 0x51), t3(pm), t4(direct);
        t1.join();
        t2.join();
        t3.join();
        t4.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(fatw_model_smb_overlaps(), 0u);
        unload();
    });
}

} // namespace
