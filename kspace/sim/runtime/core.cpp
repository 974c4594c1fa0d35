// Execution context, checkers, printk, memory, locks, sleeping primitives,
// virtual time, timers, work, tasklets, interrupts, CPUs and MSRs.
#include "internal.h"

#include <ctype.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

extern "C" {
volatile unsigned long jiffies = INITIAL_JIFFIES;
volatile u64 jiffies_64 = INITIAL_JIFFIES;
int oops_in_progress = 0;
int nr_cpu_ids = 4;
unsigned int cpu_khz = 2400000;
}

namespace ksim {

// ---- formatting and violations ---------------------------------------------

std::string vformat(const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, aq);
    va_end(aq);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof small)
        return std::string(small, (size_t)n);
    std::string s((size_t)n, '\0');
    vsnprintf(&s[0], (size_t)n + 1, fmt, ap);
    return s;
}

std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

static std::mutex g_viol_mu;
static std::vector<std::string> g_viol;
static std::atomic<bool> g_viol_capture{false};

void violation(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "ksim: %s\n", s.c_str());
    if (!g_viol_capture.load()) {
        fflush(stderr);
        abort();
    }
    std::lock_guard<std::mutex> g(g_viol_mu);
    g_viol.push_back(s);
}

// ---- failure injection ---------------------------------------------------------

struct FailSite {
    int skip = 0;
    int count = 0;
    int rc = 0;
    bool has_rc = false;
    int hits = 0;
};
static std::mutex g_fail_mu;
static std::map<std::string, FailSite> g_fail;
static std::atomic<int> g_fail_armed{0};

bool should_fail(const char *site, int *rc, int dflt)
{
    if (!g_fail_armed.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> g(g_fail_mu);
    auto it = g_fail.find(site);
    if (it == g_fail.end())
        return false;
    FailSite &f = it->second;
    if (rc)
        *rc = f.has_rc ? f.rc : dflt;
    if (f.count == 0)
        return false;
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.count > 0)
        f.count--;
    f.hits++;
    return true;
}

// ---- thread context -------------------------------------------------------------

static std::atomic<unsigned long> g_next_tid{1};
static std::atomic<int> g_next_pid{1000};

