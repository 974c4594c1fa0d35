// The pfmcmn device from 64-bit and 32-bit processes: every command word
// with good, short and faulting records and NULL, the words it refuses,
// the capability check on the destructive requests, the card-offline
// priority list, power-down-all, the task name and the load and unload.
#include <sys/ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "cctrl_test_util.h"
#include "pfmcmn.h"
#include <ksim/sim.h>
// the registry's declarations beside libc, as the runtime takes them
#define KSIM_RUNTIME 1
#include <plat/srv.h>

extern "C" {
int init_module(void);
void cleanup_module(void);
int mgrport_init_module(void);
void mgrport_cleanup_module(void);
extern int pfmcmn_major;
}

using namespace cctrl_test;

namespace {

const uint64_t kAdmin = 1ull << 21; // CAP_SYS_ADMIN

enum class Caller { Native, Compat };
const Caller kCallers[] = {Caller::Native, Caller::Compat};
const char *name_of(Caller c) { return c == Caller::Native ? "64-bit" : "32-bit"; }

struct PrioCall {
    int prio;
    int flag;
    void *data;
};
std::vector<PrioCall> g_prio_calls;
int g_prio_fail; // the priority whose handler fails, 0: none

int prio_handler(int prio, caller_flag_t flag, void *data)
{
    g_prio_calls.push_back(PrioCall{prio, flag, data});
    return prio == g_prio_fail ? -5 : 0;
}
int prio_10(caller_flag_t f, u32, void *d) { return prio_handler(10, f, d); }
int prio_50(caller_flag_t f, u32, void *d) { return prio_handler(50, f, d); }
int prio_100(caller_flag_t f, u32, void *d) { return prio_handler(100, f, d); }

struct PowerDown {
    int calls;
    int flag;
    void *data;
    int rc;
};
PowerDown g_pwr;
int power_down(caller_flag_t flag, u32, void *data)
{
    g_pwr.calls++;
    g_pwr.flag = flag;
    g_pwr.data = data;
    return g_pwr.rc;
}
const service_tbl_t kPowerDownRow[] = {{735, 0, power_down, "power_down"}};

std::vector<uint8_t> pattern(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(first + i);
    return v;
}

// Outside services with answers longer than what each row copies out.
const std::vector<uint8_t> kModInfo = pattern(10, 0x41);
const std::vector<uint8_t> kPlatInfo = pattern(12, 0x30);
const std::vector<uint8_t> kRomVer = pattern(140, 0x01);
const std::vector<uint8_t> kSupSlot = {0x05, 0x77, 0x77};
const unsigned kKhz = 1234567;

// boardctl and mgrport on a fresh card, slot register `slot_reg`, the
// outside services faked, the handlers of the offline list and 735 in.
void load(uint32_t slot_reg = 0x09, bool services = true)
{
    fresh_card();
    card_reg_set(11, 0x8, slot_reg);
    sim_violation_capture(1);
    sim_set_cpu_khz(kKhz);
    ASSERT_EQ(init_module(), 0);
    ASSERT_EQ(mgrport_init_module(), 0);
    if (services) {
        ASSERT_EQ(sim_srv_fake(385, 0, kModInfo.data(), kModInfo.size()), 0);
        ASSERT_EQ(sim_srv_fake(395, 0, kPlatInfo.data(), kPlatInfo.size()), 0);
        ASSERT_EQ(sim_srv_fake(4, 0, kRomVer.data(), kRomVer.size()), 0);
        ASSERT_EQ(sim_srv_fake(390, 0, kSupSlot.data(), kSupSlot.size()), 0);
        ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 100, prio_100, "prio_100"), 0);
        ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 10, prio_10, "prio_10"), 0);
        ASSERT_EQ(sys_srv_register_priority(SYSSRV_LIST_CARD_OFFLINE, 0, 50, prio_50, "prio_50"), 0);
        ASSERT_EQ(sys_srv_register_multiple(kPowerDownRow, 1), 0);
    }
    g_prio_calls.clear();
    g_prio_fail = 0;
    g_pwr = PowerDown{0, -1, nullptr, 0};
    sim_printk_clear();
}

