// Virtual time: one clock in microseconds behind jiffies, the delays and
// sleeps that advance it, and the wall-clock reads.
#include "internal.h"

#include <sched.h>

#include <atomic>

extern "C" {
volatile unsigned long jiffies = INITIAL_JIFFIES;
volatile u64 jiffies_64 = INITIAL_JIFFIES;
}

namespace ksim {

static std::atomic<uint64_t> g_us{0};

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
    set_jiffies();
}

} // namespace ksim

using namespace ksim;

extern "C" {

u64 get_jiffies_64(void) { return __atomic_load_n(&jiffies_64, __ATOMIC_SEQ_CST); }
void udelay(unsigned long usecs)
{
    advance_us(usecs);
    sched_yield();
}
void ndelay(unsigned long nsecs) { advance_us((nsecs + 999) / 1000); }
void mdelay(unsigned long msecs) { advance_us((uint64_t)msecs * 1000); }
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

} // extern "C"