Ctx &ctx()
{
    static thread_local Ctx c;
    if (!c.tid)
        c.tid = g_next_tid.fetch_add(1);
    if (!c.task_ready) {
        c.task_ready = true;
        c.task.pid = g_next_pid.fetch_add(1);
        c.task.tgid = c.task.pid;
        snprintf(c.task.comm, sizeof c.task.comm, "sim%d", c.task.pid);
        c.task.capable = 1;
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
    if (depth(c))
        violation("sleeping function %s called from invalid context (locks %d, irqs off %d, bh off %d, "
                  "hardirq %d, softirq %d)",
                  what, c.preempt, c.irqoff, c.bhoff, c.hardirq, c.softirq);
}

// ---- lock order -------------------------------------------------------------------

struct OrderTable {
    std::unordered_map<std::string, int> rank;
    std::set<std::string> isolated;
};
static std::mutex g_order_mu;
// Every table stays allocated: checkers read the current one without a lock.
static std::vector<OrderTable *> *g_order_all = new std::vector<OrderTable *>;
static std::atomic<OrderTable *> g_order{nullptr};

struct Held {
    const void *lock;
    std::string name;
    int rank; // -1 isolated
};
static thread_local std::vector<Held> t_held;

static std::string norm_name(const char *n)
{
    std::string s;
    if (!n)
        return s;
    while (*n == '&' || *n == '(' || *n == ' ')
        n++;
    int br = 0;
    for (; *n; n++) {
        if (*n == '[')
            br++;
        else if (*n == ']')
            br--;
        else if (!br && *n != ')')
            s += *n;
    }
    return s;
}

void order_acquire(const void *lock, const char *name)
{
    OrderTable *t = g_order.load(std::memory_order_acquire);
    if (!t)
        return;
    std::string n = norm_name(name);
    int r;
    auto it = t->rank.find(n);
    if (it != t->rank.end())
        r = it->second;
    else if (t->isolated.count(n))
        r = -1;
    else
        return;
    for (const Held &h : t_held) {
        if (r == -1 || h.rank == -1)
            violation("lock %s taken while holding %s (never held together)", n.c_str(), h.name.c_str());
        else if (r < h.rank)
            violation("lock order: %s taken while holding %s", n.c_str(), h.name.c_str());
    }
    t_held.push_back(Held{lock, n, r});
}

void order_release(const void *lock, const char *name)
{
    for (size_t i = t_held.size(); i-- > 0;) {
        if (t_held[i].lock == lock) {
            t_held.erase(t_held.begin() + (long)i);
            return;
        }
    }
}

// ---- virtual time ----------------------------------------------------------------------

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

// ---- memory -------------------------------------------------------------------------------

struct Block {
    size_t size;
    const void *ra;
    bool vm;
};
static std::mutex g_mem_mu;
static std::unordered_map<const void *, Block> g_mem;
static size_t g_mem_bytes;
static size_t g_mem_total;

static void *mem_alloc(size_t n, gfp_t flags, bool zero, bool vm, const void *ra)
{
    if (vm || (flags & __GFP_WAIT))
        check_sleep(vm ? "vmalloc" : "kmalloc(GFP_KERNEL)");
    if (should_fail(vm ? "vmalloc" : "kmalloc"))
        return nullptr;
    void *p = malloc(n ? n : 1);
    if (!p)
        return nullptr;
    if (zero || (flags & __GFP_ZERO))
        memset(p, 0, n);
    std::lock_guard<std::mutex> g(g_mem_mu);
    g_mem[p] = Block{n, ra, vm};
    g_mem_bytes += n;
    g_mem_total++;
    return p;
}

static void mem_free(const void *p, bool vm)
{
    if (!p)
        return;
    {
        std::lock_guard<std::mutex> g(g_mem_mu);
        auto it = g_mem.find(p);
        if (it == g_mem.end()) {
            violation("%s of a pointer not allocated (or freed twice): %p", vm ? "vfree" : "kfree", p);
            return;
        }
        if (it->second.vm != vm)
            violation("%s of a block from %s", vm ? "vfree" : "kfree", vm ? "kmalloc" : "vmalloc");
        g_mem_bytes -= it->second.size;
        g_mem.erase(it);
    }
    free(const_cast<void *>(p));
}

void sweep_mem(const void *base, const char *mod)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    for (auto &kv : g_mem)
        if (in_object(kv.second.ra, base))
            violation("%s: %zu bytes allocated at %p not freed at unload", mod, kv.second.size, kv.first);
}

// ---- deferred work state --------------------------------------------------------------------

static std::mutex g_q_mu;
static std::vector<timer_list *> g_timers;
static std::deque<work_struct *> g_work;
static std::vector<tasklet_struct *> g_tasklets;

struct IrqAction {
    irq_handler_t handler;
    void *dev;
    std::string name;
    unsigned long flags;
};
struct IrqLine {
    std::vector<IrqAction> actions;
    int disabled = 0;
};
static std::mutex g_irq_mu;
static std::map<unsigned int, IrqLine> g_irqs;

// CPUs and MSRs
struct Msr {
    uint64_t value = 0;
    bool fault = false;
};
static std::mutex g_cpu_mu;
static int g_possible = 4;
static uint64_t g_present = 0xf, g_online = 0xf;
static std::map<std::pair<int, uint32_t>, Msr> g_msrs;

// Sleepers: one lock and one condition for every semaphore, mutex and
// completion, so a signal can wake any of them.
static std::mutex g_wait_mu;
static std::condition_variable g_wait_cv;

