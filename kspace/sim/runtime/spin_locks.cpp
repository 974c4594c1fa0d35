// Spin locks and reader/writer locks: they busy-wait, count as atomic
// context and report recursion and release by a non-holder.
#include "internal.h"

#include <sched.h>

using namespace ksim;

// The thread's context, found once: locks are taken on every register
// access and the general-dynamic TLS lookup behind ctx() is slow under
// the sanitizers.
__attribute__((tls_model("initial-exec"))) static thread_local Ctx *t_ctx;
static inline Ctx &cur()
{
    Ctx *c = t_ctx;
    if (__builtin_expect(!c, 0))
        c = t_ctx = &ctx();
    return *c;
}

extern "C" {

static void spin_acquire(spinlock_t *l, Ctx &c)
{
    if (__atomic_load_n(&l->owner, __ATOMIC_RELAXED) == c.tid) {
        // Would spin for ever; with violations captured, carry on unlocked.
        violation("spin lock %s taken again by its holder (deadlock)", l->name ? l->name : "?");
        return;
    }
    if (c.hardirq)
        __atomic_store_n(&l->irq, 1, __ATOMIC_RELAXED);
    else if (__atomic_load_n(&l->irq, __ATOMIC_RELAXED) && !c.irqoff)
        violation("spin lock %s, also taken in interrupt context, taken with interrupts on",
                  l->name ? l->name : "?");
    int zero = 0;
    while (!__atomic_compare_exchange_n(&l->locked, &zero, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        zero = 0;
        sched_yield();
    }
    __atomic_store_n(&l->owner, c.tid, __ATOMIC_RELAXED);
    order_acquire(l, l->name);
}

static void spin_release(spinlock_t *l, Ctx &c)
{
    if (!__atomic_load_n(&l->locked, __ATOMIC_RELAXED) || __atomic_load_n(&l->owner, __ATOMIC_RELAXED) != c.tid) {
        violation("spin lock %s released by a thread that does not hold it", l->name ? l->name : "?");
        return;
    }
    order_release(l, l->name);
    __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&l->locked, 0, __ATOMIC_RELEASE);
}

void ksim_spin_lock_init(spinlock_t *l, const char *name)
{
    l->locked = 0;
    l->irq = 0;
    __atomic_store_n(&l->owner, 0, __ATOMIC_RELAXED);
    l->name = name;
}
void spin_lock(spinlock_t *l)
{
    Ctx &c = cur();
    c.preempt++;
    spin_acquire(l, c);
}
void spin_unlock(spinlock_t *l)
{
    Ctx &c = cur();
    spin_release(l, c);
    c.preempt--;
}
int spin_trylock(spinlock_t *l)
{
    Ctx &c = cur();
    int zero = 0;
    if (!__atomic_compare_exchange_n(&l->locked, &zero, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return 0;
    c.preempt++;
    __atomic_store_n(&l->owner, c.tid, __ATOMIC_RELAXED);
    order_acquire(l, l->name);
    return 1;
}
int spin_is_locked(spinlock_t *l) { return __atomic_load_n(&l->locked, __ATOMIC_RELAXED); }
void spin_lock_irq(spinlock_t *l)
{
    cur().irqoff++;
    spin_lock(l);
}
void spin_unlock_irq(spinlock_t *l)
{
    spin_unlock(l);
    cur().irqoff--;
}
void spin_lock_bh(spinlock_t *l)
{
    cur().bhoff++;
    spin_lock(l);
}
void spin_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    cur().bhoff--;
}
unsigned long ksim_spin_lock_irqsave(spinlock_t *l)
{
    unsigned long f = ksim_local_irq_save();
    spin_lock(l);
    return f;
}
void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags)
{
    spin_unlock(l);
    ksim_local_irq_restore(flags);
}
void ksim_assert_spin_locked(spinlock_t *l, const char *file, int line)
{
    if (!__atomic_load_n(&l->locked, __ATOMIC_RELAXED))
        violation("spin lock %s not held at %s:%d", l->name ? l->name : "?", file, line);
}

// ---- reader/writer locks ----------------------------------------------------------------

void ksim_rwlock_init(rwlock_t *l, const char *name)
{
    l->state = 0;
    __atomic_store_n(&l->writer, 0, __ATOMIC_RELAXED);
    l->name = name;
}
void read_lock(rwlock_t *l)
{
    Ctx &c = cur();
    c.preempt++;
    if (__atomic_load_n(&l->writer, __ATOMIC_RELAXED) == c.tid) {
        violation("rwlock %s read-locked by its writer (deadlock)", l->name ? l->name : "?");
        return;
    }
    for (;;) {
        int s = __atomic_load_n(&l->state, __ATOMIC_RELAXED);
        if (s >= 0 && __atomic_compare_exchange_n(&l->state, &s, s + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        sched_yield();
    }
    order_acquire(l, l->name);
}
void read_unlock(rwlock_t *l)
{
    if (__atomic_load_n(&l->state, __ATOMIC_RELAXED) <= 0)
        violation("rwlock %s read-unlocked while not read-locked", l->name ? l->name : "?");
    else {
        order_release(l, l->name);
        __atomic_sub_fetch(&l->state, 1, __ATOMIC_RELEASE);
    }
    cur().preempt--;
}
void write_lock(rwlock_t *l)
{
    Ctx &c = cur();
    c.preempt++;
    if (__atomic_load_n(&l->writer, __ATOMIC_RELAXED) == c.tid) {
        violation("rwlock %s write-locked again by its writer (deadlock)", l->name ? l->name : "?");
        return;
    }
    int zero = 0;
    while (!__atomic_compare_exchange_n(&l->state, &zero, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        zero = 0;
        sched_yield();
    }
    __atomic_store_n(&l->writer, c.tid, __ATOMIC_RELAXED);
    order_acquire(l, l->name);
}
void write_unlock(rwlock_t *l)
{
    Ctx &c = cur();
    if (__atomic_load_n(&l->state, __ATOMIC_RELAXED) != -1 || __atomic_load_n(&l->writer, __ATOMIC_RELAXED) != c.tid)
        violation("rwlock %s write-unlocked by a thread that does not hold it", l->name ? l->name : "?");
    else {
        order_release(l, l->name);
        __atomic_store_n(&l->writer, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE);
    }
    c.preempt--;
}
void read_lock_bh(rwlock_t *l) { cur().bhoff++; read_lock(l); }
void read_unlock_bh(rwlock_t *l) { read_unlock(l); cur().bhoff--; }
void write_lock_bh(rwlock_t *l) { cur().bhoff++; write_lock(l); }
void write_unlock_bh(rwlock_t *l) { write_unlock(l); cur().bhoff--; }
void read_lock_irq(rwlock_t *l) { cur().irqoff++; read_lock(l); }
void read_unlock_irq(rwlock_t *l) { read_unlock(l); cur().irqoff--; }
void write_lock_irq(rwlock_t *l) { cur().irqoff++; write_lock(l); }
void write_unlock_irq(rwlock_t *l) { write_unlock(l); cur().irqoff--; }
unsigned long ksim_read_lock_irqsave(rwlock_t *l)
{
    unsigned long f = ksim_local_irq_save();
    read_lock(l);
    return f;
}
unsigned long ksim_write_lock_irqsave(rwlock_t *l)
{
    unsigned long f = ksim_local_irq_save();
    write_lock(l);
    return f;
}
void read_unlock_irqrestore(rwlock_t *l, unsigned long flags)
{
    read_unlock(l);
    ksim_local_irq_restore(flags);
}
void write_unlock_irqrestore(rwlock_t *l, unsigned long flags)
{
    write_unlock(l);
    ksim_local_irq_restore(flags);
}

} // extern "C"
