/* Test and hardware-model side of the kernel stand-in. Hardware models,
 * the host program and tests use these calls; module code never does. */
#ifndef KSIM_SIM_H
#define KSIM_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct task_struct;
struct file;

/* ---- whole simulation ------------------------------------------------- */

/* Back to a fresh machine: no models, devices, registrations, captured
 * lines, injections; the clock back at its start. Modules must be unloaded. */
void sim_reset(void);

/* Misuse found by the checkers (sleeping in atomic context, lock order,
 * double close, registrations left at unload, ...). By default a violation
 * prints and aborts; with capture on it is only recorded. */
void sim_violation_capture(int on);
size_t sim_violation_count(void);
const char *sim_violation_text(size_t i);
void sim_violation_clear(void);

/* Run fn(arg) in a forked child (fresh module data); returns its exit
 * status, or 128 + signal when it was killed. */
int sim_fork_run(int (*fn)(void *), void *arg);

/* ---- modules ------------------------------------------------------------ */

/* Loads a module object (dlopen, RTLD_NOW | RTLD_GLOBAL), applies
 * "name=value" parameters separated by blanks, runs its init. Returns
 * init's result; a module whose init fails is unloaded again. -ENOENT
 * for a missing object or an unresolved symbol (the loader's message is
 * printed at error level), -EEXIST when already loaded, -EBUSY when its
 * object is still mapped from an earlier load (it would keep its old
 * data), -EINVAL for a bad parameter. A module symbol visible to other
 * modules without an export is a violation. */
int sim_module_load(const char *path, const char *params);
/* Runs cleanup, checks for what the module left registered, closes it.
 * -EBUSY ("Module is in use by: ...") while a loaded module links
 * against its exports, and ("Module is in use") while a service call is
 * inside it or a file of its device is open; -ENOENT when it is not
 * loaded. An object that
 * stays mapped after its unload is a violation: its next load would keep
 * the old module data. */
int sim_module_unload(const char *name);
/* 1 while the object is mapped. */
int sim_module_mapped(const char *path);
/* Address of a symbol a loaded module exports, or NULL. Tests and hosts
 * call modules through it: a dlsym of the program would bind the object
 * and keep it mapped after its unload. */
const void *sim_module_symbol(const char *sym);
/* The loaded modules that link against name's exports, comma-separated
 * (empty when none), or NULL when name is not loaded. */
const char *sim_module_users(const char *name, char *buf, size_t len);
size_t sim_module_count(void);
const char *sim_module_name(size_t i);
/* "license", "description", "author", "parmdesc:<param>", ... */
const char *sim_module_info(const char *name, const char *key);
size_t sim_module_export_count(const char *name);
const char *sim_module_export_name(const char *name, size_t i);
/* Name of the module's i-th parameter, NULL past the end. */
const char *sim_module_param_name(const char *name, size_t i);
/* Parameter as text ("3"), or NULL. */
const char *sim_module_param(const char *name, const char *param, char *buf, size_t len);

/* ---- printk and violations ------------------------------------------------ */

/* Every printk call is one captured entry: its level (0-7, or -1 when the
 * text has no level marker) and its text without the marker. */
size_t sim_printk_count(void);
const char *sim_printk_text(size_t i);
int sim_printk_level(size_t i);
/* First entry at or after from whose text contains needle, or -1. */
long sim_printk_find(size_t from, const char *needle);
void sim_printk_clear(void);
/* Every captured log at once: printk, the platform debug areas, the
 * persistent failure log and the access log. */
void sim_logs_clear(void);
void sim_printk_echo(int on); /* also write each line to stderr */

/* ---- failure injection ------------------------------------------------------ */

/* After `skip` more calls succeed, the next `count` calls (-1: all) of the
 * site fail. Sites: "kmalloc" (also kzalloc, kcalloc, kstrdup), "vmalloc",
 * "ioremap", "pci_enable_device", "pci_register_driver",
 * "request_mem_region", "request_region", "request_irq",
 * "register_chrdev", "proc_create", "proc_mkdir", "copy_from_user",
 * "copy_to_user", "get_user", "put_user", "down_interruptible",
 * "mutex_lock_interruptible", "compat_alloc_user_space", "srv_register",
 * "plend_dbg_init", "plend_hist_init", "plend_hist_init_for_uuid",
 * "inter_module_register", "i2c_read", "i2c_write", "i2c_receive",
 * "create_workqueue". Returns 0, or -EINVAL for a site not in the list
 * (nothing is armed then). */