void sweep_core(const void *base, const char *mod)
{
    {
        std::lock_guard<std::mutex> g(g_q_mu);
        for (size_t i = 0; i < g_timers.size();) {
            timer_list *t = g_timers[i];
            if (in_object(t, base) || in_object((const void *)t->function, base)) {
                violation("%s: timer %p still pending at unload", mod, (void *)t);
                t->pending = 0;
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
    std::lock_guard<std::mutex> g(g_irq_mu);
    for (auto &kv : g_irqs) {
        auto &a = kv.second.actions;
        for (size_t i = 0; i < a.size();) {
            if (in_object((const void *)a[i].handler, base)) {
                violation("%s: interrupt %u handler \"%s\" not freed at unload", mod, kv.first, a[i].name.c_str());
                a.erase(a.begin() + (long)i);
            } else
                i++;
        }
    }
}

void reset_core()
{
    {
        std::lock_guard<std::mutex> g(g_q_mu);
        g_timers.clear();
        g_work.clear();
        g_tasklets.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_irq_mu);
        g_irqs.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_cpu_mu);
        g_possible = 4;
        g_present = g_online = 0xf;
        nr_cpu_ids = 4;
        g_msrs.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_fail_mu);
        g_fail.clear();
        g_fail_armed = 0;
    }
    g_us = 0;
    set_jiffies();
    cpu_khz = 2400000;
    oops_in_progress = 0;
    g_order.store(nullptr);
}

} // namespace ksim

using namespace ksim;

// =============================== C interface ===================================

extern "C" {

// ---- violations, injection, fork --------------------------------------------------

void sim_violation_capture(int on) { g_viol_capture = on != 0; }
size_t sim_violation_count(void)
{
    std::lock_guard<std::mutex> g(g_viol_mu);
    return g_viol.size();
}
const char *sim_violation_text(size_t i)
{
    std::lock_guard<std::mutex> g(g_viol_mu);
    return i < g_viol.size() ? g_viol[i].c_str() : nullptr;
}
void sim_violation_clear(void)
{
    std::lock_guard<std::mutex> g(g_viol_mu);
    g_viol.clear();
}

void sim_fail(const char *site, int skip, int count)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    FailSite &f = g_fail[site];
    f.skip = skip;
    f.count = count;
    g_fail_armed = 1;
}
void sim_fail_rc(const char *site, int rc)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    FailSite &f = g_fail[site];
    f.rc = rc;
    f.has_rc = true;
    g_fail_armed = 1;
}
int sim_fail_hits(const char *site)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    auto it = g_fail.find(site);
    return it == g_fail.end() ? 0 : it->second.hits;
}
void sim_fail_clear(void)
{
    std::lock_guard<std::mutex> g(g_fail_mu);
    g_fail.clear();
    g_fail_armed = 0;
}

int sim_fork_run(int (*fn)(void *), void *arg)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int rc = fn(arg);
        fflush(stdout);
        fflush(stderr);
        _exit(rc & 0xff);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// ---- printk --------------------------------------------------------------------------

static std::mutex g_pk_mu;
struct PkLine {
    int level;
    std::string text;
};
static std::deque<PkLine> g_pk;
static std::atomic<bool> g_pk_echo{false};

int vprintk(const char *fmt, va_list ap)
{
    int level = -1;
    if (fmt[0] == '\001' && fmt[1]) {
        if (fmt[1] >= '0' && fmt[1] <= '7')
            level = fmt[1] - '0';
        fmt += 2;
    }
    std::string s = vformat(fmt, ap);
    if (g_pk_echo.load())
        fprintf(stderr, "[%d] %s%s", level, s.c_str(), (!s.empty() && s.back() == '\n') ? "" : "\n");
    std::lock_guard<std::mutex> g(g_pk_mu);
    g_pk.push_back(PkLine{level, s});
    return (int)s.size();
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

int printk_ratelimit(void) { return 1; }

size_t sim_printk_count(void)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    return g_pk.size();
}
const char *sim_printk_text(size_t i)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    return i < g_pk.size() ? g_pk[i].text.c_str() : nullptr;
}
int sim_printk_level(size_t i)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    return i < g_pk.size() ? g_pk[i].level : -2;
}
long sim_printk_find(size_t from, const char *needle)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    for (size_t i = from; i < g_pk.size(); i++)
        if (g_pk[i].text.find(needle) != std::string::npos)
            return (long)i;
    return -1;
}
void sim_printk_clear(void)
{
    std::lock_guard<std::mutex> g(g_pk_mu);
    g_pk.clear();
}
void sim_printk_echo(int on) { g_pk_echo = on != 0; }

