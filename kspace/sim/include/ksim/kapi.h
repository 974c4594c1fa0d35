/* Kernel interfaces of the user-space stand-in. Every <linux/...> and
 * <asm/...> header includes this one, so a module sees one consistent set.
 * Only the calls the modules use are here; each is implemented by the
 * runtime (libksim), which also offers the test side in <ksim/sim.h>. */
#ifndef KSIM_KAPI_H
#define KSIM_KAPI_H

#include <ksim/types.h>

#ifdef __cplusplus
extern "C" {
/* C keywords of C++ that kernel structures use as member names */
#define KSIM_KW(n) n##_
#else
#define KSIM_KW(n) n
#endif

/* ---- modules ---------------------------------------------------------- */

struct module {
    const char *name;
};

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kernel"
#endif

struct ksim_param {
    const char *name;
    const char *type;  /* byte short ushort int uint long ulong bool charp */
    void *addr;
    unsigned int size;
    unsigned int perm;
};

void ksim_register_param(const struct ksim_param *p);
void ksim_register_info(const char *key, const char *value);
void ksim_register_export(const char *name, const void *addr);

#define KSIM_CAT2(a, b) a##b
#define KSIM_CAT(a, b) KSIM_CAT2(a, b)
#define KSIM_UNIQUE(p) KSIM_CAT(p, __COUNTER__)

#ifndef KSIM_NO_MODULE_OBJECT
extern struct module __this_module __attribute__((visibility("hidden")));
#endif
#define THIS_MODULE (&__this_module)

/* init_module/cleanup_module are the only symbols the host looks up; the
 * module's other globals stay hidden unless exported. */
#define module_init(fn)                                                     \
    struct module __this_module __attribute__((visibility("hidden"))) = {  \
        KBUILD_MODNAME};                                                    \
    __attribute__((visibility("default"))) int init_module(void)           \
    {                                                                       \
        return fn();                                                        \
    }
#define module_exit(fn)                                                     \
    __attribute__((visibility("default"))) void cleanup_module(void)       \
    {                                                                       \
        fn();                                                               \
    }

#define KSIM_INFO_(key, val, id)                                            \
    static void __attribute__((constructor)) id(void)                       \
    {                                                                       \
        ksim_register_info(key, val);                                       \
    }
#define MODULE_LICENSE(s) KSIM_INFO_("license", s, KSIM_UNIQUE(ksim_info_))
#define MODULE_DESCRIPTION(s) KSIM_INFO_("description", s, KSIM_UNIQUE(ksim_info_))
#define MODULE_AUTHOR(s) KSIM_INFO_("author", s, KSIM_UNIQUE(ksim_info_))
#define MODULE_VERSION(s) KSIM_INFO_("version", s, KSIM_UNIQUE(ksim_info_))
#define MODULE_ALIAS(s) KSIM_INFO_("alias", s, KSIM_UNIQUE(ksim_info_))
#define MODULE_PARM_DESC(p, s) KSIM_INFO_("parmdesc:" #p, s, KSIM_UNIQUE(ksim_info_))
#define MODULE_DEVICE_TABLE(type, name)

#define module_param_named(pname, var, type, perm)                          \
    static const struct ksim_param ksim_param_##pname = {                   \
        #pname, #type, &(var), sizeof(var), (perm)};                        \
    static void __attribute__((constructor)) ksim_param_reg_##pname(void)   \
    {                                                                       \
        ksim_register_param(&ksim_param_##pname);                           \
    }
#define module_param(var, type, perm) module_param_named(var, var, type, perm)

#define EXPORT_SYMBOL(sym)                                                  \
    extern __typeof__(sym) sym __attribute__((visibility("default")));      \
    static void __attribute__((constructor)) ksim_export_##sym(void)        \
    {                                                                       \
        ksim_register_export(#sym, (const void *)&sym);                     \
    }
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

int try_module_get(struct module *m);
void module_put(struct module *m);

/* ---- printing --------------------------------------------------------- */

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

__printf(1, 2) int printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list ap);
int printk_ratelimit(void);
extern int oops_in_progress;

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn pr_warning
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...)                                                  \
    do {                                                                    \
        if (0)                                                              \
            printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__);                  \
    } while (0)

