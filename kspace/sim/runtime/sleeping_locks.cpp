// Semaphores, mutexes and completions: the waits that sleep. An
// interruptible wait ends early when its task has a signal pending.
#include "internal.h"

#include <condition_variable>
#include <mutex>

namespace ksim {

// Sleepers: one lock and one condition for every semaphore, mutex and
// completion, so a signal can wake any of them.
static std::mutex g_wait_mu;
static std::condition_variable g_wait_cv;

void set_signal_pending(task_struct *t, bool pending)
{
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        __atomic_store_n(&t->sigpending, pending ? 1 : 0, __ATOMIC_SEQ_CST);
    }
    g_wait_cv.notify_all();
}

} // namespace ksim

using namespace ksim;

extern "C" {

void ksim_sema_init(struct semaphore *s, int val, const char *name)
{
    std::lock_guard<std::mutex> g(g_wait_mu);
    s->count = val;
    s->name = name;
}

// Returns 0, or -EINTR when interruptible and the task has a signal.
static int sem_down(struct semaphore *s, bool interruptible, const char *what)
{
    check_sleep(what);
    Ctx &c = ctx();
    {
        std::unique_lock<std::mutex> g(g_wait_mu);
        while (s->count <= 0) {
            if (interruptible && __atomic_load_n(&c.task.sigpending, __ATOMIC_SEQ_CST))
                return -EINTR;
            g_wait_cv.wait(g);
        }
        s->count--;
    }
    order_acquire(s, s->name);
    return 0;
}

void down(struct semaphore *s) { sem_down(s, false, "down"); }
int down_interruptible(struct semaphore *s)
{
    check_sleep("down_interruptible");
    if (should_fail("down_interruptible"))
        return -EINTR;
    return sem_down(s, true, "down_interruptible");
}
int down_killable(struct semaphore *s) { return sem_down(s, true, "down_killable"); }
int down_trylock(struct semaphore *s)
{
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        if (s->count <= 0)
            return 1;
        s->count--;
    }
    order_acquire(s, s->name);
    return 0;
}
void up(struct semaphore *s)
{
    order_release(s, s->name);
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        s->count++;
    }
    g_wait_cv.notify_all();
}

void ksim_mutex_init(struct mutex *m, const char *name)
{
    std::lock_guard<std::mutex> g(g_wait_mu);
    m->locked = 0;
    m->owner = 0;
    m->name = name;
}
static int mtx_lock(struct mutex *m, bool interruptible)
{
    check_sleep("mutex_lock");
    Ctx &c = ctx();
    {
        std::unique_lock<std::mutex> g(g_wait_mu);
        if (m->locked && m->owner == c.tid) {
            g.unlock();
            violation("mutex %s locked again by its holder (deadlock)", m->name ? m->name : "?");
            return -EDEADLK;
        }
        while (m->locked) {
            if (interruptible && __atomic_load_n(&c.task.sigpending, __ATOMIC_SEQ_CST))
                return -EINTR;
            g_wait_cv.wait(g);
        }
        m->locked = 1;
        m->owner = c.tid;
    }
    order_acquire(m, m->name);
    return 0;
}
void mutex_lock(struct mutex *m) { mtx_lock(m, false); }
int mutex_lock_interruptible(struct mutex *m)
{
    if (should_fail("mutex_lock_interruptible"))
        return -EINTR;
    return mtx_lock(m, true);
}
int mutex_trylock(struct mutex *m)
{
    Ctx &c = ctx();
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        if (m->locked)
            return 0;
        m->locked = 1;
        m->owner = c.tid;
    }
    order_acquire(m, m->name);
    return 1;
}
void mutex_unlock(struct mutex *m)
{
    Ctx &c = ctx();
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        if (!m->locked || m->owner != c.tid) {
            violation("mutex %s unlocked by a thread that does not hold it", m->name ? m->name : "?");
            return;
        }
        m->locked = 0;
        m->owner = 0;
    }
    order_release(m, m->name);
    g_wait_cv.notify_all();
}
int mutex_is_locked(struct mutex *m)
{
    std::lock_guard<std::mutex> g(g_wait_mu);
    return m->locked;
}

void complete(struct completion *c)
{
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        if (c->done != ~0u)
            c->done++;
    }
    g_wait_cv.notify_all();
}
void complete_all(struct completion *c)
{
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        c->done = ~0u;
    }
    g_wait_cv.notify_all();
}
static int wait_compl(struct completion *c, bool interruptible)
{
    check_sleep("wait_for_completion");
    Ctx &x = ctx();
    std::unique_lock<std::mutex> g(g_wait_mu);
    while (!c->done) {
        if (interruptible && __atomic_load_n(&x.task.sigpending, __ATOMIC_SEQ_CST))
            return -ERESTARTSYS;
        g_wait_cv.wait(g);
    }
    if (c->done != ~0u)
        c->done--;
    return 0;
}
void wait_for_completion(struct completion *c) { wait_compl(c, false); }
int wait_for_completion_interruptible(struct completion *c) { return wait_compl(c, true); }

} // extern "C"
