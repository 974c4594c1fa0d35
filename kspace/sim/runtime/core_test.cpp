// Context checker, locks, semaphores, virtual time, timers, work,
// interrupts, MSRs, memory tracking and printk capture.
#include "internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the simulated kernel runtime through its kernel-style calls and sim_ controls, and judges
// it by return values and by the violations it records. Each test starts from a reset runtime with
// violation capture on, so misuse such as a double unlock can be provoked on purpose and then
// looked up by its text. Real threads are used where blocking or per-task state must be seen.
// Jiffies and deferred callbacks move by explicit calls, which lets the tests assert exact counts.
// The file-level counters are shared with the callbacks and are zeroed at the start of the tests
// that use them.
class Core : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Recorded violations are the evidence the tests read back, through sim_violation_count()
        // and violated().
        sim_violation_capture(1);
        sim_reset();
    }
    void TearDown() override { sim_violation_capture(0); }
    // Searches all recorded violations for a substring, so a test depends neither on their order
    // nor on the full wording. With nothing recorded it returns false.
    static bool violated(const char *needle)
    {
        for (size_t i = 0; i < sim_violation_count(); i++)
            if (std::string(sim_violation_text(i)).find(needle) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(Core, SpinLockExcludesAndCountsAtomicDepth)
{
    static DEFINE_SPINLOCK(lock);
    // Deliberately a plain long: only the lock keeps the increments from being lost. Four threads
    // of 20000 rounds must give exactly 80000.
    long counter = 0;
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                unsigned long flags;
                spin_lock_irqsave(&lock, flags);
                // The depth must read 2 while the lock is held, even though other threads are
                // contending for the same lock at that moment.
                EXPECT_EQ(sim_atomic_depth(), 2);
                counter++;
                spin_unlock_irqrestore(&lock, flags);
            }
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(sim_atomic_depth(), 0);
    spin_lock_bh(&lock);
    EXPECT_TRUE(in_softirq());
    spin_unlock_bh(&lock);
    EXPECT_EQ(sim_violation_count(), 0u);
}

TEST_F(Core, SleepingInAtomicContextIsReported)
{
    static DEFINE_SPINLOCK(lock);
    static DEFINE_SEMAPHORE(sem);
    // Each entry makes a call that may sleep. The lambdas capture nothing, so they convert to
    // plain function pointers, and the loop can run them all under the same spin lock.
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
        // Clearing per case makes the count of 1 below belong to this call alone. It also shows
        // that the paired up() or kfree() adds no second report.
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
    // The single report comes from msleep() in the simulated hard interrupt. The count also covers
    // the delays and the GFP_ATOMIC allocation above, which must add nothing.
    EXPECT_EQ(sim_violation_count(), 1u);
}

TEST_F(Core, SpinLockMisuseIsReported)
{
    static DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    // On a real kernel spin lock this would spin forever. Here the call has to report and return,
    // or the test would hang.
    spin_lock(&lock);
    EXPECT_TRUE(violated("taken again"));
    spin_unlock(&lock);
    // The first unlock already released the lock, so the repeated spin_lock() must not have
    // counted as a nested hold.
    spin_unlock(&lock);
    EXPECT_TRUE(violated("does not hold"));
    // A lock taken in an interrupt handler must be taken with interrupts off.
    sim_violation_clear();
    static DEFINE_SPINLOCK(irqlock);
    sim_enter_hardirq();
    spin_lock(&irqlock);
    spin_unlock(&irqlock);
    sim_leave_hardirq();
    // Same lock, now in process context with interrupts enabled. On real hardware the handler
    // could interrupt this holder and spin on the lock for good, which is why the earlier use in
    // hard interrupt context matters.
    spin_lock(&irqlock);
    spin_unlock(&irqlock);
    EXPECT_TRUE(violated("interrupts on"));
}

TEST_F(Core, LockOrderAcrossModules)
{
    // Outermost lock first: a lock may be taken while holding those to its left, not those to its
    // right.
    const char *order[] = {"atw_lock", "fatw_sem", "cctrl_pmbio_sem", "reg_lock"};
    sim_lock_order(order, 4);
    sim_lock_isolated("stw_lock");
    static struct semaphore atw_lock, fatw_sem[7], cctrl_pmbio_sem, stw_lock;
    static spinlock_t reg_lock;
    sema_init(&atw_lock, 1);
    // Only element 2 of the array is used, and it must still match the entry "fatw_sem"; the
    // report expected below names it without an index.
    sema_init(&fatw_sem[2], 1);
    sema_init(&cctrl_pmbio_sem, 1);
    sema_init(&stw_lock, 1);
    spin_lock_init(&reg_lock);

    down(&atw_lock);
    down(&fatw_sem[2]);
    down(&cctrl_pmbio_sem);
    // The spin lock has to come last, since a down() after it would be a sleep in atomic context.
    // Semaphores and spin locks count together, giving 4 held.
    spin_lock(&reg_lock);
    EXPECT_EQ(sim_locks_held(), 4);
    spin_unlock(&reg_lock);
    up(&cctrl_pmbio_sem);
    up(&fatw_sem[2]);
    up(&atw_lock);
    EXPECT_EQ(sim_violation_count(), 0u);
    EXPECT_EQ(sim_locks_held(), 0);

    down(&cctrl_pmbio_sem);
    // fatw_sem stands before cctrl_pmbio_sem in the order, so taking it second is the inversion
    // that must be reported.
    down(&fatw_sem[2]);
    EXPECT_TRUE(violated("lock order: fatw_sem taken while holding cctrl_pmbio_sem"));
    up(&fatw_sem[2]);
    up(&cctrl_pmbio_sem);

    sim_violation_clear();
    down(&stw_lock);
    // stw_lock was declared isolated rather than given a place in the order, so holding it
    // together with another lock is itself the violation.
    down(&atw_lock);
    EXPECT_TRUE(violated("never held together"));
    up(&atw_lock);
    up(&stw_lock);
}

TEST_F(Core, SemaphoreBlocksUntilUp)
{
    static struct semaphore sem;
    sema_init(&sem, 1);
    down(&sem);
    std::atomic<bool> got{false};
    std::thread t([&] {
        down(&sem);
        got = true;
        up(&sem);
    });
    // Gives the thread real time to reach its down(). A slow thread cannot make the next check
    // fail, because got stays false until this thread calls up().
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    up(&sem);
    t.join();
    EXPECT_TRUE(got.load());
    // down_trylock() returns 0 when it gets the semaphore and 1 when it does not, the reverse of
    // mutex_trylock().
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
    up(&sem);
}

TEST_F(Core, InterruptibleWaitsFail)
{
    static struct semaphore sem;
    sema_init(&sem, 1);
    // An injected failure needs no contention.
    sim_fail("down_interruptible", 0, 1);
    // The injection skips 0 calls and fails 1, so this call fails although the count is 1. The
    // next call succeeds and takes the count to 0.
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    EXPECT_EQ(down_interruptible(&sem), 0);
    // A pending signal interrupts only a wait.
    sim_task_signal(nullptr, 1);
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    up(&sem);
    // The signal is still pending here, but up() made a unit available, so there is no wait to
    // interrupt. This hold also forces the thread below to block.
    EXPECT_EQ(down_interruptible(&sem), 0);
    sim_task_signal(nullptr, 0);
    // A signal sent to a blocked task wakes it with -EINTR.
    std::atomic<task_struct *> waiter{nullptr};
    // Starts at 1, which is neither success nor -EINTR, so a result that was not written cannot
    // pass.
    std::atomic<int> rc{1};
    std::thread t([&] {
        // Published before blocking, because the main thread needs the task pointer to address its
        // signal.
        waiter = sim_task_self();
        rc = down_interruptible(&sem);
    });
    while (!waiter.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim_task_signal(waiter.load(), 1);
    t.join();
    EXPECT_EQ(rc.load(), -EINTR);
    // Gives back the unit this thread took before starting the waiter. The interrupted waiter got
    // none and so must not call up().
    up(&sem);
}

TEST_F(Core, RwlockReadersShareWritersExclude)
{
    static DEFINE_RWLOCK(tbl);
    read_lock(&tbl);
    std::atomic<bool> reader{false}, writer{false};
    std::thread r([&] {
        read_lock(&tbl); // a second reader gets in
        reader = true;
        read_unlock(&tbl);
    });
    // Joining while this thread still holds its read lock would hang if readers excluded each
    // other.
    r.join();
    EXPECT_TRUE(reader.load());
    std::thread w([&] {
        unsigned long flags;
        write_lock_irqsave(&tbl, flags);
        writer = true;
        write_unlock_irqrestore(&tbl, flags);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writer.load());
    read_unlock(&tbl);
    w.join();
    EXPECT_TRUE(writer.load());
    write_lock_bh(&tbl);
    // A bottom-half write lock must raise the depth by 2, and the matching unlock must bring it
    // back to 0.
    EXPECT_EQ(sim_atomic_depth(), 2);
    write_unlock_bh(&tbl);
    EXPECT_EQ(sim_atomic_depth(), 0);
    EXPECT_EQ(sim_violation_count(), 0u);
}

TEST_F(Core, MutexAndCompletion)
{
    static DEFINE_MUTEX(m);
    mutex_lock(&m);
    EXPECT_EQ(mutex_trylock(&m), 0);
    mutex_unlock(&m);
    EXPECT_EQ(mutex_trylock(&m), 1);
    mutex_unlock(&m);
    struct completion c;
    init_completion(&c);
    // complete() may run before or after the wait starts. The completion remembers it, so either
    // order lets the wait return.
    std::thread t([&] { complete(&c); });
    wait_for_completion(&c);
    t.join();
    EXPECT_EQ(sim_violation_count(), 0u);
}

TEST_F(Core, VirtualTime)
{
    EXPECT_EQ(jiffies, INITIAL_JIFFIES);
    EXPECT_GT(jiffies, 180000ul);
    unsigned long j0 = jiffies;
    // Wall-clock start, used below to prove that the 90 seconds of msleep() pass in virtual time
    // and take less than one real second.
    auto t0 = std::chrono::steady_clock::now();
    msleep(90000);
    EXPECT_EQ(jiffies - j0, 90000ul);
    udelay(500);
    udelay(500);
    // Two delays of 500 us add up to one jiffy, so the part of a jiffy left by the first delay
    // must be kept and not rounded away.
    EXPECT_EQ(jiffies - j0, 90001ul);
    EXPECT_EQ(schedule_timeout_uninterruptible(5), 0);
    EXPECT_EQ(jiffies - j0, 90006ul);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    sim_time_advance_jiffies(180001);
    // 90006 + 180001 = 270007 jiffies have passed, one more than 270006, which is just enough for
    // the strict time_after().
    EXPECT_TRUE(time_after(jiffies, j0 + 270006));
    EXPECT_EQ(msecs_to_jiffies(1000), (unsigned long)HZ);
    // The msleep() alone is 90000 ms = 90000000 us. The two udelay() calls push the total above
    // that.
    EXPECT_GT(sim_thread_delay_us(), 90000000u);
}

TEST_F(Core, EveryTaskHasItsOwnNameAndUserStack)
{
    task_struct *me = ksim_current();
    EXPECT_NE(me->regs.sp, 0u);
    // The user stack pointer has to lie below 4 GiB, so that it fits in 32 bits.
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
    // Renaming the main task must not leak into another thread, which gets its own pid and stack
    // pointer.
    EXPECT_NE(other_pid, 4242);
    EXPECT_NE(other_sp, me->regs.sp);
}

static int g_ticks;
static int g_tick_depth;
// data doubles as a pointer to the timer itself: non-zero re-arms it 100 jiffies later, zero makes
// it one-shot. The depth is sampled inside the callback because it drops again once the callback
// returns.
static void tick_fn(unsigned long data)
{
    g_ticks++;
    g_tick_depth = sim_atomic_depth();
    if (data)
        mod_timer((timer_list *)data, jiffies + 100);
}

TEST_F(Core, TimersRunOnlyAtSafePoints)
{
    g_ticks = 0;
    static timer_list t;
    setup_timer(&t, tick_fn, (unsigned long)&t);
    mod_timer(&t, jiffies + 10);
    EXPECT_TRUE(timer_pending(&t));
    sim_time_advance_jiffies(9);
    EXPECT_EQ(sim_run_timers(), 0);
    sim_time_advance_jiffies(1);
    // The timer is due now, yet advancing time alone must not run it. It fires in the
    // sim_run_timers() call that follows.
    EXPECT_EQ(g_ticks, 0);
    EXPECT_EQ(sim_run_timers(), 1);
    EXPECT_EQ(g_ticks, 1);
    EXPECT_GT(g_tick_depth, 0);
    // The first run re-armed the timer for 100 jiffies later, so 250 ticks cover the runs at 100
    // and 200. The one due at 300 stays pending, which is why del_timer_sync() then returns 1.
    EXPECT_EQ(sim_tick_jiffies(250), 2);
    EXPECT_EQ(g_ticks, 3);
    EXPECT_EQ(del_timer_sync(&t), 1);
    EXPECT_EQ(del_timer(&t), 0);
    EXPECT_EQ(sim_pending_timers(), 0);
}

static int g_works;
static void work_fn(work_struct *w)
{
    g_works++;
    msleep(1); // process context may sleep
}

TEST_F(Core, WorkItemsRunInProcessContext)
{
    g_works = 0;
    static work_struct w;
    INIT_WORK(&w, work_fn);
    EXPECT_EQ(schedule_work(&w), 1);
    // Still pending from the call before, so it is refused and not queued twice; sim_run_work()
    // then finds a single item.
    EXPECT_EQ(schedule_work(&w), 0);
    EXPECT_EQ(g_works, 0);
    EXPECT_EQ(sim_run_work(), 1);
    EXPECT_EQ(g_works, 1);
    schedule_work(&w);
    EXPECT_EQ(cancel_work_sync(&w), 1);
    EXPECT_EQ(sim_run_work(), 0);
    static delayed_work dw;
    INIT_DELAYED_WORK(&dw, work_fn);
    schedule_delayed_work(&dw, 50);
    EXPECT_EQ(sim_tick_jiffies(49), 0);
    EXPECT_EQ(sim_tick_jiffies(1), 2); // the timer and then the work
    // One run came from schedule_work() and one from the delayed item; the cancelled item did not
    // run. Zero violations also confirms that the msleep() in work_fn was in a context that may
    // sleep.
    EXPECT_EQ(g_works, 2);
    EXPECT_EQ(sim_violation_count(), 0u);
}

static int g_isr_seen;
static irqreturn_t isr_yes(int irq, void *dev)
{
    // Adds 1 only if the handler sees both hard interrupt context and disabled interrupts, so a
    // wrong context leaves the counter at 0.
    g_isr_seen += in_irq() && irqs_disabled();
    return IRQ_HANDLED;
}
static irqreturn_t isr_no(int irq, void *dev) { return IRQ_NONE; }

TEST_F(Core, InterruptsInHardIrqContext)
{
    g_isr_seen = 0;
    // Only the addresses are used, as device cookies that tell apart the handlers sharing a line,
    // so the values need no initialiser.
    int a, b;
    EXPECT_EQ(sim_raise_irq(15), -1);
    EXPECT_EQ(request_irq(15, isr_yes, IRQF_SHARED, "a", &a), 0);
    EXPECT_EQ(request_irq(15, isr_no, IRQF_SHARED, "b", &b), 0);
    // Without IRQF_SHARED the request cannot join a line that already has handlers.
    EXPECT_EQ(request_irq(15, isr_no, 0, "c", &b), -EBUSY);
    EXPECT_EQ(sim_raise_irq(15), 1);
    EXPECT_EQ(g_isr_seen, 1);
    free_irq(15, &a);
    // Only isr_no is left and it declines the interrupt, giving 0. That differs from the -1 for a
    // line with no handler at all.
    EXPECT_EQ(sim_raise_irq(15), 0);
    free_irq(15, &a);
    EXPECT_TRUE(violated("unknown device cookie"));
    free_irq(15, &b);
    sim_fail("request_irq", 0, 1);
    EXPECT_EQ(request_irq(15, isr_yes, IRQF_SHARED, "a", &a), -EBUSY);
}

TEST_F(Core, CpusAndMsrs)
{
    // Mask 0x7 makes CPUs 0 to 2 present and 0x3 puts CPUs 0 and 1 online, so CPU 2 is present but
    // offline.
    sim_cpus(4, 0x7, 0x3);
    EXPECT_EQ(num_possible_cpus(), 4u);
    EXPECT_EQ(num_present_cpus(), 3u);
    EXPECT_EQ(num_online_cpus(), 2u);
    EXPECT_TRUE(cpu_present(2));
    EXPECT_FALSE(cpu_online(2));
    sim_msr_set(1, 0x19c, 0x1122334455667788ull);
    sim_msr_fault(0, 0x1a2);
    u32 lo = 1, hi = 1;
    EXPECT_EQ(rdmsr_safe_on_cpu(1, 0x19c, &lo, &hi), 0);
    EXPECT_EQ(lo, 0x55667788u);
    EXPECT_EQ(hi, 0x11223344u);
    EXPECT_EQ(rdmsr_safe_on_cpu(0, 0x1a2, &lo, &hi), -EIO);
    EXPECT_EQ(rdmsr_safe_on_cpu(0, 0x999, &lo, &hi), -EIO);
    // CPU 2 is offline, and that is decided before the register is looked up, hence -ENXIO and not
    // -EIO.
    EXPECT_EQ(rdmsr_safe_on_cpu(2, 0x19c, &lo, &hi), -ENXIO);
    EXPECT_EQ(sim_violation_count(), 0u);
    // The variant without "safe" reports a faulting read as a violation, while the safe reads
    // above returned errors without one.
    rdmsr_on_cpu(0, 0x1a2, &lo, &hi);
    EXPECT_TRUE(violated("unchecked read of faulting MSR"));
}

TEST_F(Core, MemoryTrackingAndInjection)
{
    size_t live = sim_kmem_live();
    void *p = kzalloc(40, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    // Index 39 is the last of the 40 bytes, so the zeroing must reach the end of the block.
    EXPECT_EQ(((char *)p)[39], 0);
    EXPECT_EQ(sim_kmem_live(), live + 1);
    EXPECT_EQ(ksize(p), 40u);
    kfree(p);
    EXPECT_EQ(sim_kmem_live(), live);
    // A second free must be recognised from the tracking and reported.
    kfree(p);
    EXPECT_TRUE(violated("not allocated"));
    // Skip one call, then fail one: a is allocated, b is null and c is allocated again. The hit
    // count covers just the failed call.
    sim_fail("kmalloc", 1, 1);
    void *a = kmalloc(1, GFP_KERNEL);
    void *b = kmalloc(1, GFP_KERNEL);
    void *c = kmalloc(1, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(sim_fail_hits("kmalloc"), 1);
    kfree(a);
    kfree(c);
    kfree(nullptr);
}

TEST_F(Core, PrintkCapturesLevelAndText)
{
    printk(KERN_ERR "plend_dbg_init() failed for cctrl2 %s\n", "boardctl_atw");
    // This "<1>" is literal text and not a KERN_ prefix, so the level is -1 and the characters
    // stay in the message.
    printk("<1> Could not register sys service calls, error = %d\n", -12);
    printk(KERN_INFO "x");
    ASSERT_EQ(sim_printk_count(), 3u);
    EXPECT_EQ(sim_printk_level(0), 3);
    EXPECT_STREQ(sim_printk_text(0), "plend_dbg_init() failed for cctrl2 boardctl_atw\n");
    EXPECT_EQ(sim_printk_level(1), -1);
    EXPECT_STREQ(sim_printk_text(1), "<1> Could not register sys service calls, error = -12\n");
    EXPECT_EQ(sim_printk_find(0, "error = -12"), 1);
    // The search starts at message 2, so the match in message 1 is not found.
    EXPECT_EQ(sim_printk_find(2, "error"), -1);
    // Far longer than a usual log line, to show that captured text is not truncated.
    std::string big(5000, 'x');
    printk("%s", big.c_str());
    EXPECT_EQ(std::string(sim_printk_text(3)).size(), 5000u);
}

TEST_F(Core, Bitmaps)
{
    DECLARE_BITMAP(links, 100);
    bitmap_zero(links, 100);
    set_bit(3, links);
    // With 64-bit longs, bit 70 is bit 6 of the second word, so the helpers have to cross a word
    // boundary.
    set_bit(70, links);
    EXPECT_TRUE(test_bit(70, links));
    EXPECT_TRUE(test_and_clear_bit(3, links));
    EXPECT_FALSE(test_bit(3, links));
    set_bit(3, links);
    std::vector<unsigned long> seen;
    unsigned long b;
    for_each_set_bit(b, links, 100)
        seen.push_back(b);
    EXPECT_EQ(seen, (std::vector<unsigned long>{3, 70}));
    EXPECT_EQ(find_first_zero_bit(links, 100), 0u);
    // The search starts just past bit 70 and finds nothing, which is signalled by returning the
    // size, 100.
    EXPECT_EQ(find_next_bit(links, 100, 71), 100u);
}

TEST_F(Core, KernelStringHelpers)
{
    // Base 0 picks the base from the prefix: 0x1f is 31 and 017 is octal 15. One trailing newline
    // is accepted, other trailing characters give -EINVAL, and a number too large for the type
    // gives -ERANGE.
    struct {
        const char *s;
        unsigned base;
        int rc;
        unsigned long v;
    } cases[] = {
        {"12", 10, 0, 12}, {"0x1f\n", 0, 0, 31}, {"1f", 16, 0, 31}, {"017", 0, 0, 15},
        {"", 10, -EINVAL, 0}, {"12a", 10, -EINVAL, 0}, {"-1", 10, -EINVAL, 0},
        {"99999999999999999999999", 10, -ERANGE, 0},
    };
    for (auto &c : cases) {
        unsigned long v = 0;
        EXPECT_EQ(kstrtoul(c.s, c.base, &v), c.rc) << c.s;
        if (!c.rc) {
            EXPECT_EQ(v, c.v) << c.s;
        }
    }
    u8 b;
    EXPECT_EQ(kstrtou8("256", 10, &b), -ERANGE);
    int i;
    EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(i, INT32_MIN);
    char buf[4];
    // strlcpy() returns the full source length, 6, even though only three characters and the
    // terminator fit.
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    // scnprintf() returns the characters actually stored, 3, not the 5 that the number needs.
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%d", 12345), 3);
}

} // namespace