void unload(bool services = true)
{
    if (services) {
        for (uint32_t id : {385u, 395u, 4u, 390u})
            sim_srv_fake_remove(id);
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, prio_10);
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, prio_50);
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, prio_100);
        sys_srv_unregister_multiple(kPowerDownRow, 1);
    }
    mgrport_cleanup_module();
    cleanup_module();
    EXPECT_EQ(sim_chrdev_registered(PFMCMN_DEV_NAME), -1);
    EXPECT_EQ(sim_srv_count(), 0u);
    EXPECT_EQ(sim_plend_open_areas(), 0);
    for (size_t i = 0; i < sim_violation_count(); i++)
        ADD_FAILURE() << sim_violation_text(i);
}

long ioctl_as(Caller c, uint32_t cmd, unsigned long arg)
{
    sim_task_set_compat(c == Caller::Compat);
    long rc = sim_ioctl((unsigned)pfmcmn_major, 0, cmd, arg, c == Caller::Compat);
    sim_task_set_compat(0);
    return rc;
}

unsigned long uaddr(const void *p) { return (unsigned long)(uintptr_t)p; }

std::vector<std::string> printed()
{
    std::vector<std::string> v;
    for (size_t i = 0; i < sim_printk_count(); i++)
        v.push_back(sim_printk_text(i));
    return v;
}

// A user block of n bytes, 0xEE throughout.
uint8_t *user_block(size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(sim_user_alloc(n));
    memset(p, 0xee, n);
    return p;
}

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> u32_bytes(uint32_t v) { return bytes_of(&v, 4); }

TEST(Pfmcmn, CommandWordsFollowTheIoctlEncoding)
{
    const struct {
        uint32_t word, encoded;
    } words[] = {
        {PFMCMNIOC_GET_MOD_INFO, _IOC(_IOC_READ, 'C', 192, 6)},
        {PFMCMNIOC_GET_SLOT_NUM, _IOC(_IOC_READ, 'C', 193, 1)},
        {PFMCMNIOC_GET_PLAT_INFO, _IOC(_IOC_READ, 'C', 194, 8)},
        {PFMCMNIOC_CARD_OFFLINE, _IOC(_IOC_READ, 'C', 195, 4)},
        {PFMCMNIOC_GET_BIOS_VER, _IOC(_IOC_READ, 'C', 196, 4)},
        {PFMCMNIOC_GET_ACTIVE_SUP_SLOT, _IOC(_IOC_READ, 'C', 197, 1)},
        {PFMCMNIOC_NR_198_INVAL, _IOC(_IOC_WRITE, 'C', 198, 4)},
        {PFMCMNIOC_NR_199_NOTSUPP, _IOC(_IOC_READ, 'C', 199, 8)},
        {PFMCMNIOC_PWR_DN_ALL_MODS, _IOC(_IOC_READ, 'C', 200, 4)},
        {PFMCMNIOC_GET_CPU_KHZ, _IOC(_IOC_READ, 'C', 201, 8)},
        {PFMCMNIOC_GET_CPU_KHZ_32, _IOC(_IOC_READ, 'C', 201, 4)},
        {PFMCMNIOC_NR_202_NOTSUPP, _IOC(_IOC_READ, 'C', 202, 4)},
        {PFMCMNIOC_NR_204_NOSYS, _IOC(_IOC_WRITE, 'C', 204, 4)},
        {PFMCMNIOC_IS_THIS_SUP_ACTIVE, _IOC(_IOC_READ, 'C', 205, 4)},
    };
    for (const auto &w : words)
        EXPECT_EQ(w.word, w.encoded) << std::hex << w.word;
}

enum class Arg { Null, Good, Short, Fault, Value };

