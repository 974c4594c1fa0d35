// The services with logic of their own: the BIOS-update lock between
// processes (stale takeover, holder-only unlock, waiters), the version
// query and the online diagnostic as case services, the status texts
// through the 32-bit record, and the watchdog test.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cctrl_test_util.h"
#include "cctrl_srv.h"

extern "C" {
int init_module(void);
void cleanup_module(void);
int bios_lock_state(int *held, int *lpid, int *waiters);
}

using namespace cctrl_test;

namespace {

const char *const SS = "boardctl_ss";

void load()
{
    fresh_card();
    sim_plend_set_nofilter(SS, 100, 1);
    sim_plend_set_nofilter(SS, 102, 1);
    ASSERT_EQ(init_module(), 0);
    sim_plend_clear();
}

void unload()
{
    cleanup_module();
    EXPECT_EQ(sim_srv_count(), 0u);
}

int lock_op(uint32_t op)
{
    uint32_t *u = (uint32_t *)sim_user_alloc(4);
    *u = op;
    int rc = sim_srv_invoke_user(823, 0, u);
    sim_user_free(u);
    return rc;
}

TEST(BiosLock, ProcessTable)
{
    struct Step {
        int pid;
        const char *comm;
        uint32_t op;
        unsigned long advance;
        int rc;
        const char *line;
    } steps[] = {
        {100, "biosd", 1, 0, 0, "Lock: OPEN: grabbed by pid 100(biosd)"},
        {200, "other", 1, 0, -11, "Lock: EAGAIN: BIOS lock held by pid 200(other) lpid 100(biosd)"},
        {200, "other", 2, 0, -11, nullptr},
        {200, "other", 2, 90001, 0, nullptr}, // stale, but TEST changes nothing
        {200, "other", 1, 0, 0, "Lock: BIOS lock RELEASE: held by pid 200(other) lpid 100(biosd)"},
        {100, "biosd", 0, 0, -22, "Unlock: lock held? pid 100(biosd)"},
        {200, "other", 0, 0, 0, nullptr},
        {300, "third", 2, 0, 0, nullptr},
        {300, "third", 5, 0, -22, "Invalid operation 5 pid 300(third)"},
    };
    in_child([&] {
        load();
        for (const Step &s : steps) {
            sim_task_set(s.pid, s.comm);
            sim_time_advance_jiffies(s.advance);
            sim_plend_clear();
            EXPECT_EQ(lock_op(s.op), s.rc) << s.pid << " op " << s.op;
            if (s.line) {
                EXPECT_TRUE(has_line(SS, 102, s.line) || has_line(SS, 100, s.line)) << s.line;
            }
            EXPECT_TRUE(has_line(SS, 102, std::string("RET: op ") + std::to_string(s.op)));
            EXPECT_TRUE(has_line(SS, 102, s.rc ? "(BAD)" : "(GOOD)"));
            if (s.op == 2 && s.advance) {
                int held, lpid, w;
                bios_lock_state(&held, &lpid, &w);
                EXPECT_EQ(lpid, 100);
            }
        }
        EXPECT_EQ(sim_srv_invoke(823, 0, 0, nullptr), -38);
        unload();
    });
}

TEST(BiosLock, WaiterWakesAndInterruptedWaiterUncounts)
{
    in_child([] {
        load();
        sim_task_set(100, "biosd");
        EXPECT_EQ(lock_op(1), 0);
        std::atomic<int> rc{1};
        std::thread b([&] {
            sim_task_set(200, "waiter");
            rc = lock_op(4);
        });
        int held, lpid, w = 0;
        // A busy machine may take long to bring the waiter in.
        auto wait_waiter = [&] {
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                bios_lock_state(&held, &lpid, &w);
                if (w != 0 || std::chrono::steady_clock::now() > limit)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        wait_waiter();
        EXPECT_EQ(w, 1);
        EXPECT_EQ(lock_op(0), 0);
        b.join();
        EXPECT_EQ(rc.load(), 0);
        bios_lock_state(&held, &lpid, &w);
        EXPECT_EQ(held, 1);
        EXPECT_EQ(lpid, 200);
        EXPECT_EQ(w, 0);

        // a waiter interrupted by a signal leaves without the lock and uncounted
        struct task_struct *t = nullptr;
        std::atomic<bool> ready{false};
        std::thread c([&] {
            sim_task_set(300, "impatient");
            t = sim_task_self();
            ready = true;
            rc = lock_op(4);
        });
        while (!ready)
            std::this_thread::yield();
        wait_waiter();
        EXPECT_EQ(w, 1);
        sim_task_signal(t, 1);
        c.join();
        EXPECT_EQ(rc.load(), -4);
        bios_lock_state(&held, &lpid, &w);
        EXPECT_EQ(lpid, 200);
        EXPECT_EQ(w, 0);

        // a forced unlock by another process hands the lock to a waiter
        std::thread d([&] {
            sim_task_set(400, "next");
            rc = lock_op(4);
        });
        wait_waiter();
        EXPECT_EQ(w, 1);
        sim_task_set(500, "forcer");
        EXPECT_EQ(lock_op(3), 0);
        d.join();
        EXPECT_EQ(rc.load(), 0);
        bios_lock_state(&held, &lpid, &w);
        EXPECT_EQ(lpid, 400);
        unload();
    });
}

TEST(CaseServices, VersionQuery)
{
    in_child([] {
        load();
        card_reg_set(0, 0x0, 0x00020003);
        dev_get_ver_params_t *p = (dev_get_ver_params_t *)sim_user_alloc(sizeof(*p));
        for (uint32_t c : {1u, 25u}) {
            memset(p, 0, sizeof(*p));
            p->devId = 1;
            p->devInst = 0x5a;
            p->sw_ver = 0xabcdef;
            EXPECT_EQ(sim_srv_invoke_user(0x4000000a, c, p), 0);
            EXPECT_EQ(p->major, 2u);
            EXPECT_EQ(p->version, 3u);
            EXPECT_EQ(p->devInst, 0x5a);
            EXPECT_EQ(p->sw_ver, 0xabcdefu);
        }
        p->devId = 25;
        p->version = 7;
        EXPECT_EQ(sim_srv_invoke_user(0x4000000a, 25, p), 0);
        EXPECT_EQ(p->major, 0xd8u);
        EXPECT_EQ(p->version, 0u);
        p->devId = 7;
        EXPECT_EQ(sim_srv_invoke_user(0x4000000a, 1, p), -22);
        EXPECT_TRUE(has_line(SS, 100, "Unsupported DEV ID 7"));
        EXPECT_EQ(sim_srv_invoke_user(0x4000000a, 1, (void *)0x10), -14);
        sim_user_free(p);
        unload();
    });
}

TEST(CaseServices, OnlineDiagnostic)
{
    in_child([] {
        load();
        auto *r = (diag_reg_mem_access_test_result_t *)sim_user_alloc(sizeof(diag_reg_mem_access_test_result_t));
        auto run = [&](unsigned dev, unsigned test, uint32_t c) {
            memset(r, 0, sizeof(*r));
            r->device_id = dev;
            r->test_type = test;
            return sim_srv_invoke_user(0x40000029, c, r);
        };
        EXPECT_EQ(run(1, 3, 1), 0);
        EXPECT_EQ(r->result, 5u);
        card_reg_set(0, 0x4, 0x1);
        EXPECT_EQ(run(1, 3, 25), 0);
        EXPECT_EQ(r->result, 2u);
        EXPECT_TRUE(has_line(SS, 100, "MISMATCH in running value exp 0xceed0001 rcv 0x00000001"));
        sim_log_clear();
        EXPECT_EQ(run(25, 3, 1), 0);
        EXPECT_EQ(r->result, 5u);
        std::vector<sim_access> a = accesses_at(phys(10, 0x4));
        ASSERT_EQ(a.size(), 8u);
        const uint32_t pats[] = {0x00, 0xff, 0x55, 0xaa};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(a[2 * i].kind, 'W');
            EXPECT_EQ(a[2 * i].value, pats[i]);
            EXPECT_EQ(a[2 * i + 1].kind, 'R');
        }
        EXPECT_EQ(run(1, 2, 1), -22);
        EXPECT_EQ(r->result, 1u);
        EXPECT_EQ(run(3, 3, 1), -22);
        EXPECT_EQ(run(1, 9, 1), -22);
        EXPECT_TRUE(has_line(SS, 100, "Unsupported test type 9"));
        EXPECT_EQ(sim_srv_invoke_user(0x40000029, 1, (void *)0x10), -14);
        sim_user_free(r);
        unload();
    });
}

struct Text {
    compat_cctrl_get_stat_params_t *rec;
    char *buf;
};

Text text_rec(unsigned char type, int size, unsigned sig)
{
    Text t;
    t.rec = (compat_cctrl_get_stat_params_t *)sim_user_alloc(sizeof(*t.rec));
    t.buf = (char *)sim_user_alloc(600);
    memset(t.buf, 0x7e, 600);
    t.rec->type = type;
    t.rec->buf = (unsigned int)(uintptr_t)t.buf;
    t.rec->size = size;
    t.rec->signal = sig;
    return t;
}

TEST(StatusText, ThroughThe32BitRecord)
{
    in_child([] {
        load();
        sim_task_set_compat(1);
        Text t = text_rec(1, 512, 0);
        EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), 0);
        EXPECT_EQ(std::string(t.buf), "CCTRL module status:\nType: KORVEN DECA 20 windows");

        t = text_rec(2, 512, 0);
        EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), 0);
        EXPECT_EQ(std::string(t.buf), "CCTRL signal INVALID");

        t = text_rec(2, 512, 0xb00011);
        EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), 0);
        std::string s(t.buf);
        EXPECT_NE(s.find("CCTRL signal 0xb00011 info: \nwin_id 11 sig_offset 0x11\n"), std::string::npos) << s;
        EXPECT_NE(s.find("reg addr 0x00000008 sz 32 lo 0 hi 4 act HI def 0x0 \nCC_R"), std::string::npos) << s;

        t = text_rec(1, 10, 0);
        EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), 0);
        EXPECT_EQ(std::string(t.buf), "CCTRL mod");
        EXPECT_EQ(t.buf[10], 0x7e);

        t = text_rec(3, 16, 0x1234);
        EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), 0);
        EXPECT_EQ(t.rec->signal, 0u);

        for (int bad : {0, -5}) {
            t = text_rec(1, bad, 0);
            EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), -22) << bad;
        }
        t = text_rec(4, 16, 0);
        EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), -22);
        EXPECT_EQ(sim_srv_invoke(956, 0, 0, t.rec), -22);
        for (int size : {16, 1})
            for (unsigned bad : {0x10u, 0u}) {
                t = text_rec(1, size, 0);
                t.rec->buf = bad;
                EXPECT_EQ(sim_srv_invoke_user(956, 0, t.rec), -14) << bad << " size " << size;
            }
        sim_task_set_compat(0);
        unload();
    });
}

} // namespace