void ksim_bug(const char *file, int line, const char *func, const char *what)
{
    printk(KERN_CRIT "kernel BUG at %s:%d! %s in %s()\n", file, line, what, func);
    fprintf(stderr, "ksim: kernel BUG at %s:%d: %s in %s()\n", file, line, what, func);
    abort();
}
void ksim_warn(const char *file, int line, const char *func, const char *what)
{
    printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, func);
    violation("%s at %s:%d in %s()", what, file, line, func);
}
void dump_stack(void) {}
void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "ksim: Kernel panic - not syncing: %s\n", s.c_str());
    abort();
}

// ---- memory and strings ---------------------------------------------------------

void *kmalloc(size_t size, gfp_t flags) { return mem_alloc(size, flags, false, false, __builtin_return_address(0)); }
void *kzalloc(size_t size, gfp_t flags) { return mem_alloc(size, flags, true, false, __builtin_return_address(0)); }
void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    if (size && n > (size_t)-1 / size)
        return nullptr;
    return mem_alloc(n * size, flags, true, false, __builtin_return_address(0));
}
void *krealloc(const void *p, size_t size, gfp_t flags)
{
    void *n = mem_alloc(size, flags, false, false, __builtin_return_address(0));
    if (!n)
        return nullptr;
    if (p) {
        size_t old;
        {
            std::lock_guard<std::mutex> g(g_mem_mu);
            auto it = g_mem.find(p);
            old = it == g_mem.end() ? 0 : it->second.size;
        }
        memcpy(n, p, std::min(old, size));
        mem_free(p, false);
    }
    return n;
}
void kfree(const void *p) { mem_free(p, false); }
void *vmalloc(unsigned long size) { return mem_alloc(size, GFP_KERNEL, false, true, __builtin_return_address(0)); }
void *vzalloc(unsigned long size) { return mem_alloc(size, GFP_KERNEL, true, true, __builtin_return_address(0)); }
void vfree(const void *p) { mem_free(p, true); }
char *kstrdup(const char *s, gfp_t flags)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *p = (char *)mem_alloc(n, flags, false, false, __builtin_return_address(0));
    if (p)
        memcpy(p, s, n);
    return p;
}
size_t ksize(const void *p)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    auto it = g_mem.find(p);
    return it == g_mem.end() ? 0 : it->second.size;
}
size_t sim_kmem_live(void)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    return g_mem.size();
}
size_t sim_kmem_live_bytes(void)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    return g_mem_bytes;
}
size_t sim_kmem_total_allocs(void)
{
    std::lock_guard<std::mutex> g(g_mem_mu);
    return g_mem_total;
}

size_t strlcpy(char *d, const char *s, size_t n)
{
    size_t len = strlen(s);
    if (n) {
        size_t c = len >= n ? n - 1 : len;
        memcpy(d, s, c);
        d[c] = 0;
    }
    return len;
}
int vscnprintf(char *buf, size_t n, const char *fmt, va_list ap)
{
    int r = vsnprintf(buf, n, fmt, ap);
    if (r < 0 || n == 0)
        return 0;
    return (size_t)r >= n ? (int)(n - 1) : r;
}
int scnprintf(char *buf, size_t n, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vscnprintf(buf, n, fmt, ap);
    va_end(ap);
    return r;
}
unsigned long simple_strtoul(const char *s, char **end, unsigned int base) { return strtoul(s, end, (int)base); }
long simple_strtol(const char *s, char **end, unsigned int base) { return strtol(s, end, (int)base); }
unsigned long long simple_strtoull(const char *s, char **end, unsigned int base) { return strtoull(s, end, (int)base); }