struct Row {
    const char *what;
    uint32_t cmd;
    Arg arg;
    size_t size;                   // the user block (Good, Short) or the value (Value)
    long rc;                       // what the caller gets
    std::vector<uint8_t> out;      // the answer; a Short block gets what fits of it
    const char *line;              // the one line printed, nullptr: none
    int only;                      // 0 both callers, 1 64-bit only, 2 32-bit only
};

const char kNull97[] = "PfmCmn Error: (line 97):pfmcmn_dispatch: Null ptr passed\n";

std::vector<Row> rows()
{
    std::vector<uint8_t> none;
    std::vector<uint8_t> mod6(kModInfo.begin(), kModInfo.begin() + 6);
    std::vector<uint8_t> plat8(kPlatInfo.begin(), kPlatInfo.begin() + 8);
    std::vector<uint8_t> rom128(kRomVer.begin(), kRomVer.begin() + 128);
    return {
        {"module info", 0x800643C0, Arg::Good, 16, 0, mod6, nullptr, 0},
        {"module info NULL", 0x800643C0, Arg::Null, 0, -22, none, kNull97, 0},
        {"module info short", 0x800643C0, Arg::Short, 4, -14, mod6,
         "PfmCmn Error: (line 105):PFMCMNIOC_GET_MOD_INFO: copy to user failed\n", 0},
        {"module info fault", 0x800643C0, Arg::Fault, 0, -14, none,
         "PfmCmn Error: (line 105):PFMCMNIOC_GET_MOD_INFO: copy to user failed\n", 0},
        {"slot", 0x800143C1, Arg::Good, 4, 0, {8}, nullptr, 0},
        {"slot NULL", 0x800143C1, Arg::Null, 0, -22, none,
         "PfmCmn Error: (line 115):pfmcmn_dispatch: Null ptr passed\n", 0},
        {"slot fault", 0x800143C1, Arg::Fault, 0, -14, none,
         "PfmCmn Error: (line 122):PFMCMNIOC_GET_SLOT_NUM: copy to user failed\n", 0},
        {"platform info", 0x800843C2, Arg::Good, 16, 0, plat8, nullptr, 0},
        {"platform info NULL", 0x800843C2, Arg::Null, 0, -22, none,
         "PfmCmn Error: (line 131):pfmcmn_dispatch: Null ptr passed\n", 0},
        {"platform info short", 0x800843C2, Arg::Short, 7, -14, plat8,
         "PfmCmn Error: (line 139):PFMCMNIOC_GET_PLAT_INFO: cpy to user failed\n", 0},
        {"card offline, NULL ignored", 0x800443C3, Arg::Null, 0, 0, none, nullptr, 0},
        {"card offline, a fault ignored", 0x800443C3, Arg::Fault, 0, 0, none, nullptr, 0},
        {"ROM version", 0x800443C4, Arg::Good, 160, 0, rom128, nullptr, 0},
        {"ROM version NULL", 0x800443C4, Arg::Null, 0, -22, none,
         "PfmCmn Error: (line 147):pfmcmn_dispatch: Null ptr passed\n", 0},
        {"ROM version, 4 bytes as the word says", 0x800443C4, Arg::Short, 4, -14, rom128,
         "PfmCmn Error: (line 154):PFMCMNIOC_GET_BIOS_VER: cpy to user failed\n", 0},
        {"ROM version, 127 bytes", 0x800443C4, Arg::Short, 127, -14, rom128,
         "PfmCmn Error: (line 154):PFMCMNIOC_GET_BIOS_VER: cpy to user failed\n", 0},
        {"active supervisor slot", 0x800143C5, Arg::Good, 4, 0, {0x05}, nullptr, 0},
        {"active supervisor slot NULL", 0x800143C5, Arg::Null, 0, -22, none,
         "PfmCmn Error: (line 162):pfmcmn_dispatch: Null ptr passed\n", 0},
        {"active supervisor slot fault", 0x800143C5, Arg::Fault, 0, -14, none,
         "PfmCmn Error: (line 172):PFMCMNIOC_GET_ACTIVE_SUP_SLOT: copy to user failed\n", 0},
        {"198", 0x400443C6, Arg::Good, 8, -22, none, nullptr, 0},
        {"199", 0x800843C7, Arg::Good, 8, -95, none, nullptr, 0},
        {"202", 0x800443CA, Arg::Good, 8, -95, none, nullptr, 0},
        {"204", 0x400443CC, Arg::Good, 8, -38, none, nullptr, 0},
        {"power down, value passed on", 0x800443C8, Arg::Value, 0x1234, 0, none, nullptr, 0},
        {"CPU clock", 0x800843C9, Arg::Good, 8, 0, u32_bytes(kKhz), nullptr, 0},
        {"CPU clock NULL", 0x800843C9, Arg::Null, 0, -14, none, nullptr, 0},
        {"CPU clock short", 0x800843C9, Arg::Short, 2, -14, u32_bytes(kKhz), nullptr, 0},
        {"CPU clock, 32-bit word", 0x800443C9, Arg::Good, 8, 0, u32_bytes(kKhz), nullptr, 2},
        {"CPU clock, 32-bit word from a 64-bit caller", 0x800443C9, Arg::Good, 8, -22, none,
         "PfmCmn Error: (line 343):pfmcm_dispatch: Unknown cmd 0x800443c9\n", 1},
        {"this supervisor active", 0x800443CD, Arg::Good, 8, 0, u32_bytes(1), nullptr, 0},
        {"this supervisor active NULL", 0x800443CD, Arg::Null, 0, -22, none,
         "PfmCmn Error: (line 274):pfmcmn_dispatch: Null ptr passed\n", 0},
        {"this supervisor active short", 0x800443CD, Arg::Short, 3, -14, u32_bytes(1),
         "PfmCmn Error: (line 297):PFMCMNIOC_IS_THIS_SUP_ACTIVE: copy to user failed\n", 0},
        {"192 with size 4", 0x800443C0, Arg::Good, 16, -22, none,
         "PfmCmn Error: (line 343):pfmcm_dispatch: Unknown cmd 0x800443c0\n", 0},
        {"192 without direction", 0x000643C0, Arg::Good, 16, -22, none,
         "PfmCmn Error: (line 343):pfmcm_dispatch: Unknown cmd 0x643c0\n", 0},
        {"192 read and write", 0xC00643C0, Arg::Good, 16, -22, none,
         "PfmCmn Error: (line 343):pfmcm_dispatch: Unknown cmd 0xc00643c0\n", 0},
        {"191", 0x800443BF, Arg::Good, 16, -22, none,
         "PfmCmn Error: (line 343):pfmcm_dispatch: Unknown cmd 0x800443bf\n", 0},
        {"206", 0x800443CE, Arg::Good, 16, -22, none,
         "PfmCmn Error: (line 343):pfmcm_dispatch: Unknown cmd 0x800443ce\n", 0},
        {"type D", 0x800844C2, Arg::Good, 16, -22, none,
         "PfmCmn Error: (line 307):pfmcmn_dispatch: PFMCMN_IOC_MAGIC not present\n", 0},
        {"type D, number 203", 0x800444CB, Arg::Good, 16, -22, none,
         "PfmCmn Error: (line 307):pfmcmn_dispatch: PFMCMN_IOC_MAGIC not present\n", 0},
        {"word 0", 0, Arg::Null, 0, -22, none,
         "PfmCmn Error: (line 307):pfmcmn_dispatch: PFMCMN_IOC_MAGIC not present\n", 0},
    };
}