int sim_fail(const char *site, int skip, int count);
/* Known sites, for listing: the i-th name, NULL past the end. */
const char *sim_fail_site(size_t i);
/* The error the site returns while failing (where the call returns one). */
int sim_fail_rc(const char *site, int rc); /* -EINVAL for an unknown site */
/* Number of times the site failed because of an injection. */
int sim_fail_hits(const char *site);
void sim_fail_clear(void);
/* ioremap of a range containing phys fails (until cleared). */
void sim_fail_ioremap_at(uint64_t phys);
/* plend_dbg_init for this area name returns NULL. */
void sim_fail_plend_area(const char *name);

/* ---- memory ------------------------------------------------------------------ */

size_t sim_kmem_live(void);       /* kmalloc/vmalloc blocks not freed */
size_t sim_kmem_live_bytes(void);
size_t sim_kmem_total_allocs(void);

/* ---- context and tasks ---------------------------------------------------------- */

/* Depth of atomic context of the calling thread: spin locks held,
 * interrupts or bottom halves off, interrupt context. */
int sim_atomic_depth(void);
/* Enter or leave "timer context" on the calling thread (as a softirq). */
void sim_enter_softirq(void);
void sim_leave_softirq(void);
void sim_enter_hardirq(void);
void sim_leave_hardirq(void);

/* The calling thread's task; each thread gets its own (pid from 1000). */
struct task_struct *sim_task_self(void);
void sim_task_set(int pid, const char *comm);
int sim_task_pid(void);
const char *sim_task_comm(void);
int sim_task_compat(void);
void sim_task_set_compat(int on);     /* a 32-bit process */
/* Capabilities of the calling thread's task, bit n for capability n
 * (CAP_SYS_ADMIN 21, ...); all by default. capable(n) tests bit n. */
void sim_task_set_caps(uint64_t caps);
uint64_t sim_task_caps(void);
void sim_task_set_capable(int on);    /* all capabilities, or none */
/* Mark a task's signal pending (NULL: the calling thread); a blocked
 * interruptible wait of that task returns -EINTR. */
void sim_task_signal(struct task_struct *t, int pending);

/* Declared lock order, outer first, by lock name (the name given to
 * DEFINE_..., sema_init, spin_lock_init; "&" and any index dropped).
 * Taking an earlier lock while holding a later one is a violation.
 * An isolated lock may never be held together with a ranked one. */
void sim_lock_order(const char *const *names, int n);
void sim_lock_isolated(const char *name);
int sim_locks_held(void); /* ranked locks the calling thread holds */

/* ---- virtual time and deferred work ----------------------------------------------- */

uint64_t sim_time_us(void);
void sim_time_advance_us(uint64_t us); /* moves jiffies; runs nothing */
void sim_time_advance_jiffies(unsigned long j);
uint64_t sim_thread_delay_us(void);     /* delays of the calling thread */
/* Safe points: run what is due on the calling thread. Timers and tasklets
 * run in softirq context, work items in process context. Each returns the
 * number of callbacks run. */
int sim_run_timers(void);
int sim_run_tasklets(void);
int sim_run_work(void);
int sim_run_all(void);  /* until nothing is due */
/* Advance in steps of one jiffy, running due timers and work after each. */
int sim_tick_jiffies(unsigned long j);
int sim_pending_timers(void);
int sim_pending_work(void);

/* Busy waits: udelay, ndelay, mdelay and cpu_relax (one microsecond each)
 * add to the calling thread's busy time, which a sleep, a deferred callback
 * or a bounded call starts again. Past the limit (default 10 s, 0: none) a
 * busy wait inside sim_run_bounded ends the bounded call, like a card
 * reset by its hardware watchdog; anywhere else it stops the process with
 * a message, where it would hang. */
void sim_busy_wait_limit(uint64_t us);
uint64_t sim_busy_wait_limit_get(void);
/* Runs fn(arg). 0 when it returned; otherwise the microseconds of the
 * busy wait that was ended. The thread's atomic context is back as it was
 * at the call; locks taken inside stay taken. */
uint64_t sim_run_bounded(void (*fn)(void *), void *arg);

/* ---- interrupts -------------------------------------------------------------------- */

/* Calls every handler on the line in hard-interrupt context; returns the
 * number that returned IRQ_HANDLED, or -1 for a line with no handler or
 * disabled. */