void ksim_bug(const char *file, int line, const char *func, const char *what);
void ksim_warn(const char *file, int line, const char *func, const char *what);
#define BUG() ksim_bug(__FILE__, __LINE__, __func__, "BUG()")
#define BUG_ON(c)                                                           \
    do {                                                                    \
        if (unlikely(c))                                                    \
            ksim_bug(__FILE__, __LINE__, __func__, "BUG_ON(" #c ")");       \
    } while (0)
#define WARN_ON(c)                                                          \
    ({                                                                      \
        int __w = !!(c);                                                    \
        if (unlikely(__w))                                                  \
            ksim_warn(__FILE__, __LINE__, __func__, "WARN_ON(" #c ")");     \
        __w;                                                                \
    })
#define WARN_ON_ONCE(c) WARN_ON(c)
void dump_stack(void);
__printf(1, 2) void panic(const char *fmt, ...) __attribute__((noreturn));

/* ---- memory and strings ----------------------------------------------- */

#define GFP_ATOMIC 0x20u
#define GFP_NOWAIT 0x00u
#define GFP_NOIO 0x10u
#define GFP_KERNEL 0xd0u
#define GFP_USER 0x200d0u
#define __GFP_ZERO 0x8000u
#define __GFP_WAIT 0x10u

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void *krealloc(const void *p, size_t size, gfp_t flags);
void kfree(const void *p);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *p);
char *kstrdup(const char *s, gfp_t flags);
size_t ksize(const void *p);

#ifndef KSIM_RUNTIME
void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t n);
char *strcpy(char *d, const char *s);
char *strncpy(char *d, const char *s, size_t n);
char *strcat(char *d, const char *s);
char *strncat(char *d, const char *s, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *h, const char *n);
char *strsep(char **s, const char *delim);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
__printf(3, 4) int snprintf(char *buf, size_t n, const char *fmt, ...);
int vsnprintf(char *buf, size_t n, const char *fmt, va_list ap);
#endif
size_t strlcpy(char *d, const char *s, size_t n);
__printf(3, 4) int scnprintf(char *buf, size_t n, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t n, const char *fmt, va_list ap);
#ifndef KSIM_RUNTIME
int sscanf(const char *s, const char *fmt, ...);
#endif
unsigned long simple_strtoul(const char *s, char **end, unsigned int base);
long simple_strtol(const char *s, char **end, unsigned int base);
unsigned long long simple_strtoull(const char *s, char **end, unsigned int base);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtou32(const char *s, unsigned int base, u32 *res);

/* ---- atomics and bit operations --------------------------------------- */