TEST(Pfmcmn, EveryCommandWordFromBothCallers)
{
    in_child([] {
        load();
        for (Caller c : kCallers)
            for (const Row &r : rows()) {
                if ((r.only == 1 && c != Caller::Native) || (r.only == 2 && c != Caller::Compat))
                    continue;
                SCOPED_TRACE(std::string(name_of(c)) + ": " + r.what);
                sim_printk_clear();
                g_pwr = PowerDown{0, -1, nullptr, 0};
                uint8_t *blk = nullptr;
                unsigned long arg = 0;
                if (r.arg == Arg::Good || r.arg == Arg::Short) {
                    blk = user_block(r.size);
                    arg = uaddr(blk);
                } else if (r.arg == Arg::Fault) {
                    arg = 8; // below the user arena
                } else if (r.arg == Arg::Value) {
                    arg = r.size;
                }
                EXPECT_EQ(ioctl_as(c, r.cmd, arg), r.rc);
                std::vector<std::string> lines = printed();
                if (r.line) {
                    ASSERT_EQ(lines.size(), 1u);
                    EXPECT_EQ(lines[0], r.line);
                    EXPECT_EQ(sim_printk_level(0), -1) << "printed without a level";
                } else {
                    EXPECT_TRUE(lines.empty()) << lines[0];
                }
                if (blk) {
                    // a copy that faults part-way leaves what fitted, as in the kernel
                    std::vector<uint8_t> want = r.out;
                    want.resize(r.size, 0xee);
                    EXPECT_EQ(bytes_of(blk, r.size), want);
                    sim_user_free(blk);
                }
                if (r.cmd == PFMCMNIOC_PWR_DN_ALL_MODS) {
                    EXPECT_EQ(g_pwr.calls, 1);
                    EXPECT_EQ(g_pwr.data, (void *)(uintptr_t)0x1234);
                    EXPECT_EQ(g_pwr.flag, CALLED_FROM_KERNEL_SPACE);
                }
            }
        unload();
    });
}

