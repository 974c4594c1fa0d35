// Shared state of the stand-in runtime.
#ifndef KSIM_INTERNAL_H
#define KSIM_INTERNAL_H

#define KSIM_RUNTIME 1
#define KSIM_NO_MODULE_OBJECT 1
#include <sys/types.h>
#include <sys/time.h>
#include <time.h>
#include <stdarg.h>
#include <stdint.h>
#include <ksim/kapi.h>
#include <ksim/sim.h>
#include <plat/srv.h>
#include <plat/plend.h>
#include <plat/platform.h>

#include <string>
#include <vector>

namespace ksim {

// Violations (prints and aborts unless captured) and formatting
[[gnu::format(printf, 1, 2)]] void violation(const char *fmt, ...);
[[gnu::format(printf, 1, 0)]] std::string vformat(const char *fmt, va_list ap);
[[gnu::format(printf, 1, 2)]] std::string format(const char *fmt, ...);

// Failure injection: true when this call must fail; *rc gets the error.
bool should_fail(const char *site, int *rc = nullptr, int dflt = 0);

// Thread context
struct Ctx {
    int preempt = 0;
    int irqoff = 0;
    int bhoff = 0;
    int hardirq = 0;
    int softirq = 0;
    uint64_t delay_us = 0;
    unsigned long tid = 0;
    bool task_ready = false;
    struct task_struct task {};
    void *stack = nullptr; // user stack block
    unsigned stack_gen = 0;
    uint64_t busy_us = 0; // busy waiting since the thread last slept
    int bounded = 0;      // sim_run_bounded calls active on the thread
};
Ctx &ctx();
int depth(const Ctx &c);
void check_sleep(const char *what);

// Busy waits (delays, cpu_relax) count against the busy-wait limit; one
// that exceeds it inside sim_run_bounded ends the bounded call by throwing
// BusyWaitEnded, elsewhere it stops the process. Sleeping, a deferred
// callback and a new bounded call start a fresh count.
struct BusyWaitEnded {
    uint64_t us;
};
void busy_wait(uint64_t us);
void busy_wait_restart();

// Sets or clears t's pending signal and wakes every sleeper, so that an
// interruptible wait of t sees it.
void set_signal_pending(task_struct *t, bool pending);

// Lock-order checker
void order_acquire(const void *lock, const char *name);
void order_release(const void *lock, const char *name);

// Virtual clock
void advance_us(uint64_t us);

// Module references: a call into a module's code or an open file of its
// device holds one, and a module with references is not unloaded.
// module_ref_get takes one on the loaded module whose object holds addr;
// false when that module is being unloaded. *owner stays null when addr is
// in no loaded module (the program, the runtime), which needs none.
struct Module;
bool module_ref_get(const void *addr, Module **owner);
void module_ref_put(Module *owner);
// References a loaded module holds now, -ENOENT when it is not loaded.
int module_refs(const char *name);

// Does addr belong to the loaded object whose base is base?
bool in_object(const void *addr, const void *base);
// The dynamic symbols of an object file: defined and visible, and needed.
struct ElfSymbols {
    std::vector<std::string> defined, undefined;
};
bool read_dynamic_symbols(const char *path, ElfSymbols *out);
// Per-area sweeps run at module unload; each reports and drops what the
// module at base left registered.
void sweep_deferred_work(const void *base, const char *mod);
void sweep_interrupts(const void *base, const char *mod);
void sweep_bus(const void *base, const char *mod);
void sweep_files(const void *base, const char *mod);
void sweep_plat(const void *base, const char *mod);
void proc_init();
void sweep_mem(const void *base, const char *mod);
void sweep_modules(const void *base, const char *mod);

// Resets
void reset_deferred_work();
void reset_interrupts();
void reset_cpus();
void reset_fault_injection();
void reset_time();
void reset_printk();
void reset_lock_order();
void reset_bus();
void reset_user();
void reset_files();
void reset_plat();
void reset_modules();

// Current user arena helpers
bool user_range(const void *p, unsigned long n, unsigned long *avail);
void *user_stack_top(Ctx &c);
void *user_alloc_raw(size_t n);

} // namespace ksim

#endif