typedef struct {
    int counter;
} atomic_t;
#define ATOMIC_INIT(i) {(i)}
static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_add(int i, atomic_t *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_sub(int i, atomic_t *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline int atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
    __atomic_compare_exchange_n(&v->counter, &old, n, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

#define BITS_PER_LONG 64
#define BITS_TO_LONGS(n) (((n) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
static inline void set_bit(long nr, volatile unsigned long *a)
{
    __atomic_or_fetch(&a[nr / BITS_PER_LONG], 1UL << (nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(long nr, volatile unsigned long *a)
{
    __atomic_and_fetch(&a[nr / BITS_PER_LONG], ~(1UL << (nr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
}
static inline void change_bit(long nr, volatile unsigned long *a)
{
    __atomic_xor_fetch(&a[nr / BITS_PER_LONG], 1UL << (nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}
static inline int test_bit(long nr, const volatile unsigned long *a)
{
    return (int)((__atomic_load_n(&a[nr / BITS_PER_LONG], __ATOMIC_SEQ_CST) >> (nr % BITS_PER_LONG)) & 1UL);
}
static inline int test_and_set_bit(long nr, volatile unsigned long *a)
{
    unsigned long m = 1UL << (nr % BITS_PER_LONG);
    return (__atomic_fetch_or(&a[nr / BITS_PER_LONG], m, __ATOMIC_SEQ_CST) & m) != 0;
}
static inline int test_and_clear_bit(long nr, volatile unsigned long *a)
{
    unsigned long m = 1UL << (nr % BITS_PER_LONG);
    return (__atomic_fetch_and(&a[nr / BITS_PER_LONG], ~m, __ATOMIC_SEQ_CST) & m) != 0;
}
#define __set_bit set_bit
static inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
    for (unsigned int i = 0; i < BITS_TO_LONGS(nbits); i++)
        dst[i] = 0;
}
static inline unsigned long find_next_bit(const unsigned long *a, unsigned long size, unsigned long off)
{
    for (; off < size; off++)
        if ((a[off / BITS_PER_LONG] >> (off % BITS_PER_LONG)) & 1UL)
            return off;
    return size;
}
static inline unsigned long find_first_bit(const unsigned long *a, unsigned long size)
{
    return find_next_bit(a, size, 0);
}
static inline unsigned long find_next_zero_bit(const unsigned long *a, unsigned long size, unsigned long off)
{
    for (; off < size; off++)
        if (!((a[off / BITS_PER_LONG] >> (off % BITS_PER_LONG)) & 1UL))
            return off;
    return size;
}
#define find_first_zero_bit(a, size) find_next_zero_bit((a), (size), 0)
#define for_each_set_bit(bit, addr, size)                                   \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size);            \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
#define __clear_bit clear_bit
#ifndef KSIM_RUNTIME
static inline int ffs(int x) { return __builtin_ffs(x); }
#endif
static inline int fls(int x) { return x ? 32 - __builtin_clz((unsigned int)x) : 0; }
static inline unsigned long __ffs(unsigned long x) { return (unsigned long)__builtin_ctzl(x); }
static inline unsigned int hweight8(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xffu); }
static inline unsigned int hweight16(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xffffu); }
static inline unsigned int hweight32(unsigned int w) { return (unsigned int)__builtin_popcount(w); }
static inline unsigned long hweight64(u64 w) { return (unsigned long)__builtin_popcountll(w); }

#define cpu_to_le16(x) ((u16)(x))
#define cpu_to_le32(x) ((u32)(x))
#define le16_to_cpu(x) ((u16)(x))
#define le32_to_cpu(x) ((u32)(x))
#define cpu_to_be16(x) __builtin_bswap16(x)
#define cpu_to_be32(x) __builtin_bswap32(x)
#define be16_to_cpu(x) __builtin_bswap16(x)
#define be32_to_cpu(x) __builtin_bswap32(x)
#define swab16(x) __builtin_bswap16(x)
#define swab32(x) __builtin_bswap32(x)

/* ---- lists ------------------------------------------------------------ */

struct list_head {
    struct list_head *next, *prev;
};
#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
static inline void INIT_LIST_HEAD(struct list_head *l) { l->next = l->prev = l; }
static inline void __list_add(struct list_head *n, struct list_head *p, struct list_head *nx)
{
    nx->prev = n;
    n->next = nx;
    n->prev = p;
    p->next = n;
}
static inline void list_add(struct list_head *n, struct list_head *h) { __list_add(n, h, h->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *h) { __list_add(n, h->prev, h); }
static inline void list_del(struct list_head *e)
{
    e->next->prev = e->prev;
    e->prev->next = e->next;
    e->next = e->prev = 0;
}
static inline void list_del_init(struct list_head *e)
{
    e->next->prev = e->prev;
    e->prev->next = e->next;
    INIT_LIST_HEAD(e);
}
static inline int list_empty(const struct list_head *h) { return h->next == h; }
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head)                                    \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                              \
    for (pos = list_entry((head)->next, __typeof__(*pos), member);          \
         &pos->member != (head);                                            \
         pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                      \
    for (pos = list_entry((head)->next, __typeof__(*pos), member),          \
        n = list_entry(pos->member.next, __typeof__(*pos), member);         \
         &pos->member != (head);                                            \
         pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

/* ---- execution context ------------------------------------------------ */

/* Every sleeping call checks that the calling thread holds no spin lock,
 * has interrupts and bottom halves on and is not in interrupt context. */
void ksim_might_sleep(const char *file, int line, const char *func);
#define might_sleep() ksim_might_sleep(__FILE__, __LINE__, __func__)
int preempt_count(void);
void preempt_disable(void);
void preempt_enable(void);
#define preempt_enable_no_resched() preempt_enable()
int in_interrupt(void);
int in_irq(void);
int in_softirq(void);
int in_atomic(void);
int irqs_disabled(void);
unsigned long ksim_local_irq_save(void);
void ksim_local_irq_restore(unsigned long flags);
#define local_irq_save(flags) ((flags) = ksim_local_irq_save())
#define local_irq_restore(flags) ksim_local_irq_restore(flags)
void local_irq_disable(void);
void local_irq_enable(void);
void local_bh_disable(void);
void local_bh_enable(void);

/* ---- spin locks and reader/writer locks -------------------------------- */

typedef struct {
    volatile int locked;
    int irq;             /* taken with interrupts off, for the checker */
    unsigned long owner; /* thread id of the holder */
    const char *name;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(n) {0, 0, 0, #n}
#define DEFINE_SPINLOCK(n) spinlock_t n = __SPIN_LOCK_UNLOCKED(n)
void ksim_spin_lock_init(spinlock_t *l, const char *name);
#define spin_lock_init(l) ksim_spin_lock_init((l), #l)
void spin_lock(spinlock_t *l);
void spin_unlock(spinlock_t *l);
int spin_trylock(spinlock_t *l);
int spin_is_locked(spinlock_t *l);
void spin_lock_irq(spinlock_t *l);
void spin_unlock_irq(spinlock_t *l);
void spin_lock_bh(spinlock_t *l);
void spin_unlock_bh(spinlock_t *l);
unsigned long ksim_spin_lock_irqsave(spinlock_t *l);
void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags);
#define spin_lock_irqsave(l, flags) ((flags) = ksim_spin_lock_irqsave(l))
void ksim_assert_spin_locked(spinlock_t *l, const char *file, int line);
#define assert_spin_locked(l) ksim_assert_spin_locked((l), __FILE__, __LINE__)

typedef struct {
    volatile int state; /* -1 writer, else reader count */
    unsigned long writer;
    const char *name;
} rwlock_t;
#define __RW_LOCK_UNLOCKED(n) {0, 0, #n}
#define DEFINE_RWLOCK(n) rwlock_t n = __RW_LOCK_UNLOCKED(n)
void ksim_rwlock_init(rwlock_t *l, const char *name);
#define rwlock_init(l) ksim_rwlock_init((l), #l)
void read_lock(rwlock_t *l);
void read_unlock(rwlock_t *l);
void write_lock(rwlock_t *l);
void write_unlock(rwlock_t *l);
void read_lock_bh(rwlock_t *l);
void read_unlock_bh(rwlock_t *l);
void write_lock_bh(rwlock_t *l);
void write_unlock_bh(rwlock_t *l);
void read_lock_irq(rwlock_t *l);
void read_unlock_irq(rwlock_t *l);
void write_lock_irq(rwlock_t *l);
void write_unlock_irq(rwlock_t *l);
unsigned long ksim_read_lock_irqsave(rwlock_t *l);
unsigned long ksim_write_lock_irqsave(rwlock_t *l);
#define read_lock_irqsave(l, flags) ((flags) = ksim_read_lock_irqsave(l))
#define write_lock_irqsave(l, flags) ((flags) = ksim_write_lock_irqsave(l))
void read_unlock_irqrestore(rwlock_t *l, unsigned long flags);
void write_unlock_irqrestore(rwlock_t *l, unsigned long flags);

/* ---- semaphores, mutexes, completions ---------------------------------- */

struct semaphore {
    int count;
    const char *name;
};
#define __SEMAPHORE_INITIALIZER(n, c) {(c), #n}
#define DEFINE_SEMAPHORE(n) struct semaphore n = __SEMAPHORE_INITIALIZER(n, 1)
void ksim_sema_init(struct semaphore *s, int val, const char *name);
#define sema_init(s, v) ksim_sema_init((s), (v), #s)
void down(struct semaphore *s);
int down_interruptible(struct semaphore *s);
int down_killable(struct semaphore *s);
int down_trylock(struct semaphore *s);
void up(struct semaphore *s);

struct mutex {
    int locked;
    unsigned long owner;
    const char *name;
};
#define __MUTEX_INITIALIZER(n) {0, 0, #n}
#define DEFINE_MUTEX(n) struct mutex n = __MUTEX_INITIALIZER(n)
void ksim_mutex_init(struct mutex *m, const char *name);
#define mutex_init(m) ksim_mutex_init((m), #m)
void mutex_lock(struct mutex *m);
int mutex_lock_interruptible(struct mutex *m);
int mutex_trylock(struct mutex *m);
void mutex_unlock(struct mutex *m);
int mutex_is_locked(struct mutex *m);
#define mutex_destroy(m) ((void)(m))

struct completion {
    unsigned int done;
};
#define DECLARE_COMPLETION(n) struct completion n = {0}
static inline void init_completion(struct completion *c) { c->done = 0; }
#define reinit_completion(c) ((c)->done = 0)
void complete(struct completion *c);
void complete_all(struct completion *c);
void wait_for_completion(struct completion *c);
int wait_for_completion_interruptible(struct completion *c);

/* ---- tasks -------------------------------------------------------------- */

#define TASK_COMM_LEN 16
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2

struct pt_regs {
    unsigned long sp; /* the task's saved user stack pointer */
    unsigned long ip;
};

struct task_struct {
    pid_t pid;
    pid_t tgid;
    char comm[TASK_COMM_LEN];
    volatile long state;
    struct pt_regs regs;
    int compat; /* a 32-bit process */
    int sigpending;
    u64 caps; /* bit n: capability n */
};

struct task_struct *ksim_current(void);
#ifndef KSIM_RUNTIME
#define current (ksim_current())
#endif
int signal_pending(struct task_struct *t);
int fatal_signal_pending(struct task_struct *t);
#define set_current_state(s) (current->state = (s))
#define __set_current_state(s) (current->state = (s))
#define current_pt_regs() (&current->regs)
#define task_pt_regs(t) (&(t)->regs)
#define is_compat_task() (current->compat)
#define compat_user_stack_pointer() (current_pt_regs()->sp)
#define CAP_DAC_OVERRIDE 1
#define CAP_NET_ADMIN 12
#define CAP_SYS_RAWIO 17
#define CAP_SYS_ADMIN 21
int capable(int cap);
void schedule(void);
void yield(void);
int cond_resched(void);

/* ---- time (virtual) ----------------------------------------------------- */

#define HZ 1000
/* jiffies advance only with the virtual clock: delays move it at once and
 * tests fast-forward it. */
extern volatile unsigned long jiffies;
extern volatile u64 jiffies_64;
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
u64 get_jiffies_64(void);
static inline unsigned long msecs_to_jiffies(unsigned int m) { return (unsigned long)m * HZ / 1000; }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return ((unsigned long)u * HZ + 999999) / 1000000; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * 1000 / HZ); }
static inline unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * 1000000 / HZ); }
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

/* Busy waits: they advance the clock and count against the busy-wait
 * limit (sim.h), so an endless one can be ended. cpu_relax is one
 * microsecond of it. */
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
void ksim_cpu_relax(void);
#define cpu_relax() ksim_cpu_relax()
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void ssleep(unsigned int secs);
void usleep_range(unsigned long min, unsigned long max);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
#define MAX_SCHEDULE_TIMEOUT (~0UL >> 1)

#ifndef KSIM_RUNTIME
struct timeval {
    long tv_sec;
    long tv_usec;
};
struct timespec {
    long tv_sec;
    long tv_nsec;
};
#else
#include <sys/time.h>
#endif
void do_gettimeofday(struct timeval *tv);
void getnstimeofday(struct timespec *ts);
unsigned long get_seconds(void);
typedef s64 ktime_t;
ktime_t ktime_get(void);
static inline s64 ktime_to_ns(ktime_t t) { return t; }
static inline s64 ktime_to_us(ktime_t t) { return t / 1000; }

/* ---- timers, work, tasklets --------------------------------------------- */

struct timer_list {
    struct list_head entry; /* unused; the runtime keeps its own queue */
    unsigned long expires;
    void (*function)(unsigned long);
    unsigned long data;
    int pending;
};
#define TIMER_INITIALIZER(fn, exp, d) {{0, 0}, (exp), (fn), (d), 0}
#define DEFINE_TIMER(n, fn, exp, d) struct timer_list n = TIMER_INITIALIZER(fn, exp, d)
void init_timer(struct timer_list *t);
void setup_timer(struct timer_list *t, void (*fn)(unsigned long), unsigned long data);
void add_timer(struct timer_list *t);
int mod_timer(struct timer_list *t, unsigned long expires);
int del_timer(struct timer_list *t);
int del_timer_sync(struct timer_list *t);
int timer_pending(const struct timer_list *t);

struct work_struct;
typedef void (*work_func_t)(struct work_struct *);
struct work_struct {
    struct list_head entry;
    work_func_t func;
    int pending;
};
struct delayed_work {
    struct work_struct work;
    struct timer_list timer;
};
struct workqueue_struct;
void ksim_init_work(struct work_struct *w, work_func_t f);
#define INIT_WORK(w, f) ksim_init_work((w), (f))
#define INIT_DELAYED_WORK(dw, f) ksim_init_delayed_work((dw), (f))
#define DECLARE_WORK(n, f) struct work_struct n = {{&(n).entry, &(n).entry}, (f), 0}
void ksim_init_delayed_work(struct delayed_work *dw, work_func_t f);
#define to_delayed_work(w) container_of(w, struct delayed_work, work)
int schedule_work(struct work_struct *w);
int schedule_delayed_work(struct delayed_work *dw, unsigned long delay);
int queue_work(struct workqueue_struct *wq, struct work_struct *w);
int queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dw, unsigned long delay);
int cancel_work_sync(struct work_struct *w);
int cancel_delayed_work(struct delayed_work *dw);
int cancel_delayed_work_sync(struct delayed_work *dw);
int flush_work(struct work_struct *w);
void flush_scheduled_work(void);
int work_pending(const struct work_struct *w);
struct workqueue_struct *create_workqueue(const char *name);
struct workqueue_struct *create_singlethread_workqueue(const char *name);
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
void flush_workqueue(struct workqueue_struct *wq);
void destroy_workqueue(struct workqueue_struct *wq);

struct tasklet_struct {
    struct tasklet_struct *next;
    unsigned long state;
    void (*func)(unsigned long);
    unsigned long data;
};
#define DECLARE_TASKLET(n, f, d) struct tasklet_struct n = {0, 0, (f), (d)}
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_schedule(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);

/* ---- interrupts ---------------------------------------------------------- */

typedef enum irqreturn {
    IRQ_NONE = 0,
    IRQ_HANDLED = 1,
    IRQ_WAKE_THREAD = 2,
} irqreturn_t;
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)
typedef irqreturn_t (*irq_handler_t)(int, void *);
#define IRQF_TRIGGER_NONE 0x0u
#define IRQF_TRIGGER_RISING 0x1u
#define IRQF_TRIGGER_FALLING 0x2u
#define IRQF_TRIGGER_HIGH 0x4u
#define IRQF_TRIGGER_LOW 0x8u
#define IRQF_DISABLED 0x20u
#define IRQF_SHARED 0x80u
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev);
void free_irq(unsigned int irq, void *dev);
void enable_irq(unsigned int irq);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);

/* ---- CPUs and model-specific registers ------------------------------------ */

#define NR_CPUS 64
extern int nr_cpu_ids;
extern unsigned int cpu_khz;
unsigned int num_online_cpus(void);
unsigned int num_possible_cpus(void);
unsigned int num_present_cpus(void);
int cpu_online(unsigned int cpu);
int cpu_present(unsigned int cpu);
int cpu_possible(unsigned int cpu);
int smp_processor_id(void);
int get_cpu(void);
void put_cpu(void);
#define raw_smp_processor_id() smp_processor_id()
#define for_each_possible_cpu(c) for ((c) = 0; (c) < nr_cpu_ids; (c)++) if (cpu_possible(c))
#define for_each_present_cpu(c) for ((c) = 0; (c) < nr_cpu_ids; (c)++) if (cpu_present(c))
#define for_each_online_cpu(c) for ((c) = 0; (c) < nr_cpu_ids; (c)++) if (cpu_online(c))
/* The _safe forms return -EIO for a faulting register; the plain forms
 * treat a fault as a kernel oops. */
int rdmsr_on_cpu(unsigned int cpu, u32 msr, u32 *lo, u32 *hi);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 *lo, u32 *hi);
int wrmsr_on_cpu(unsigned int cpu, u32 msr, u32 lo, u32 hi);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr, u32 lo, u32 hi);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr, u64 *v);
int ksim_rdmsr_safe(u32 msr, u32 *lo, u32 *hi);
#define rdmsr_safe(msr, lo, hi) ksim_rdmsr_safe((msr), (lo), (hi))
int ksim_rdmsrl_safe(u32 msr, u64 *v);
#define rdmsrl_safe(msr, p) ksim_rdmsrl_safe((msr), (p))