TEST(Pfmcmn, ServiceErrorsReturnBeforeAnyCopy)
{
    in_child([] {
        load(0x09, false);
        const uint32_t words[][2] = {
            {0x800643C0, 385}, {0x800843C2, 395}, {0x800443C4, 4}, {0x800143C5, 390}};
        uint8_t answer[200];
        memset(answer, 0x5a, sizeof(answer));
        for (Caller c : kCallers)
            for (const auto &w : words) {
                SCOPED_TRACE(std::string(name_of(c)) + " service " + std::to_string(w[1]));
                uint8_t *blk = user_block(160);
                // nothing serves the id: the registry's result comes back
                EXPECT_EQ(ioctl_as(c, w[0], uaddr(blk)), -19);
                ASSERT_EQ(sim_srv_fake(w[1], -5, answer, sizeof(answer)), 0);
                EXPECT_EQ(ioctl_as(c, w[0], uaddr(blk)), -5);
                EXPECT_EQ(sim_srv_fake_calls(w[1]), 1);
                sim_srv_fake_remove(w[1]);
                EXPECT_EQ(bytes_of(blk, 160), std::vector<uint8_t>(160, 0xee));
                EXPECT_EQ(sim_printk_count(), 0u);
                sim_user_free(blk);
            }
        unload(false);
    });
}

TEST(Pfmcmn, AnswersComeFromAZeroedBuffer)
{
    in_child([] {
        load(0x09, false);
        // a service that answers nothing: the caller gets zeros, not stack bytes
        ASSERT_EQ(sim_srv_fake(4, 0, nullptr, 0), 0);
        uint8_t *blk = user_block(128);
        EXPECT_EQ(ioctl_as(Caller::Native, PFMCMNIOC_GET_BIOS_VER, uaddr(blk)), 0);
        EXPECT_EQ(bytes_of(blk, 128), std::vector<uint8_t>(128, 0));
        sim_srv_fake_remove(4);
        unload(false);
    });
}