static int parse_ull(const char *s, unsigned int base, unsigned long long *out, bool neg_ok, bool *neg)
{
    if (!s)
        return -EINVAL;
    bool minus = false;
    if (*s == '+')
        s++;
    else if (*s == '-' && neg_ok) {
        minus = true;
        s++;
    }
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) {
            base = 16;
            s += 2;
        } else if (s[0] == '0')
            base = 8;
        else
            base = 10;
    } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    unsigned long long v = 0;
    int digits = 0;
    for (; *s; s++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'z')
            d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'Z')
            d = *s - 'A' + 10;
        else
            break;
        if ((unsigned)d >= base)
            break;
        if (v > (~0ULL - (unsigned)d) / base)
            return -ERANGE;
        v = v * base + (unsigned)d;
        digits++;
    }
    if (*s == '\n')
        s++;
    if (!digits || *s)
        return -EINVAL;
    *out = v;
    if (neg)
        *neg = minus;
    return 0;
}

#define KSIM_KSTRTOU(fn, type, maxv)                                                     \
    int fn(const char *s, unsigned int base, type *res)                                   \
    {                                                                                     \
        unsigned long long v;                                                             \
        int rc = parse_ull(s, base, &v, false, nullptr);                                  \
        if (rc)                                                                           \
            return rc;                                                                    \
        if (v > (unsigned long long)(maxv))                                               \
            return -ERANGE;                                                               \
        *res = (type)v;                                                                   \
        return 0;                                                                         \
    }
KSIM_KSTRTOU(kstrtoul, unsigned long, ~0UL)
KSIM_KSTRTOU(kstrtouint, unsigned int, 0xffffffffu)
KSIM_KSTRTOU(kstrtou32, u32, 0xffffffffu)
KSIM_KSTRTOU(kstrtou16, u16, 0xffffu)
KSIM_KSTRTOU(kstrtou8, u8, 0xffu)

#define KSIM_KSTRTOS(fn, type, maxv)                                                     \
    int fn(const char *s, unsigned int base, type *res)                                   \
    {                                                                                     \
        unsigned long long v;                                                             \
        bool neg;                                                                         \
        int rc = parse_ull(s, base, &v, true, &neg);                                      \
        if (rc)                                                                           \
            return rc;                                                                    \
        if (neg) {                                                                        \
            if (v > (unsigned long long)(maxv) + 1)                                       \
                return -ERANGE;                                                           \
            *res = (type)(0 - v);                                                         \
        } else {                                                                          \
            if (v > (unsigned long long)(maxv))                                           \
                return -ERANGE;                                                           \
            *res = (type)v;                                                               \
        }                                                                                 \
        return 0;                                                                         \
    }
KSIM_KSTRTOS(kstrtol, long, 0x7fffffffffffffffLL)
KSIM_KSTRTOS(kstrtoint, int, 0x7fffffff)

// ---- modules' reference counts -------------------------------------------------------

int try_module_get(struct module *m) { return 1; }
void module_put(struct module *m) {}

// ---- execution context ---------------------------------------------------------------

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

// ---- spin locks -----------------------------------------------------------------------