/* ---- user memory --------------------------------------------------------- */

#define VERIFY_READ 0
#define VERIFY_WRITE 1
/* Copies succeed only within one allocation of the simulated user arena;
 * they return the bytes not copied. */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
#define __copy_from_user copy_from_user
#define __copy_to_user copy_to_user
unsigned long clear_user(void __user *to, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *s, long n);
int ksim_access_ok(const void __user *p, unsigned long n);
#define access_ok(type, p, n) ksim_access_ok((p), (n))
int ksim_get_user(void *dst, const void __user *src, unsigned long n);
int ksim_put_user(void __user *dst, const void *src, unsigned long n);
u64 ksim_get_user_val(const void __user *src, unsigned long n, int *err);
#define get_user(x, ptr)                                                    \
    ({                                                                      \
        int __gu_e;                                                         \
        u64 __gu_v = ksim_get_user_val((ptr), sizeof(*(ptr)), &__gu_e);     \
        (x) = (__typeof__(*(ptr)))__gu_v;                                   \
        __gu_e;                                                             \
    })
#define put_user(x, ptr)                                                    \
    ({                                                                      \
        __typeof__(*(ptr)) __pu_v = (x);                                    \
        ksim_put_user((ptr), &__pu_v, sizeof(*(ptr)));                      \
    })