TEST(Pfmcmn, DestructiveRequestsNeedSysAdmin)
{
    in_child([] {
        load();
        for (Caller c : kCallers) {
            SCOPED_TRACE(name_of(c));
            g_prio_calls.clear();
            g_pwr.calls = 0;
            sim_task_set_caps(~kAdmin);
            EXPECT_EQ(ioctl_as(c, PFMCMNIOC_CARD_OFFLINE, 0), -EPERM);
            EXPECT_EQ(ioctl_as(c, PFMCMNIOC_PWR_DN_ALL_MODS, 0x1234), -EPERM);
            EXPECT_TRUE(g_prio_calls.empty());
            EXPECT_EQ(g_pwr.calls, 0);
            // the questions stay open to every caller
            uint8_t *blk = user_block(4);
            EXPECT_EQ(ioctl_as(c, PFMCMNIOC_GET_SLOT_NUM, uaddr(blk)), 0);
            EXPECT_EQ(blk[0], 8);
            sim_task_set_caps(kAdmin);
            EXPECT_EQ(ioctl_as(c, PFMCMNIOC_CARD_OFFLINE, 0), 0);
            EXPECT_EQ(ioctl_as(c, PFMCMNIOC_PWR_DN_ALL_MODS, 0x1234), 0);
            EXPECT_EQ(g_prio_calls.size(), 3u);
            EXPECT_EQ(g_pwr.calls, 1);
            sim_task_set_capable(1);
            sim_user_free(blk);
        }
        unload();
    });
}

TEST(Pfmcmn, CardOfflineRunsThePriorityListInOrder)
{
    in_child([] {
        load();
        for (Caller c : kCallers) {
            SCOPED_TRACE(name_of(c));
            g_prio_calls.clear();
            g_prio_fail = 0;
            uint8_t *blk = user_block(4);
            EXPECT_EQ(ioctl_as(c, PFMCMNIOC_CARD_OFFLINE, uaddr(blk)), 0);
            ASSERT_EQ(g_prio_calls.size(), 3u);
            const int order[] = {10, 50, 100};
            for (size_t i = 0; i < 3; i++) {
                EXPECT_EQ(g_prio_calls[i].prio, order[i]);
                EXPECT_EQ(g_prio_calls[i].flag, CALLED_FROM_KERNEL_SPACE);
                EXPECT_EQ(g_prio_calls[i].data, nullptr) << "the argument is not used";
            }
            EXPECT_EQ(bytes_of(blk, 4), std::vector<uint8_t>(4, 0xee));
            // one handler fails: the rest still run, and the caller gets -EFAULT
            g_prio_calls.clear();
            g_prio_fail = 50;
            EXPECT_EQ(ioctl_as(c, PFMCMNIOC_CARD_OFFLINE, 0), -EFAULT);
            EXPECT_EQ(g_prio_calls.size(), 3u);
            sim_user_free(blk);
        }
        // nothing on the list
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, prio_10);
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, prio_50);
        sys_srv_unregister_priority(SYSSRV_LIST_CARD_OFFLINE, 0, prio_100);
        EXPECT_EQ(ioctl_as(Caller::Native, PFMCMNIOC_CARD_OFFLINE, 0), -EFAULT);
        unload();
    });
}

TEST(Pfmcmn, PowerDownAllPassesTheValueAndTheResult)
{
    in_child([] {
        load();
        const struct {
            Caller c;
            unsigned long arg;
            int rc;
        } cases[] = {
            {Caller::Native, 0, 0},
            {Caller::Native, 0xffff800000001000ul, 0}, // a kernel-looking value is still only a value
            {Caller::Native, 0x1234, -5},
            {Caller::Compat, 0xfffffff0ul, 0},
            {Caller::Compat, 7, -110},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.arg);
            g_pwr = PowerDown{0, -1, nullptr, k.rc};
            EXPECT_EQ(ioctl_as(k.c, PFMCMNIOC_PWR_DN_ALL_MODS, k.arg), k.rc);
            EXPECT_EQ(g_pwr.calls, 1);
            EXPECT_EQ((uintptr_t)g_pwr.data, k.arg);
        }
        sys_srv_unregister_multiple(kPowerDownRow, 1);
        EXPECT_EQ(ioctl_as(Caller::Native, PFMCMNIOC_PWR_DN_ALL_MODS, 0), -19);
        ASSERT_EQ(sys_srv_register_multiple(kPowerDownRow, 1), 0);
        unload();
    });
}

