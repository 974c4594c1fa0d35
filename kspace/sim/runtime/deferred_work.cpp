// Deferred work: timers, work items and work queues, tasklets. Nothing
// runs on its own: the safe points (sim_run_*, sim_tick_jiffies) run what
// is due, timers and tasklets in soft-interrupt context, work items in
// process context.
#include "internal.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ksim {

// Queues timers, work items and tasklets, and runs them when a test or a flush call asks for it.
// Scheduling puts a pointer into one of three shared queues under g_q_mu, and the sim_run_
// functions take entries out one at a time. The lock is released before a callback runs, because
// callbacks may schedule again and the mutex is not recursive. Delayed work links two queues: its
// timer fires first and moves the work item to the work queue. The queues hold plain pointers, so
// a queued object must stay alive until it has run or been cancelled.
static std::mutex g_q_mu;
static std::vector<timer_list *> g_timers;
static std::deque<work_struct *> g_work;
static std::vector<tasklet_struct *> g_tasklets;

// Drops entries that belong to the module being unloaded, either because the object lies in it or
// because its callback does; a heap object with a module callback is therefore caught too. Each
// one dropped is reported.
void sweep_deferred_work(const void *base, const char *mod)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    for (size_t i = 0; i < g_timers.size();) {
        timer_list *t = g_timers[i];
        if (in_object(t, base) || in_object((const void *)t->function, base)) {
            violation("%s: timer %p still pending at unload", mod, (void *)t);
            t->pending = 0;
            // The index stays put after an erase, since the next element has moved into this slot.
            g_timers.erase(g_timers.begin() + (long)i);
        } else
            i++;
    }
    for (size_t i = 0; i < g_work.size();) {
        work_struct *w = g_work[i];
        if (in_object(w, base) || in_object((const void *)w->func, base)) {
            violation("%s: work item %p still queued at unload", mod, (void *)w);
            w->pending = 0;
            g_work.erase(g_work.begin() + (long)i);
        } else
            i++;
    }
    for (size_t i = 0; i < g_tasklets.size();) {
        tasklet_struct *t = g_tasklets[i];
        if (in_object(t, base) || in_object((const void *)t->func, base)) {
            violation("%s: tasklet %p still scheduled at unload", mod, (void *)t);
            g_tasklets.erase(g_tasklets.begin() + (long)i);
        } else
            i++;
    }
}

void reset_deferred_work()
{
    std::lock_guard<std::mutex> g(g_q_mu);
    g_timers.clear();
    g_work.clear();
    g_tasklets.clear();
}

} // namespace ksim

using namespace ksim;

extern "C" {

void init_timer(struct timer_list *t)
{
    t->pending = 0;
    t->entry.next = t->entry.prev = nullptr;
}
void setup_timer(struct timer_list *t, void (*fn)(unsigned long), unsigned long data)
{
    init_timer(t);
    t->function = fn;
    t->data = data;
}
// Re-arming a pending timer only changes its expiry, so a timer is not queued twice. Returns
// whether it was already pending, which mod_timer() passes on.
static int timer_queue(struct timer_list *t, unsigned long expires)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    int was = t->pending;
    t->expires = expires;
    if (!was) {
        t->pending = 1;
        g_timers.push_back(t);
    }
    return was;
}
void add_timer(struct timer_list *t)
{
    if (t->pending)
        violation("add_timer of a pending timer %p", (void *)t);
    if (!t->function)
        violation("add_timer of a timer %p without function", (void *)t);
    timer_queue(t, t->expires);
}
int mod_timer(struct timer_list *t, unsigned long expires) { return timer_queue(t, expires); }
int del_timer(struct timer_list *t)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    auto it = std::find(g_timers.begin(), g_timers.end(), t);
    if (it == g_timers.end())
        return 0;
    g_timers.erase(it);
    t->pending = 0;
    return 1;
}
int del_timer_sync(struct timer_list *t) { return del_timer(t); }
int timer_pending(const struct timer_list *t) { return t->pending; }

