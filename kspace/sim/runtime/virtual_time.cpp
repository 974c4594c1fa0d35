// Virtual time: one clock in microseconds behind jiffies, the delays and
// sleeps that advance it, the wall-clock reads, and the busy-wait limit
// that ends a busy wait which never would.
#include "internal.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

extern "C" {
volatile unsigned long jiffies = INITIAL_JIFFIES;
volatile u64 jiffies_64 = INITIAL_JIFFIES;
}

namespace ksim {

static std::atomic<uint64_t> g_us{0};
static const uint64_t kDefaultBusyLimit = 10000000; // a hardware watchdog's 10 s
static std::atomic<uint64_t> g_busy_limit{kDefaultBusyLimit};

static void set_jiffies()
{
    uint64_t j = (uint64_t)INITIAL_JIFFIES + g_us.load() / (1000000 / HZ);
    __atomic_store_n(&jiffies_64, j, __ATOMIC_SEQ_CST);
    __atomic_store_n(&jiffies, (unsigned long)j, __ATOMIC_SEQ_CST);
}

void advance_us(uint64_t us)
{
    ctx().delay_us += us;
    g_us.fetch_add(us);
    set_jiffies();
}

void reset_time()
{
    g_us = 0;
    g_busy_limit = kDefaultBusyLimit;
    ctx().busy_us = 0;
    set_jiffies();
}

void busy_wait_restart() { ctx().busy_us = 0; }

void busy_wait(uint64_t us)
{
    Ctx &c = ctx();
    advance_us(us);
    c.busy_us += us;
    uint64_t limit = g_busy_limit.load();
    if (!limit || c.busy_us <= limit)
        return;
    uint64_t spent = c.busy_us;
    c.busy_us = 0;
    if (c.bounded)
        throw BusyWaitEnded{spent};
    fprintf(stderr, "ksim: busy wait of %llu us without end (limit %llu us); run it in sim_run_bounded\n",
            (unsigned long long)spent, (unsigned long long)limit);
    abort();
}

} // namespace ksim

using namespace ksim;

extern "C" {

u64 get_jiffies_64(void) { return __atomic_load_n(&jiffies_64, __ATOMIC_SEQ_CST); }
// A busy wait lets the machine's other threads run now and then, not on
// every poll: on a loaded machine each yield can cost a whole time slice,
// and a poll loop that times out makes thousands of them.
static thread_local uint64_t t_since_yield_us;
void udelay(unsigned long usecs)
{
    busy_wait(usecs);
    t_since_yield_us += usecs;
    if (t_since_yield_us >= 10000) {
        t_since_yield_us = 0;
        sched_yield();
    }
}
void ndelay(unsigned long nsecs) { busy_wait((nsecs + 999) / 1000); }
void mdelay(unsigned long msecs) { busy_wait((uint64_t)msecs * 1000); }
void ksim_cpu_relax(void) { busy_wait(1); }
void msleep(unsigned int msecs)
{
    check_sleep("msleep");
    advance_us((uint64_t)msecs * 1000);
}
unsigned long msleep_interruptible(unsigned int msecs)
{
    check_sleep("msleep_interruptible");
    if (signal_pending(&ctx().task))
        return msecs;
    advance_us((uint64_t)msecs * 1000);
    return 0;
}
void ssleep(unsigned int secs) { msleep(secs * 1000); }
void usleep_range(unsigned long mn, unsigned long mx)
{
    check_sleep("usleep_range");
    advance_us(mn);
}
static long sched_to(long timeout, bool interruptible)
{
    check_sleep("schedule_timeout");
    Ctx &c = ctx();
    if (interruptible && signal_pending(&c.task)) {
        c.task.state = TASK_RUNNING;
        return timeout;
    }
    if (timeout > 0 && (unsigned long)timeout != MAX_SCHEDULE_TIMEOUT)
        advance_us((uint64_t)timeout * (1000000 / HZ));
    c.task.state = TASK_RUNNING;
    return 0;
}
long schedule_timeout(long timeout) { return sched_to(timeout, ctx().task.state == TASK_INTERRUPTIBLE); }
long schedule_timeout_interruptible(long timeout) { return sched_to(timeout, true); }
long schedule_timeout_uninterruptible(long timeout) { return sched_to(timeout, false); }

void do_gettimeofday(struct timeval *tv)
{
    uint64_t us = g_us.load() + 1500000000ULL * 1000000ULL;
    tv->tv_sec = (long)(us / 1000000);
    tv->tv_usec = (long)(us % 1000000);
}
void getnstimeofday(struct timespec *ts)
{
    uint64_t us = g_us.load() + 1500000000ULL * 1000000ULL;
    ts->tv_sec = (long)(us / 1000000);
    ts->tv_nsec = (long)(us % 1000000) * 1000;
}
unsigned long get_seconds(void) { return (unsigned long)(1500000000ULL + g_us.load() / 1000000); }
ktime_t ktime_get(void) { return (ktime_t)(g_us.load() * 1000); }

uint64_t sim_time_us(void) { return g_us.load(); }
void sim_time_advance_us(uint64_t us)
{
    g_us.fetch_add(us);
    set_jiffies();
}
void sim_time_advance_jiffies(unsigned long j) { sim_time_advance_us((uint64_t)j * (1000000 / HZ)); }
uint64_t sim_thread_delay_us(void) { return ctx().delay_us; }

void sim_busy_wait_limit(uint64_t us) { g_busy_limit = us; }
uint64_t sim_busy_wait_limit_get(void) { return g_busy_limit.load(); }

uint64_t sim_run_bounded(void (*fn)(void *), void *arg)
{
    Ctx &c = ctx();
    const int saved[] = {c.preempt, c.irqoff, c.bhoff, c.hardirq, c.softirq, c.bounded};
    uint64_t ended = 0;
    c.bounded++;
    c.busy_us = 0;
    try {
        fn(arg);
    } catch (const BusyWaitEnded &e) {
        // the reset gives the processor back as it was before the call
        c.preempt = saved[0];
        c.irqoff = saved[1];
        c.bhoff = saved[2];
        c.hardirq = saved[3];
        c.softirq = saved[4];
        ended = e.us ? e.us : 1;
    }
    c.bounded = saved[5];
    c.busy_us = 0;
    return ended;
}

} // extern "C"