uint32_t comm_word(uint32_t dir, uint32_t size) { return _IOC(dir, 'C', 203, size); }

TEST(Pfmcmn, TaskName)
{
    in_child([] {
        load();
        const char start[] = "initial-name-xy"; // 15 characters and the 0
        struct Case {
            const char *what;
            uint32_t cmd;
            Arg arg;
            size_t size;     // the user block
            const char *in;  // its bytes before the call
            long rc;
            const char *name; // the task name afterwards (16 bytes compared)
            size_t out;       // bytes of the name copied out (what fits of a short block)
            const char *line;
        };
        const char *fault324 = "PfmCmn Error: (line 324):PFMCMNIOC_SET_TASK_COMM: copy from user failed\n";
        const char *fault334 = "PfmCmn Error: (line 334):PFMCMNIOC_SET_TASK_COMM: copy from user failed\n";
        const Case cases[] = {
            {"no direction", 0x000043CB, Arg::Good, 16, "abcd", 0, start, 0, nullptr},
            {"no direction, NULL", 0x000443CB, Arg::Null, 0, "", 0, start, 0, nullptr},
            {"set 4 bytes", 0x400443CB, Arg::Good, 4, "abcd", 0, "abcdial-name-xy", 0, nullptr},
            {"set 16 bytes", 0x401043CB, Arg::Good, 16, "ABCDEFGHIJKLMNOP", 0, "ABCDEFGHIJKLMNO", 0, nullptr},
            {"set, size 64 takes 16", comm_word(1, 64), Arg::Good, 16, "0123456789abcdef", 0, "0123456789abcde",
             0, nullptr},
            {"set NULL", 0x400443CB, Arg::Null, 0, "", -14, start, 0, fault334},
            {"set from a short block", 0x400843CB, Arg::Short, 4, "wxyz", -14, start, 0, fault334},
            {"get 16 of size 20", 0x801443CB, Arg::Good, 20, "", 0, start, 16, nullptr},
            {"get 4", 0x800443CB, Arg::Good, 20, "", 0, start, 4, nullptr},
            {"get and set: get", 0xC00443CB, Arg::Good, 20, "abcd", 0, start, 4, nullptr},
            {"get 0 to NULL", 0x800043CB, Arg::Null, 0, "", 0, start, 0, nullptr},
            {"get NULL", 0x801043CB, Arg::Null, 0, "", -14, start, 0, fault324},
            {"get to a short block", 0x801043CB, Arg::Short, 8, "", -14, start, 8, fault324},
        };
        for (Caller c : kCallers)
            for (const Case &k : cases) {
                SCOPED_TRACE(std::string(name_of(c)) + ": " + k.what);
                sim_task_set(1000, start);
                // the task's own name buffer; byte 15 shows whether it is forced to 0
                const_cast<char *>(sim_task_comm())[15] = 0x7f;
                sim_printk_clear();
                uint8_t *blk = nullptr;
                unsigned long arg = 0;
                if (k.arg != Arg::Null) {
                    blk = user_block(k.size);
                    memcpy(blk, k.in, strnlen(k.in, k.size));
                    arg = uaddr(blk);
                }
                std::vector<uint8_t> before = blk ? bytes_of(blk, k.size) : std::vector<uint8_t>();
                EXPECT_EQ(ioctl_as(c, k.cmd, arg), k.rc);
                bool set = k.rc == 0 && (k.cmd >> 30) == 1;
                std::vector<uint8_t> name(k.name, k.name + 15);
                name.push_back(set ? 0 : 0x7f);
                EXPECT_EQ(bytes_of(sim_task_comm(), 16), name);
                if (blk) {
                    std::vector<uint8_t> want = before;
                    for (size_t i = 0; i < k.out; i++)
                        want[i] = (uint8_t)sim_task_comm()[i];
                    EXPECT_EQ(bytes_of(blk, k.size), want);
                    sim_user_free(blk);
                }
                std::vector<std::string> lines = printed();
                if (k.line) {
                    ASSERT_EQ(lines.size(), 1u);
                    EXPECT_EQ(lines[0], k.line);
                } else {
                    EXPECT_TRUE(lines.empty());
                }
            }
        unload();
    });
}