// Runs the n-th deferred callback of a pass in soft-interrupt context; false
// once a pass has run so many that its queue must be feeding itself.
static bool run_softirq(void (*fn)(unsigned long), unsigned long data, int n, const char *runaway)
{
    Ctx &c = ctx();
    // Raised only around the callback, so that the context checker sees soft-interrupt context
    // there and nowhere else in the pass.
    c.softirq++;
    busy_wait_restart();
    fn(data);
    c.softirq--;
    // Checked after the callback, so callback number 100001 still runs before the pass is stopped.
    // The cap turns an endless re-arm into a report instead of a hang.
    if (n > 100000) {
        violation("%s", runaway);
        return false;
    }
    return true;
}

int sim_run_timers(void)
{
    int n = 0;
    for (;;) {
        timer_list *t = nullptr;
        {
            std::lock_guard<std::mutex> g(g_q_mu);
            unsigned long now = jiffies;
            // The list size serves as "none found", since no valid index can equal it.
            size_t best = g_timers.size();
            // Picks the due timer with the earliest expiry. The comparison is strict, so of two
            // with the same expiry the one queued first runs first.
            for (size_t i = 0; i < g_timers.size(); i++)
                if (time_after_eq(now, g_timers[i]->expires) &&
                    (best == g_timers.size() || time_before(g_timers[i]->expires, g_timers[best]->expires)))
                    best = i;
            if (best == g_timers.size())
                break;
            t = g_timers[best];
            g_timers.erase(g_timers.begin() + (long)best);
            // Cleared before the callback, so that a callback re-arming its own timer is queued
            // again. Left set, timer_queue() would only change the expiry.
            t->pending = 0;
        }
        if (!run_softirq(t->function, t->data, ++n, "timers keep re-arming at the current jiffy"))
            break;
    }
    return n;
}
int sim_pending_timers(void)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    return (int)g_timers.size();
}

// ---- work items -------------------------------------------------------------------------------

struct workqueue_struct {
    std::string name;
};

void ksim_init_work(struct work_struct *w, work_func_t f)
{
    w->func = f;
    w->pending = 0;
    w->entry.next = w->entry.prev = &w->entry;
}
static void delayed_work_fire(unsigned long data)
{
    struct delayed_work *dw = (struct delayed_work *)data;
    std::lock_guard<std::mutex> g(g_q_mu);
    // Pushed directly because pending has been 1 since schedule_delayed_work(); schedule_work()
    // would see that and refuse.
    g_work.push_back(&dw->work);
}
void ksim_init_delayed_work(struct delayed_work *dw, work_func_t f)
{
    ksim_init_work(&dw->work, f);
    setup_timer(&dw->timer, delayed_work_fire, (unsigned long)dw);
}
// The pending flag guards against double queueing: 1 means newly queued, 0 means it was already
// waiting.
int schedule_work(struct work_struct *w)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    if (w->pending)
        return 0;
    w->pending = 1;
    g_work.push_back(w);
    return 1;
}
int queue_work(struct workqueue_struct *wq, struct work_struct *w) { return schedule_work(w); }
int schedule_delayed_work(struct delayed_work *dw, unsigned long delay)
{
    {
        std::lock_guard<std::mutex> g(g_q_mu);
        if (dw->work.pending)
            return 0;
        dw->work.pending = 1;
        // With no delay the item skips the timer and goes straight to the work queue.
        if (delay == 0) {
            g_work.push_back(&dw->work);
            return 1;
        }
    }
    // Outside the block above because timer_queue() takes g_q_mu itself. Pending is already set,
    // so a second schedule during the delay returns 0.
    timer_queue(&dw->timer, jiffies + delay);
    return 1;
}
int queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dw, unsigned long delay)
{
    return schedule_delayed_work(dw, delay);
}
int cancel_work_sync(struct work_struct *w)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    int was = w->pending;
    auto it = std::find(g_work.begin(), g_work.end(), w);
    if (it != g_work.end())
        g_work.erase(it);
    w->pending = 0;
    return was;
}
int cancel_delayed_work(struct delayed_work *dw)
{
    // The item may still be waiting on its timer or already be in the work queue, so both places
    // are cleared. Pending is set in either stage, and cancel_work_sync() resets it.
    int t = del_timer(&dw->timer);
    int w = cancel_work_sync(&dw->work);
    return t || w;
}
int cancel_delayed_work_sync(struct delayed_work *dw) { return cancel_delayed_work(dw); }
int work_pending(const struct work_struct *w) { return w->pending; }