#define __get_user get_user
#define __put_user put_user
static inline void __user *compat_ptr(compat_uptr_t p) { return (void __user *)(unsigned long)p; }
static inline compat_uptr_t ptr_to_compat(void __user *p) { return (compat_uptr_t)(unsigned long)p; }

/* ---- devices, resources, PCI -------------------------------------------- */

typedef u64 resource_size_t;
typedef u64 phys_addr_t;
struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
};
#define IORESOURCE_IO 0x00000100UL
#define IORESOURCE_MEM 0x00000200UL
static inline resource_size_t resource_size(const struct resource *r) { return r->end - r->start + 1; }
struct resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name);
void release_mem_region(resource_size_t start, resource_size_t n);
struct resource *request_region(resource_size_t start, resource_size_t n, const char *name);
void release_region(resource_size_t start, resource_size_t n);

struct device {
    const char *init_name;
    void *driver_data;
};
static inline void *dev_get_drvdata(const struct device *d) { return d->driver_data; }
static inline void dev_set_drvdata(struct device *d, void *p) { d->driver_data = p; }
static inline const char *dev_name(const struct device *d) { return d && d->init_name ? d->init_name : "?"; }
#define dev_err(d, fmt, ...) printk(KERN_ERR "%s: " fmt, dev_name(d), ##__VA_ARGS__)
#define dev_warn(d, fmt, ...) printk(KERN_WARNING "%s: " fmt, dev_name(d), ##__VA_ARGS__)
#define dev_info(d, fmt, ...) printk(KERN_INFO "%s: " fmt, dev_name(d), ##__VA_ARGS__)
#define dev_dbg(d, fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