TEST(Pfmcmn, ThisSupervisorActiveBySlotParity)
{
    // slot register: the slot counted from 1 in bits 0-4, the odd-slot
    // supervisor signal in bit 7, asserted when the bit is clear. A slot
    // counted from 0 that is even gives 1 while the signal is asserted, an
    // odd one while it is not.
    const struct {
        uint32_t reg;
        uint32_t active;
    } cases[] = {
        {0x01, 1}, {0x81, 0}, // slot 0
        {0x02, 0}, {0x82, 1}, // slot 1
        {0x0a, 0}, {0x8a, 1}, // slot 9
        {0x0b, 1}, {0x8b, 0}, // slot 10
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.reg);
        in_child([&] {
            load(k.reg);
            for (Caller c : kCallers) {
                uint32_t *v = static_cast<uint32_t *>(sim_user_alloc(4));
                *v = 0xeeeeeeee;
                EXPECT_EQ(ioctl_as(c, PFMCMNIOC_IS_THIS_SUP_ACTIVE, uaddr(v)), 0);
                EXPECT_EQ(*v, k.active);
                sim_user_free(v);
            }
            unload();
        });
    }
}

TEST(Pfmcmn, LoadRegistersTheDeviceAndUnloadRemovesIt)
{
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        ASSERT_EQ(init_module(), 0);
        EXPECT_EQ(pfmcmn_major, 0);
        ASSERT_EQ(mgrport_init_module(), 0);
        EXPECT_GT(pfmcmn_major, 0);
        EXPECT_EQ(sim_chrdev_registered(PFMCMN_DEV_NAME), pfmcmn_major);
        int major = pfmcmn_major;
        // every minor reaches the same device
        uint8_t *blk = user_block(1);
        EXPECT_EQ(sim_ioctl((unsigned)major, 255, PFMCMNIOC_GET_SLOT_NUM, uaddr(blk), 0), 0);
        EXPECT_EQ(sim_ioctl((unsigned)major, 256, PFMCMNIOC_GET_SLOT_NUM, uaddr(blk), 0), -ENXIO);
        mgrport_cleanup_module();
        EXPECT_EQ(sim_chrdev_registered(PFMCMN_DEV_NAME), -1);
        EXPECT_EQ(sim_ioctl((unsigned)major, 0, PFMCMNIOC_GET_SLOT_NUM, uaddr(blk), 0), -ENXIO);
        EXPECT_EQ(sim_printk_count(), 0u);
        cleanup_module();
        EXPECT_EQ(sim_violation_count(), 0u);
    });
    in_child([] {
        fresh_card();
        sim_violation_capture(1);
        ASSERT_EQ(init_module(), 0);
        ASSERT_EQ(sim_fail("register_chrdev", 0, 1), 0);
        EXPECT_EQ(mgrport_init_module(), -EBUSY);
        EXPECT_TRUE(has_printk("PfmCmn Error: (line 641):PfmCmn register chrdev failed\n"));
        EXPECT_EQ(sim_chrdev_registered(PFMCMN_DEV_NAME), -1);
        EXPECT_EQ(pfmcmn_major, 0);
        // the next load gets a device
        EXPECT_EQ(mgrport_init_module(), 0);
        EXPECT_GT(pfmcmn_major, 0);
        mgrport_cleanup_module();
        cleanup_module();
        EXPECT_EQ(sim_violation_count(), 0u);
    });
}

} // namespace
