// The lock a sink takes around each record when sources on different
// threads may feed it (one that emits on the configuring thread at start
// beside one with its own thread), so that a record is encoded and handed
// on whole.  It is almost never contended, so the thread that took it last
// keeps it and enters with plain stores and loads, no locked instruction;
// another thread takes it over under the exchange lock, with a barrier on
// every thread of the process between its revoke and its look at the
// owner's busy flag, so that either the owner sees the revoke or the
// taker sees it busy.  Without that barrier every record takes the
// exchange lock.  The holder may sleep inside (a full pipe or ring): a
// taker then waits without spinning hot.
#ifndef ZARN_EP_RECORD_LOCK_H
#define ZARN_EP_RECORD_LOCK_H

#include <linux/membarrier.h>
#include <sched.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace zarn_ep_lock {

// Whether this process can order other threads' plain accesses with one
// system call (asked once).  ThreadSanitizer cannot see that ordering, so
// there every record takes the exchange lock it does model.
inline bool have_barrier()
{
#ifdef __SANITIZE_THREAD__
    return false;
#endif
    static const bool ok = [] {
        long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
               syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return ok;
}

// A plain record, zero when unowned and free (it lives in zeroed state).
struct record_lock {
    std::atomic<int> held; // among takers
    std::atomic<uintptr_t> owner;
    std::atomic<int> busy;   // the owner is inside
    std::atomic<int> revoke; // a taker wants the owner out

    static void pause(unsigned *spins)
    {
        ++*spins;
        if (*spins < 64) {
            __builtin_ia32_pause();
        } else if (*spins < 96) {
            sched_yield();
        } else {
            struct timespec ts = {0, 50000};
            nanosleep(&ts, nullptr);
        }
    }
    // This thread's identity: the address of a byte of its own, found
    // without a call.
    static uintptr_t self_id()
    {
        static __thread char tag __attribute__((tls_model("initial-exec")));
        return (uintptr_t)&tag;
    }
    // true when entered as the owner: give that to unlock.
    bool lock()
    {
        uintptr_t self = self_id();
        if (owner.load(std::memory_order_relaxed) == self) {
            busy.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!revoke.load(std::memory_order_acquire) &&
                owner.load(std::memory_order_relaxed) == self)
                return true;
            busy.store(0, std::memory_order_release);
        }
        take(self);
        return false;
    }
    __attribute__((noinline)) void take(uintptr_t self)
    {
        unsigned spins = 0;
        while (held.exchange(1, std::memory_order_acquire)) {
            do
                pause(&spins);
            while (held.load(std::memory_order_relaxed));
        }
        if (have_barrier()) {
            if (owner.load(std::memory_order_relaxed)) {
                revoke.store(1, std::memory_order_relaxed);
                syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
                spins = 0;
                while (busy.load(std::memory_order_acquire))
                    pause(&spins);
            }
            owner.store(self, std::memory_order_relaxed);
            revoke.store(0, std::memory_order_release);
        }
    }
    void unlock(bool fast)
    {
        if (fast)
            busy.store(0, std::memory_order_release);
        else
            held.store(0, std::memory_order_release);
    }
};

} // namespace zarn_ep_lock

#endif