#define PCI_ANY_ID (~0u)
#define DEVICE_COUNT_RESOURCE 6
struct pci_bus {
    unsigned char number;
};
struct pci_driver;
struct pci_dev {
    unsigned short vendor;
    unsigned short device;
    unsigned short subsystem_vendor;
    unsigned short subsystem_device;
    unsigned int devfn;
    unsigned int KSIM_KW(class);
    u8 revision;
    struct pci_bus *bus;
    struct device dev;
    struct resource resource[DEVICE_COUNT_RESOURCE];
    unsigned int irq;
    struct pci_driver *driver;
    int enable_cnt;
};
struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 KSIM_KW(class), class_mask;
    unsigned long driver_data;
};
#define PCI_DEVICE(v, d)                                                    \
    .vendor = (v), .device = (d), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn)&0x07)
struct pci_driver {
    const char *name;
    const struct pci_device_id *id_table;
    int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *dev);
};
/* Probes every matching simulated device before it returns. */
int pci_register_driver(struct pci_driver *drv);
void pci_unregister_driver(struct pci_driver *drv);
int pci_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
void pci_dev_put(struct pci_dev *dev);
int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_write_config_dword(struct pci_dev *dev, int where, u32 val);
#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar)                                          \
    ((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) == 0) \
         ? 0                                                                \
         : (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))