static void spin_acquire(spinlock_t *l)
{
    Ctx &c = ctx();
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

static void spin_release(spinlock_t *l)
{
    Ctx &c = ctx();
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
    ctx().preempt++;
    spin_acquire(l);
}
void spin_unlock(spinlock_t *l)
{
    spin_release(l);
    ctx().preempt--;
}
int spin_trylock(spinlock_t *l)
{
    Ctx &c = ctx();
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
    ctx().irqoff++;
    spin_lock(l);
}
void spin_unlock_irq(spinlock_t *l)
{
    spin_unlock(l);
    ctx().irqoff--;
}
void spin_lock_bh(spinlock_t *l)
{
    ctx().bhoff++;
    spin_lock(l);
}
void spin_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    ctx().bhoff--;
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
    Ctx &c = ctx();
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
    ctx().preempt--;
}
void write_lock(rwlock_t *l)
{
    Ctx &c = ctx();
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
    Ctx &c = ctx();
    if (__atomic_load_n(&l->state, __ATOMIC_RELAXED) != -1 || __atomic_load_n(&l->writer, __ATOMIC_RELAXED) != c.tid)
        violation("rwlock %s write-unlocked by a thread that does not hold it", l->name ? l->name : "?");
    else {
        order_release(l, l->name);
        __atomic_store_n(&l->writer, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&l->state, 0, __ATOMIC_RELEASE);
    }
    c.preempt--;
}
void read_lock_bh(rwlock_t *l) { ctx().bhoff++; read_lock(l); }
void read_unlock_bh(rwlock_t *l) { read_unlock(l); ctx().bhoff--; }
void write_lock_bh(rwlock_t *l) { ctx().bhoff++; write_lock(l); }
void write_unlock_bh(rwlock_t *l) { write_unlock(l); ctx().bhoff--; }
void read_lock_irq(rwlock_t *l) { ctx().irqoff++; read_lock(l); }
void read_unlock_irq(rwlock_t *l) { read_unlock(l); ctx().irqoff--; }
void write_lock_irq(rwlock_t *l) { ctx().irqoff++; write_lock(l); }
void write_unlock_irq(rwlock_t *l) { write_unlock(l); ctx().irqoff--; }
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

// ---- semaphores, mutexes, completions ------------------------------------------------------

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

// ---- tasks ---------------------------------------------------------------------------------

struct task_struct *ksim_current(void)
{
    Ctx &c = ctx();
    user_stack_top(c); // the saved user stack pointer is always valid
    return &c.task;
}
int signal_pending(struct task_struct *t) { return __atomic_load_n(&t->sigpending, __ATOMIC_SEQ_CST); }
int fatal_signal_pending(struct task_struct *t) { return signal_pending(t); }
int capable(int cap) { return ctx().task.capable; }
void schedule(void)
{
    check_sleep("schedule");
    sched_yield();
}
void yield(void)
{
    check_sleep("yield");
    sched_yield();
}
int cond_resched(void)
{
    check_sleep("cond_resched");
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
void sim_task_set_capable(int on) { ctx().task.capable = on != 0; }
void sim_task_signal(struct task_struct *t, int pending)
{
    if (!t)
        t = &ctx().task;
    {
        std::lock_guard<std::mutex> g(g_wait_mu);
        __atomic_store_n(&t->sigpending, pending ? 1 : 0, __ATOMIC_SEQ_CST);
    }
    g_wait_cv.notify_all();
}

void sim_lock_order(const char *const *names, int n)
{
    std::lock_guard<std::mutex> g(g_order_mu);
    OrderTable *t = new OrderTable;
    if (OrderTable *old = g_order.load())
        t->isolated = old->isolated;
    for (int i = 0; i < n; i++)
        t->rank[norm_name(names[i])] = i;
    g_order_all->push_back(t);
    g_order.store(t, std::memory_order_release);
}
void sim_lock_isolated(const char *name)
{
    std::lock_guard<std::mutex> g(g_order_mu);
    OrderTable *t = new OrderTable;
    if (OrderTable *old = g_order.load())
        *t = *old;
    t->isolated.insert(norm_name(name));
    g_order_all->push_back(t);
    g_order.store(t, std::memory_order_release);
}
int sim_locks_held(void) { return (int)t_held.size(); }

// ---- time ----------------------------------------------------------------------------------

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

// ---- timers -----------------------------------------------------------------------------------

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
    c.softirq++;
    fn(data);
    c.softirq--;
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
            size_t best = g_timers.size();
            for (size_t i = 0; i < g_timers.size(); i++)
                if (time_after_eq(now, g_timers[i]->expires) &&
                    (best == g_timers.size() || time_before(g_timers[i]->expires, g_timers[best]->expires)))
                    best = i;
            if (best == g_timers.size())
                break;
            t = g_timers[best];
            g_timers.erase(g_timers.begin() + (long)best);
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
    g_work.push_back(&dw->work);
}
void ksim_init_delayed_work(struct delayed_work *dw, work_func_t f)
{
    ksim_init_work(&dw->work, f);
    setup_timer(&dw->timer, delayed_work_fire, (unsigned long)dw);
}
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
        if (delay == 0) {
            g_work.push_back(&dw->work);
            return 1;
        }
    }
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
    int t = del_timer(&dw->timer);
    int w = cancel_work_sync(&dw->work);
    return t || w;
}
int cancel_delayed_work_sync(struct delayed_work *dw) { return cancel_delayed_work(dw); }
int work_pending(const struct work_struct *w) { return w->pending; }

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
        w->pending = 0;
    }
    check_sleep("work item");
    w->func(w);
    return true;
}
int flush_work(struct work_struct *w) { return run_one_work(w) ? 1 : 0; }
int sim_run_work(void)
{
    int n = 0;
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
    sim_run_work();
}
void destroy_workqueue(struct workqueue_struct *wq)
{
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
            t->state = 0;
        }
        if (!run_softirq(t->func, t->data, ++n, "tasklets keep re-scheduling themselves"))
            break;
    }
    return n;
}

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