// Runs one item: the given one if it is queued, or the oldest when only is null. Returns false if
// there was nothing to run.
static bool run_one_work(work_struct *only)
{
    work_struct *w = nullptr;
    {
        std::lock_guard<std::mutex> g(g_q_mu);
        if (only) {
            auto it = std::find(g_work.begin(), g_work.end(), only);
            if (it == g_work.end())
                return false;
            g_work.erase(it);
            w = only;
        } else {
            if (g_work.empty())
                return false;
            w = g_work.front();
            g_work.pop_front();
        }
        // Reset before the function runs, so the item can schedule itself again from inside its
        // own callback.
        w->pending = 0;
    }
    // Work functions may sleep, so running them from atomic context is reported here, whether or
    // not this function happens to sleep.
    check_sleep("work item");
    w->func(w);
    return true;
}
// Delayed work still waiting on its timer is not in the work queue, so this returns 0 for it and
// leaves the timer armed.
int flush_work(struct work_struct *w) { return run_one_work(w) ? 1 : 0; }
int sim_run_work(void)
{
    int n = 0;
    // Items queued by a running item are picked up in the same pass. The cap stops one that keeps
    // re-queueing itself.
    while (run_one_work(nullptr))
        if (++n > 100000) {
            violation("work items keep re-queueing themselves");
            break;
        }
    return n;
}
void flush_scheduled_work(void)
{
    check_sleep("flush_scheduled_work");
    sim_run_work();
}
int sim_pending_work(void)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    return (int)g_work.size();
}
static struct workqueue_struct *wq_new(const char *name)
{
    // Lets a test make workqueue creation fail; the creation functions then return null.
    if (should_fail("create_workqueue"))
        return nullptr;
    return new workqueue_struct{name ? name : ""};
}
struct workqueue_struct *create_workqueue(const char *name) { return wq_new(name); }
struct workqueue_struct *create_singlethread_workqueue(const char *name) { return wq_new(name); }
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    return wq_new(fmt);
}
void flush_workqueue(struct workqueue_struct *wq)
{
    check_sleep("flush_workqueue");
    // Work queues share one list, so a flush runs all queued items, not just those queued through
    // wq.
    sim_run_work();
}
void destroy_workqueue(struct workqueue_struct *wq)
{
    // Flushed before the delete, so items still waiting are run rather than dropped.
    flush_workqueue(wq);
    delete wq;
}

// ---- tasklets ---------------------------------------------------------------------------------

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    t->func = func;
    t->data = data;
}
void tasklet_schedule(struct tasklet_struct *t)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    // state is the scheduled flag: a tasklet already waiting is not added a second time.
    if (t->state)
        return;
    t->state = 1;
    g_tasklets.push_back(t);
}
void tasklet_kill(struct tasklet_struct *t)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    auto it = std::find(g_tasklets.begin(), g_tasklets.end(), t);
    if (it != g_tasklets.end())
        g_tasklets.erase(it);
    t->state = 0;
}
int sim_run_tasklets(void)
{
    int n = 0;
    for (;;) {
        tasklet_struct *t;
        {
            std::lock_guard<std::mutex> g(g_q_mu);
            if (g_tasklets.empty())
                break;
            t = g_tasklets.front();
            g_tasklets.erase(g_tasklets.begin());
            // Cleared before the callback, so that a tasklet can schedule itself again while it
            // runs.
            t->state = 0;
        }
        if (!run_softirq(t->func, t->data, ++n, "tasklets keep re-scheduling themselves"))
            break;
    }
    return n;
}

// Repeats until a round runs nothing, because one kind can feed another: a delayed-work timer
// queues a work item, for instance. The total counts every callback, so that pair adds 2. At most
// 1000 rounds are made.
int sim_run_all(void)
{
    int total = 0;
    for (int round = 0; round < 1000; round++) {
        int n = sim_run_tasklets() + sim_run_timers() + sim_run_work();
        total += n;
        if (!n)
            break;
    }
    return total;
}

// Steps one jiffy at a time and runs what is due after each step, so a timer that re-arms itself
// fires at each expiry. A single jump of 250 jiffies would run a 100-jiffy timer late and only
// once.
int sim_tick_jiffies(unsigned long j)
{
    int n = 0;
    for (unsigned long i = 0; i < j; i++) {
        sim_time_advance_jiffies(1);
        n += sim_run_all();
    }
    return n;
}

} // extern "C"
