// Each thread's execution context: its atomic-context depth (spin locks
// held, interrupts or bottom halves off, interrupt context), the check
// every sleeping call makes, and its task (current, signals, scheduling).
#include "internal.h"

#include <sched.h>
#include <stdio.h>

#include <atomic>

namespace ksim {

static std::atomic<unsigned long> g_next_tid{1};
static std::atomic<int> g_next_pid{1000};

Ctx &ctx()
{
    // Every lock and sleeping call asks: the pointer is one plain TLS
    // read, where the context itself goes through the library's slower
    // lookup (which the sanitizers intercept).
    __attribute__((tls_model("initial-exec"))) static thread_local Ctx *fast;
    if (fast)
        return *fast;
    static thread_local Ctx c;
    fast = &c;
    if (!c.tid)
        c.tid = g_next_tid.fetch_add(1);
    if (!c.task_ready) {
        c.task_ready = true;
        c.task.pid = g_next_pid.fetch_add(1);
        c.task.tgid = c.task.pid;
        snprintf(c.task.comm, sizeof c.task.comm, "sim%d", c.task.pid);
        c.task.caps = ~(u64)0;
    }
    return c;
}

int depth(const Ctx &c)
{
    return c.preempt + c.irqoff + c.bhoff + c.hardirq + c.softirq;
}

void check_sleep(const char *what)
{
    Ctx &c = ctx();
    c.busy_us = 0;
    if (depth(c))
        violation("sleeping function %s called from invalid context (locks %d, irqs off %d, bh off %d, "
                  "hardirq %d, softirq %d)",
                  what, c.preempt, c.irqoff, c.bhoff, c.hardirq, c.softirq);
}

} // namespace ksim

using namespace ksim;

extern "C" {

void ksim_might_sleep(const char *file, int line, const char *func)
{
    Ctx &c = ctx();
    if (depth(c))
        violation("sleeping function called from invalid context at %s:%d in %s()", file, line, func);
}
int preempt_count(void) { return depth(ctx()); }
void preempt_disable(void) { ctx().preempt++; }
void preempt_enable(void)
{
    Ctx &c = ctx();
    if (c.preempt <= 0)
        violation("preempt_enable without preempt_disable");
    else
        c.preempt--;
}
int in_interrupt(void)
{
    Ctx &c = ctx();
    return c.hardirq || c.softirq || c.bhoff;
}
int in_irq(void) { return ctx().hardirq != 0; }
int in_softirq(void)
{
    Ctx &c = ctx();
    return c.softirq || c.bhoff;
}
int in_atomic(void) { return depth(ctx()) != 0; }
int irqs_disabled(void)
{
    Ctx &c = ctx();
    return c.irqoff || c.hardirq;
}
unsigned long ksim_local_irq_save(void)
{
    Ctx &c = ctx();
    unsigned long f = c.irqoff ? 0 : 0x200;
    c.irqoff++;
    return f;
}
void ksim_local_irq_restore(unsigned long flags)
{
    Ctx &c = ctx();
    if (c.irqoff <= 0)
        violation("local_irq_restore without a save");
    else
        c.irqoff--;
}
void local_irq_disable(void) { ctx().irqoff++; }
void local_irq_enable(void)
{
    Ctx &c = ctx();
    if (c.irqoff > 0)
        c.irqoff--;
}
void local_bh_disable(void) { ctx().bhoff++; }
void local_bh_enable(void)
{
    Ctx &c = ctx();
    if (c.bhoff <= 0)
        violation("local_bh_enable without local_bh_disable");
    else
        c.bhoff--;
}

int sim_atomic_depth(void) { return depth(ctx()); }
void sim_enter_softirq(void) { ctx().softirq++; }
void sim_leave_softirq(void) { ctx().softirq--; }
void sim_enter_hardirq(void) { ctx().hardirq++; }
void sim_leave_hardirq(void) { ctx().hardirq--; }

struct task_struct *ksim_current(void)
{
    Ctx &c = ctx();
    user_stack_top(c); // the saved user stack pointer is always valid
    return &c.task;
}
int signal_pending(struct task_struct *t) { return __atomic_load_n(&t->sigpending, __ATOMIC_SEQ_CST); }
int fatal_signal_pending(struct task_struct *t) { return signal_pending(t); }
int capable(int cap) { return cap >= 0 && cap < 64 && ((ctx().task.caps >> cap) & 1); }
void schedule(void)
{
    check_sleep("schedule");
    busy_wait_restart();
    sched_yield();
}
void yield(void)
{
    check_sleep("yield");
    sched_yield();
}
// Giving up the processor ends a busy stretch, as a sleep does.
int cond_resched(void)
{
    check_sleep("cond_resched");
    busy_wait_restart();
    return 0;
}

struct task_struct *sim_task_self(void) { return ksim_current(); }
void sim_task_set(int pid, const char *comm)
{
    Ctx &c = ctx();
    c.task.pid = pid;
    c.task.tgid = pid;
    if (comm)
        strlcpy(c.task.comm, comm, sizeof c.task.comm);
}
void sim_task_set_compat(int on) { ctx().task.compat = on != 0; }
int sim_task_pid(void) { return ksim_current()->pid; }
const char *sim_task_comm(void) { return ksim_current()->comm; }
int sim_task_compat(void) { return ksim_current()->compat; }
void sim_task_set_capable(int on) { ctx().task.caps = on ? ~(u64)0 : 0; }
void sim_task_set_caps(uint64_t caps) { ctx().task.caps = caps; }
uint64_t sim_task_caps(void) { return ctx().task.caps; }
void sim_task_signal(struct task_struct *t, int pending)
{
    set_signal_pending(t ? t : &ctx().task, pending != 0);
}

} // extern "C"