int sim_tick_jiffies(unsigned long j)
{
    int n = 0;
    for (unsigned long i = 0; i < j; i++) {
        sim_time_advance_jiffies(1);
        n += sim_run_all();
    }
    return n;
}

// ---- interrupts -------------------------------------------------------------------------------

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
    int rc;
    if (should_fail("request_irq", &rc, -EBUSY))
        return rc;
    if (!handler)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_irq_mu);
    IrqLine &l = g_irqs[irq];
    if (!l.actions.empty() && (!(flags & IRQF_SHARED) || !(l.actions[0].flags & IRQF_SHARED)))
        return -EBUSY;
    if ((flags & IRQF_SHARED) && !dev)
        return -EINVAL;
    l.actions.push_back(IrqAction{handler, dev, name ? name : "", flags});
    return 0;
}
void free_irq(unsigned int irq, void *dev)
{
    check_sleep("free_irq");
    std::lock_guard<std::mutex> g(g_irq_mu);
    auto it = g_irqs.find(irq);
    if (it != g_irqs.end()) {
        auto &a = it->second.actions;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i].dev == dev) {
                a.erase(a.begin() + (long)i);
                return;
            }
    }
    violation("free_irq of interrupt %u with an unknown device cookie", irq);
}
void enable_irq(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    IrqLine &l = g_irqs[irq];
    if (l.disabled > 0)
        l.disabled--;
    else
        violation("enable_irq of interrupt %u that is not disabled", irq);
}
void disable_irq(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    g_irqs[irq].disabled++;
}
void disable_irq_nosync(unsigned int irq) { disable_irq(irq); }

int sim_raise_irq(unsigned int irq)
{
    std::vector<IrqAction> acts;
    {
        std::lock_guard<std::mutex> g(g_irq_mu);
        auto it = g_irqs.find(irq);
        if (it == g_irqs.end() || it->second.actions.empty() || it->second.disabled)
            return -1;
        acts = it->second.actions;
    }
    Ctx &c = ctx();
    c.hardirq++;
    c.irqoff++;
    int handled = 0;
    for (auto &a : acts)
        if (a.handler((int)irq, a.dev) != IRQ_NONE)
            handled++;
    c.irqoff--;
    c.hardirq--;
    return handled;
}
int sim_irq_handlers(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_mu);
    auto it = g_irqs.find(irq);
    return it == g_irqs.end() ? 0 : (int)it->second.actions.size();
}

// ---- CPUs and MSRs -----------------------------------------------------------------------------