static inline void *pci_get_drvdata(struct pci_dev *d) { return d->dev.driver_data; }
static inline void pci_set_drvdata(struct pci_dev *d, void *p) { d->dev.driver_data = p; }
static inline const char *pci_name(const struct pci_dev *d) { return dev_name(&d->dev); }

/* ---- memory-mapped and port I/O (reach the hardware models) --------------- */

void __iomem *ioremap(phys_addr_t phys, unsigned long size);
void __iomem *ioremap_nocache(phys_addr_t phys, unsigned long size);
void iounmap(volatile void __iomem *addr);
u8 readb(const volatile void __iomem *addr);
u16 readw(const volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
u64 readq(const volatile void __iomem *addr);
void writeb(u8 v, volatile void __iomem *addr);
void writew(u16 v, volatile void __iomem *addr);
void writel(u32 v, volatile void __iomem *addr);
void writeq(u64 v, volatile void __iomem *addr);
#define ioread8(a) readb(a)
#define ioread16(a) readw(a)
#define ioread32(a) readl(a)
#define iowrite8(v, a) writeb((v), (a))
#define iowrite16(v, a) writew((v), (a))
#define iowrite32(v, a) writel((v), (a))
#define __raw_readl readl
#define __raw_writel writel
void memcpy_fromio(void *dst, const volatile void __iomem *src, size_t n);
void memcpy_toio(volatile void __iomem *dst, const void *src, size_t n);

u8 inb(unsigned long port);
u16 inw(unsigned long port);
u32 inl(unsigned long port);
void outb(u8 v, unsigned long port);
void outw(u16 v, unsigned long port);
void outl(u32 v, unsigned long port);
#define inb_p inb
#define inw_p inw
#define inl_p inl
#define outb_p outb
#define outw_p outw
#define outl_p outl

/* ---- files, /proc, seq_file, character devices ---------------------------- */

typedef unsigned short umode_t;
struct proc_dir_entry;
struct inode {
    void *i_private;
    struct proc_dir_entry *pde;
    dev_t i_rdev;
};
struct file_operations;
struct file {
    const struct file_operations *f_op;
    void *private_data;
    loff_t f_pos;
    unsigned int f_flags;
    unsigned int f_mode;
    struct inode *f_inode;
};
struct poll_table_struct;
struct vm_area_struct;
struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, void *);
    int (*release)(struct inode *, struct file *);
};
static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
loff_t no_llseek(struct file *f, loff_t off, int whence);
loff_t default_llseek(struct file *f, loff_t off, int whence);
int nonseekable_open(struct inode *inode, struct file *f);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))
static inline unsigned iminor(const struct inode *i) { return MINOR(i->i_rdev); }
static inline unsigned imajor(const struct inode *i) { return MAJOR(i->i_rdev); }
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name) { __unregister_chrdev(major, 0, 256, name); }

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *fops, void *data);
static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                 const struct file_operations *fops)
{
    return proc_create_data(name, mode, parent, fops, 0);
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);
void *PDE_DATA(const struct inode *inode);
#ifndef KSIM_RUNTIME
#define S_IFDIR 0040000
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)