int sim_raise_irq(unsigned int irq);
int sim_irq_handlers(unsigned int irq);

/* ---- hardware models: MMIO, ports, PCI ---------------------------------------------- */

/* One record per device access, in order. kind: 'R'/'W' memory, 'I'/'O'
 * port. addr is the physical address or port. */
struct sim_access {
    uint64_t addr;
    uint64_t value;
    char kind;
    uint8_t width; /* bytes */
};
size_t sim_log_count(void);
int sim_log_get(size_t i, struct sim_access *out);
void sim_log_clear(void);
void sim_log_enable(int on);        /* on by default */
void sim_log_limit(size_t max);     /* entries kept, default 1M */

struct sim_mmio_ops {
    /* off is from the region start; width 1, 2, 4 or 8 */
    uint64_t (*read)(void *ctx, uint64_t off, int width);
    void (*write)(void *ctx, uint64_t off, int width, uint64_t value);
};
/* A model claims [phys, phys+len). Returns 0, or -EEXIST on overlap.
 * Reads of mapped but unclaimed addresses give all ones. */
int sim_mmio_add(uint64_t phys, uint64_t len, const struct sim_mmio_ops *ops, void *ctx, const char *name);
void sim_mmio_remove(uint64_t phys);
/* Number of live ioremap mappings covering phys (0 when unmapped). */
int sim_mmio_mapped(uint64_t phys);

struct sim_port_ops {
    uint32_t (*read)(void *ctx, uint16_t port, int width);
    void (*write)(void *ctx, uint16_t port, int width, uint32_t value);
};
int sim_port_add(uint16_t base, uint16_t len, const struct sim_port_ops *ops, void *ctx, const char *name);
void sim_port_remove(uint16_t base);

struct sim_pci_desc {
    uint16_t vendor, device;
    uint16_t subvendor, subdevice;
    uint8_t bus, devfn, revision;
    uint32_t irq;
    struct {
        uint64_t start, len; /* len 0: no BAR */
        int io;              /* port range rather than memory */
    } bar[6];
};
/* Adds a device (before the driver registers); returns its index. The
 * model registers its BAR contents with sim_mmio_add separately. */
int sim_pci_add(const struct sim_pci_desc *d);
int sim_pci_bound(int index);   /* 1 when a driver's probe accepted it */
int sim_pci_enabled(int index);

/* ---- CPUs and MSRs ---------------------------------------------------------------------- */

/* possible CPUs 0..n-1; present/online are bit masks. Default: 4 of each. */
void sim_cpus(int possible, uint64_t present, uint64_t online);
void sim_msr_set(int cpu, uint32_t msr, uint64_t value);
void sim_msr_fault(int cpu, uint32_t msr); /* reading it faults */
void sim_set_cpu_khz(unsigned int khz);

/* ---- user arena -------------------------------------------------------------------------- */

/* Blocks below 4 GB (so 32-bit pointers are real); a copy works only
 * within one block. The memory is directly usable by the test. */
void *sim_user_alloc(size_t n);
void sim_user_free(void *p);
/* Modes for vurm_compat_alloc_user_space: 0 normal, 1 a block not below
 * the stack pointer, 2 a block outside the arena. */
void sim_compat_alloc_mode(int mode);

/* ---- /proc and character devices ------------------------------------------------------------ */

/* path relative to /proc, e.g. "obru/hw/eobc_supsw/mac_tbl". Opens the file,
 * reads it in chunks of `chunk` bytes (0: 4096) through a user buffer,
 * releases it. Returns the length (text NUL-terminated, truncated to cap)
 * or a negative errno. */
long sim_proc_read(const char *path, char *out, size_t cap, size_t chunk);
/* Opens the file, writes len bytes from a user buffer in one call, closes
 * it; the write's result. Reading needs one of the mode's read bits,
 * writing one of its write bits (-EACCES otherwise) unless the task has
 * CAP_DAC_OVERRIDE and the file a write operation; a file made with no
 * permission bits has 0444, as in the kernel. */
long sim_proc_write(const char *path, const void *data, size_t len);
/* The entry's mode (S_IFDIR or S_IFREG and permissions), or -ENOENT. */
int sim_proc_mode(const char *path);
/* "0444 name" lines of a directory's entries ("0555 name/" for one),
 * NUL-terminated and truncated to cap; the full length, or -ENOENT /
 * -ENOTDIR. */
