// The sleep check in atomic context, and each thread's task.
#include "runtime_test_util.h"

#include <thread>

namespace {

class Context : public ksim_test::Runtime {};

TEST_F(Context, SleepingInAtomicContextIsReported)
{
    static DEFINE_SPINLOCK(lock);
    static DEFINE_SEMAPHORE(sem);
    struct {
        const char *what;
        void (*fn)();
    } cases[] = {
        {"msleep", [] { msleep(1); }},
        {"down", [] { down(&sem); up(&sem); }},
        {"kmalloc", [] { kfree(kmalloc(8, GFP_KERNEL)); }},
        {"copy_from_user", [] { char b; copy_from_user(&b, nullptr, 1); }},
        {"sys_srv_invoke", [] { sys_srv_invoke(1, nullptr); }},
        {"schedule_timeout", [] { schedule_timeout_uninterruptible(1); }},
    };
    for (auto &c : cases) {
        sim_violation_clear();
        spin_lock(&lock);
        c.fn();
        spin_unlock(&lock);
        EXPECT_EQ(sim_violation_count(), 1u) << c.what;
        EXPECT_TRUE(violated("invalid context")) << c.what;
    }
    // Busy waits and atomic allocations are fine under a spin lock.
    sim_violation_clear();
    spin_lock(&lock);
    udelay(10);
    mdelay(1);
    kfree(kmalloc(8, GFP_ATOMIC));
    spin_unlock(&lock);
    sim_enter_hardirq();
    msleep(1);
    sim_leave_hardirq();
    EXPECT_EQ(sim_violation_count(), 1u);
}

TEST_F(Context, EveryTaskHasItsOwnNameAndUserStack)
{
    task_struct *me = ksim_current();
    EXPECT_NE(me->regs.sp, 0u);
    EXPECT_LT(me->regs.sp, 0x100000000ull);
    sim_task_set(4242, "pfmd");
    EXPECT_EQ(me->pid, 4242);
    EXPECT_STREQ(me->comm, "pfmd");
    int other_pid = 0;
    unsigned long other_sp = 0;
    std::thread t([&] {
        other_pid = ksim_current()->pid;
        other_sp = ksim_current()->regs.sp;
    });
    t.join();
    EXPECT_NE(other_pid, 4242);
    EXPECT_NE(other_sp, me->regs.sp);
}

// capable(n) answers from the task's capability bits.
TEST_F(Context, Capabilities)
{
    EXPECT_TRUE(capable(CAP_SYS_ADMIN)) << "a task starts with every capability";
    sim_task_set_caps(1ull << CAP_NET_ADMIN);
    EXPECT_TRUE(capable(CAP_NET_ADMIN));
    EXPECT_FALSE(capable(CAP_SYS_ADMIN));
    EXPECT_FALSE(capable(64));
    EXPECT_FALSE(capable(-1));
    std::thread([] { EXPECT_TRUE(capable(CAP_SYS_ADMIN)) << "per task"; }).join();
    sim_task_set_capable(0);
    EXPECT_EQ(sim_task_caps(), 0u);
    sim_task_set_capable(1);
}

} // namespace