#endif
struct seq_operations;
struct seq_file {
    char *buf;
    size_t size;
    size_t from;
    size_t count;
    loff_t index;
    loff_t read_pos;
    const struct seq_operations *op;
    void *KSIM_KW(private);
    int overflow;
    void *ksim_out; /* runtime's rendered text */
};
struct seq_operations {
    void *(*start)(struct seq_file *m, loff_t *pos);
    void (*stop)(struct seq_file *m, void *v);
    void *(*next)(struct seq_file *m, void *v, loff_t *pos);
    int (*show)(struct seq_file *m, void *v);
};
#define SEQ_START_TOKEN ((void *)1)
int seq_open(struct file *f, const struct seq_operations *op);
ssize_t seq_read(struct file *f, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *f, loff_t off, int whence);
int seq_release(struct inode *inode, struct file *f);
int single_open(struct file *f, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *f, int (*show)(struct seq_file *, void *), void *data, size_t size);
int single_release(struct inode *inode, struct file *f);
__printf(2, 3) int seq_printf(struct seq_file *m, const char *fmt, ...);
__printf(2, 0) int seq_vprintf(struct seq_file *m, const char *fmt, va_list ap);
int seq_puts(struct seq_file *m, const char *s);
int seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);

/* ioctl numbers */
#define _IOC_NRBITS 8
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 14
#define _IOC_DIRBITS 2
#define _IOC_NRSHIFT 0
#define _IOC_TYPESHIFT 8
#define _IOC_SIZESHIFT 16
#define _IOC_DIRSHIFT 30
#define _IOC_NONE 0U
#define _IOC_WRITE 1U
#define _IOC_READ 2U
#define _IOC(dir, type, nr, size)                                           \
    (((dir) << _IOC_DIRSHIFT) | ((type) << _IOC_TYPESHIFT) | ((nr) << _IOC_NRSHIFT) | \
     ((size) << _IOC_SIZESHIFT))
#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, t) _IOC(_IOC_READ, (type), (nr), sizeof(t))
#define _IOW(type, nr, t) _IOC(_IOC_WRITE, (type), (nr), sizeof(t))
#define _IOWR(type, nr, t) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), sizeof(t))
#define _IOC_DIR(nr) (((nr) >> _IOC_DIRSHIFT) & ((1U << _IOC_DIRBITS) - 1))
#define _IOC_TYPE(nr) (((nr) >> _IOC_TYPESHIFT) & ((1U << _IOC_TYPEBITS) - 1))
#define _IOC_NR(nr) (((nr) >> _IOC_NRSHIFT) & ((1U << _IOC_NRBITS) - 1))
#define _IOC_SIZE(nr) (((nr) >> _IOC_SIZESHIFT) & ((1U << _IOC_SIZEBITS) - 1))


/* ---- inter-module table --------------------------------------------------- */

/* 0, -ENOMEM when the entry cannot be made, -EEXIST when the name is
 * taken (the caller then must not unregister it) */
int inter_module_register(const char *name, struct module *owner, const void *ptr);
void inter_module_unregister(const char *name);
const void *inter_module_get(const char *name);
const void *inter_module_get_request(const char *name, const char *module);
void inter_module_put(const char *name);

#ifdef __cplusplus
}
#endif
#endif