unsigned int num_online_cpus(void)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (unsigned)__builtin_popcountll(g_online);
}
unsigned int num_possible_cpus(void)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (unsigned)g_possible;
}
unsigned int num_present_cpus(void)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (unsigned)__builtin_popcountll(g_present);
}
int cpu_online(unsigned int cpu)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return cpu < 64 && ((g_online >> cpu) & 1);
}
int cpu_present(unsigned int cpu)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return cpu < 64 && ((g_present >> cpu) & 1);
}
int cpu_possible(unsigned int cpu)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    return (int)cpu < g_possible;
}
int smp_processor_id(void) { return 0; }
int get_cpu(void)
{
    preempt_disable();
    return 0;
}
void put_cpu(void) { preempt_enable(); }

void sim_cpus(int possible, uint64_t present, uint64_t online)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    if (possible < 1)
        possible = 1;
    if (possible > 64)
        possible = 64;
    g_possible = possible;
    uint64_t mask = possible == 64 ? ~0ULL : ((1ULL << possible) - 1);
    g_present = present & mask;
    g_online = online & g_present;
    nr_cpu_ids = possible;
}
void sim_msr_set(int cpu, uint32_t msr, uint64_t value)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    g_msrs[{cpu, msr}] = Msr{value, false};
}
void sim_msr_fault(int cpu, uint32_t msr)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    g_msrs[{cpu, msr}] = Msr{0, true};
}
void sim_set_cpu_khz(unsigned int khz) { cpu_khz = khz; }

// 0, -ENXIO (CPU not online), -EIO (the register faults)
static int msr_read(unsigned int cpu, u32 msr, u64 *v)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    if (cpu >= 64 || !((g_online >> cpu) & 1))
        return -ENXIO;
    auto it = g_msrs.find({(int)cpu, msr});
    if (it == g_msrs.end() || it->second.fault)
        return -EIO;
    *v = it->second.value;
    return 0;
}
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 *lo, u32 *hi)
{
    u64 v = 0;
    int rc = msr_read(cpu, msr, &v);
    *lo = (u32)v;
    *hi = (u32)(v >> 32);
    return rc;
}
int rdmsr_on_cpu(unsigned int cpu, u32 msr, u32 *lo, u32 *hi)
{
    u64 v = 0;
    int rc = msr_read(cpu, msr, &v);
    if (rc == -EIO)
        violation("unchecked read of faulting MSR 0x%x on CPU %u (general protection fault)", msr, cpu);
    *lo = (u32)v;
    *hi = (u32)(v >> 32);
    return rc == -EIO ? 0 : rc;
}
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr, u64 *v)
{
    *v = 0;
    return msr_read(cpu, msr, v);
}
static int msr_write(unsigned int cpu, u32 msr, u64 v)
{
    std::lock_guard<std::mutex> g(g_cpu_mu);
    if (cpu >= 64 || !((g_online >> cpu) & 1))
        return -ENXIO;
    auto it = g_msrs.find({(int)cpu, msr});
    if (it == g_msrs.end() || it->second.fault)
        return -EIO;
    it->second.value = v;
    return 0;
}
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 lo, u32 hi)
{
    return msr_write(cpu, msr, ((u64)hi << 32) | lo);
}
int wrmsr_on_cpu(unsigned int cpu, u32 msr, u32 lo, u32 hi)
{
    int rc = msr_write(cpu, msr, ((u64)hi << 32) | lo);
    if (rc == -EIO)
        violation("unchecked write of faulting MSR 0x%x on CPU %u (general protection fault)", msr, cpu);
    return rc == -EIO ? 0 : rc;
}
int ksim_rdmsr_safe(u32 msr, u32 *lo, u32 *hi) { return rdmsr_safe_on_cpu(0, msr, lo, hi); }
int ksim_rdmsrl_safe(u32 msr, u64 *v) { return rdmsrl_safe_on_cpu(0, msr, v); }

} // extern "C"