long sim_proc_list(const char *dir, char *out, size_t cap);
int sim_proc_exists(const char *path);
size_t sim_proc_count(void); /* entries in the tree */

int sim_chrdev_open(unsigned int major, unsigned int minor, struct file **out);
/* Calls unlocked_ioctl, or compat_ioctl when compat (-ENOTTY if absent). */
long sim_chrdev_ioctl(struct file *f, unsigned int cmd, unsigned long arg, int compat);
int sim_chrdev_close(struct file *f);
/* open, ioctl, close in one. */
long sim_ioctl(unsigned int major, unsigned int minor, unsigned int cmd, unsigned long arg, int compat);
int sim_chrdev_registered(const char *name); /* its major, or -1 */

/* ---- platform facilities ---------------------------------------------------------------------- */

/* Service registry */
int sim_srv_invoke(uint32_t id, uint32_t case_id, int flag, void *data);
int sim_srv_invoke_user(uint32_t id, uint32_t case_id, void *user_ptr);
int sim_srv_invoke_case(uint32_t id, uint32_t case_id, void *data);
int sim_srv_registered(uint32_t id, uint32_t case_id); /* handlers serving it */
size_t sim_srv_count(void);
/* One line per registration: "<id> <case|-> <prio|-> <cmd> <func_name>". */
size_t sim_srv_dump(char *buf, size_t cap);

/* A stand-in for a service of the platform outside the modules: invoking
 * id copies len bytes into the caller's record (copy_to_user for a user
 * call) and returns rc; -EEXIST when the id is served already. */
int sim_srv_fake(uint32_t id, int rc, const void *bytes, size_t len);
int sim_srv_fake_calls(uint32_t id);
void sim_srv_fake_remove(uint32_t id);
/* The calls of faked services in order: entry i's id and data argument
 * (a service passed a value rather than a record shows the value);
 * returns the number of calls logged. */
size_t sim_srv_fake_log(size_t i, uint32_t *id, uintptr_t *data);
void sim_srv_fake_log_clear(void);

/* Debug facility: lines per (area, element), in order */
size_t sim_plend_count(const char *area, int elem);
const char *sim_plend_line(const char *area, int elem, size_t i);
/* Every logged line of every area in order. */
size_t sim_plend_all_count(void);
const char *sim_plend_all(size_t i, const char **area, int *elem);
long sim_plend_find(const char *area, int elem, const char *needle);
/* Console filter of an element; for an area not open yet it applies when
 * the area opens. Area "*" is every area, open now or later. */
void sim_plend_set_nofilter(const char *area, int elem, int on); /* console on */
int sim_plend_open_areas(void);
/* Areas the facility keeps, open and closed: a closed area stays for its
 * stale handles and is reopened in place by the next open of its name. */
size_t sim_plend_areas_kept(void);
/* Elements of the open area of that name, or -1 when none is open. */
int sim_plend_area_elems(const char *area);
size_t sim_plend_event_count(const char *area);
int sim_plend_event(const char *area, size_t i, uint32_t *id, const void **payload, uint32_t *len);
/* Every area's events in the order they came. */
size_t sim_plend_event_total(void);
int sim_plend_event_at(size_t i, const char **area, uint32_t *id, const void **payload, uint32_t *len);
void sim_plend_clear(void);
/* Persistent failure log */
size_t sim_rekl_count(void);
const char *sim_rekl_text(size_t i, int *log_id, int *level);
void sim_rekl_clear(void);

/* Watchdog hooks as registered (NULL when none) */
const void *sim_wdt_funcs(void);
/* GSI registrations in order */
size_t sim_gsi_count(void);
int sim_gsi_get(size_t i, uint32_t *gsi, int *trigger, int *polarity);
void sim_gsi_result(uint32_t gsi, int rc); /* result for that GSI */
/* Inter-module table */
size_t sim_inter_module_count(void);
const char *sim_inter_module_name(size_t i);
const void *sim_inter_module_lookup(const char *name);

/* I2C devices: a byte array addressed by 16-bit offset */
int sim_i2c_add_mem(int bus, uint8_t addr, size_t size);
uint8_t *sim_i2c_mem(int bus, uint8_t addr);
size_t sim_i2c_size(int bus, uint8_t addr); /* 0 when there is no device */
void sim_i2c_remove(int bus, uint8_t addr);

#ifdef __cplusplus
}
#endif
#endif
