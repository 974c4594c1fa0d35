// linux_trace perf events: the events each enabled output opens on every
// CPU (their attributes and sampling), redirected into the CPU's ring,
// known by id to the decoder, opened on several threads when there are
// many, and closed when their output goes.
#include <errno.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_types.h>

#include "linux_trace_state.h"
#include "perf_closer.h"

uint32_t lt_closer_tracepoints = 20;

namespace {

int real_open(perf_event_attr *attr, pid_t pid, int cpu, int group, unsigned long flags)
{
    return (int)syscall(__NR_perf_event_open, attr, pid, cpu, group, flags);
}
int real_set_output(int fd, int target) { return ioctl(fd, PERF_EVENT_IOC_SET_OUTPUT, target); }
void *real_map(int fd, size_t len)
{
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}
int real_disable(int fd) { return ioctl(fd, PERF_EVENT_IOC_DISABLE, 0); }

const uint64_t BASE_SAMPLE = 0x2df;
// From this many perf events on, opening runs on several threads; opening
// says once that it takes a while.
const size_t k_parallel_events = 64;
const size_t k_slow_events = 2000;
const unsigned k_open_threads = 16, k_max_threads = 64;

std::atomic<bool> g_interrupt{false}, g_cut{false}, g_slow_said{false};

zarn_type *orth(zarn_ep_inst *inst, int k) { return inst->orthogonal_types ? inst->orthogonal_types[k] : nullptr; }

// Runs fn(arg) n times on up to threads threads, this one among them.
// Opening system-wide perf events waits on the kernel, and the waits of
// many threads overlap.
void run_parallel(size_t n, unsigned threads, void (*fn)(void *), void *arg)
{
    struct job {
        std::atomic<size_t> next{0};
        size_t n;
        void (*fn)(void *);
        void *arg;
    } j;
    j.n = n;
    j.fn = fn;
    j.arg = arg;
    auto work = [](void *p) -> void * {
        job *jp = static_cast<job *>(p);
        while (jp->next.fetch_add(1) < jp->n)
            jp->fn(jp->arg);
        return nullptr;
    };
    pthread_t th[k_max_threads];
    unsigned started = 0;
    if (threads > k_max_threads)
        threads = k_max_threads;
    if ((size_t)threads > n)
        threads = (unsigned)n;
    while (started + 1 < threads && pthread_create(&th[started], nullptr, work, &j) == 0)
        started++;
    work(&j);
    for (unsigned i = 0; i < started; i++)
        pthread_join(th[i], nullptr);
}

void close_fd(int fd)
{
    if (lt_perf->close(fd) != 0)
        lt_report(LT_PERROR, "Error closing tracepoint file descriptor");
}

void close_fds(lt_state *st, lt_output *o)
{
    for (int j = 0; j < st->ncpus; j++)
        if (o->slots[j].fd >= 0) {
            close_fd(o->slots[j].fd);
            o->slots[j].fd = -1;
        }
}

// Disables the events of a batch, a column of rows descriptors per CPU
// (-1 where none), on a thread per CPU: on the events' own CPU the kernel
// disables them in place, without calling on another CPU.
struct disable_job {
    const int *fds;
    size_t rows;
    int ncpus, first, step;
};

void *disable_columns(void *arg)
{
    const disable_job *j = static_cast<const disable_job *>(arg);
    for (int c = j->first; c < j->ncpus; c += j->step) {
        if (c < CPU_SETSIZE) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(c, &set);
            // Refused, it is only slower.
            (void)sched_setaffinity(0, sizeof set, &set);
        }
        for (size_t k = 0; k < j->rows; k++)
            if (j->fds[(size_t)c * j->rows + k] >= 0)
                (void)lt_perf->disable(j->fds[(size_t)c * j->rows + k]);
    }
    return nullptr;
}

void disable_all(const int *fds, size_t rows, int ncpus)
{
    int threads = ncpus < (int)k_max_threads ? ncpus : (int)k_max_threads;
    disable_job jobs[k_max_threads];
    pthread_t th[k_max_threads];
    int started = 0;
    for (int t = 0; t < threads; t++)
        jobs[t] = disable_job{fds, rows, ncpus, t, threads};
    while (started < threads && pthread_create(&th[started], nullptr, disable_columns, &jobs[started]) == 0)
        started++;
    // What no thread took, unpinned: this thread keeps its own affinity.
    for (int t = started; t < threads; t++)
        for (int c = t; c < ncpus; c += threads)
            for (size_t k = 0; k < rows; k++)
                if (fds[(size_t)c * rows + k] >= 0)
                    (void)lt_perf->disable(fds[(size_t)c * rows + k]);
    for (int t = 0; t < started; t++)
        pthread_join(th[t], nullptr);
}

// The events of a batch of closed outputs, disabled, to a closer process;
// false when it cannot be made (the events then stay disabled for the
// caller to close).
bool hand_over(lt_state *st, lt_output *batch, size_t rows)
{
    size_t n = rows * (size_t)st->ncpus;
    int *fds = static_cast<int *>(st->allocator->alloc(st->allocator, n * sizeof *fds));
    if (!fds)
        return false;
    size_t k = 0;
    for (lt_output *o = batch; o; o = o->next, k++)
        for (int j = 0; j < st->ncpus; j++)
            fds[(size_t)j * rows + k] = o->slots[j].fd;
    // Nothing goes on tracing meanwhile.
    disable_all(fds, rows, st->ncpus);
    size_t m = 0;
    for (size_t i = 0; i < n; i++)
        if (fds[i] >= 0)
            fds[m++] = fds[i];
    int release = -1;
    pid_t closer = -1;
    bool handed = m > 0 && lt_perf->hand_over(fds, m, &release, &closer) == 0;
    st->allocator->free(st->allocator, fds);
    if (!handed)
        return false;
    // The closer holds the events: these closes are not the last.
    for (lt_output *o = batch; o; o = o->next)
        close_fds(st, o);
    if (release >= 0)
        close(release);
    lt_report(LT_PLAIN,
                  "linux_trace: %zu perf events (disabled) handed to process %d, which closes them at the "
                  "kernel's pace and ends\n",
                  m, (int)closer);
    return true;
}

// Closes the descriptors of a batch of closed outputs, outside the mutex.
// The kernel ends a tracepoint's last event after a grace period, one
// tracepoint at a time whatever the number of closing threads: many of
// them go to a closer process.
void close_batch(lt_state *st, lt_output *batch)
{
    size_t rows = 0, tracepoints = 0;
    for (lt_output *o = batch; o; o = o->next) {
        rows++;
        tracepoints += o->desc->kind == PERF_KIND_TRACEPOINT;
    }
    if (tracepoints > 0 && tracepoints >= lt_closer_tracepoints && hand_over(st, batch, rows))
        return;
    for (lt_output *o = batch; o; o = o->next)
        close_fds(st, o);
}

// Under the mutex, its descriptors closed: freed at once when none of its
// ids is known, else left for the reader.
void retire(lt_state *st, lt_output *o)
{
    bool known = false;
    for (int j = 0; j < st->ncpus; j++)
        known = known || o->slots[j].active;
    if (!known) {
        lt_output_free(st, o);
        return;
    }
    o->next = st->retiring;
    st->retiring = o;
}

// Under the mutex: the output leaves the live table and the outputs to
// open.  Samples it wrote before the close may still wait in the rings: its
// ids stay known, retired, until the reader has drained past them.  With a
// batch its descriptors stay open, for the caller to close after the
// mutex; else they are closed here.
void close_output(lt_state *st, lt_output *o, lt_output **batch)
{
    if (st->live[o->index] == o)
        st->live[o->index] = nullptr;
    if (o->pending) {
        lt_output **p = &st->open_first;
        lt_output *prev = nullptr;
        while (*p && *p != o) {
            prev = *p;
            p = &(*p)->next_open;
        }
        if (*p) {
            *p = o->next_open;
            if (st->open_last == o)
                st->open_last = prev;
        }
        o->pending = false;
    }
    o->retired = true;
    if (batch) {
        o->next = *batch;
        *batch = o;
        return;
    }
    close_fds(st, o);
    retire(st, o);
}

int param_u64(zarn_type *type, const char *name, uint64_t *out)
{
    zarn_expr *e = zarn_param_value_get(type, name);
    if (!e || (e->op != ZARN_EXPR_ULIT && e->op != ZARN_EXPR_SLIT))
        return 1;
    *out = zarn_expr_lit_value(e);
    return 0;
}

enum { STEP_OPEN = 1, STEP_READ, STEP_HASH, STEP_REDIRECT };

// Opens an output's events on every CPU.  Only the id table needs the
// mutex: a failure is noted in the output and reported by report_failure.
void open_output(lt_state *st, lt_output *o)
{
    o->fail_step = 0;
    for (int j = 0; j < st->ncpus; j++) {
        lt_slot &s = o->slots[j];
        perf_event_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = o->desc->kind;
        attr.config = o->desc->config;
        attr.sample_type = BASE_SAMPLE | o->extra_bits | (o->desc->kind == PERF_KIND_TRACEPOINT ? PERF_SAMPLE_RAW : 0);
        attr.read_format = PERF_FORMAT_ID;
        attr.inherit = 1;
        if (o->freq) {
            attr.freq = 1;
            attr.sample_freq = o->freq;
        } else {
            attr.sample_period = o->period;
        }
        if (o->desc->kind == PERF_KIND_SW && (o->desc->config == PERF_COUNT_SW_CPU_CLOCK ||
                                              o->desc->config == PERF_COUNT_SW_TASK_CLOCK)) {
            // A 10 ms period: never a 10 MHz frequency.
            attr.freq = 0;
            attr.sample_period = 10000000;
            if (o->desc->config == PERF_COUNT_SW_TASK_CLOCK)
                attr.exclude_idle = 1;
        }
        s.fd = lt_perf->open(&attr, -1, j, -1, 0);
        if (s.fd < 0) {
            o->fail_errno = errno;
            o->fail_step = STEP_OPEN;
            return;
        }
        uint64_t rv[2];
        if (lt_perf->read(s.fd, rv, sizeof rv) != (ssize_t)sizeof rv) {
            o->fail_errno = errno;
            o->fail_step = STEP_READ;
            return;
        }
        s.id = rv[1];
        s.prev = 0;
        // Known before its first sample can reach the ring.
        pthread_mutex_lock(&st->mutex);
        bool hashed = true;
        lt_slot *old = static_cast<lt_slot *>(zarn_hashtbl_lookup(st->ids, &s.id));
        if (old && !old->owner->retired) {
            hashed = false;
        } else {
            if (old) {
                // A retired id the kernel handed out again.
                zarn_hashtbl_remove(st->ids, &s.id, nullptr, nullptr);
                old->active = false;
            }
            hashed = zarn_hashtbl_insert(st->ids, &s.id, &s) == 0;
        }
        s.active = hashed;
        pthread_mutex_unlock(&st->mutex);
        if (!hashed) {
            o->fail_step = STEP_HASH;
            return;
        }
        if (lt_perf->set_output(s.fd, st->rings[j].fd) != 0) {
            o->fail_errno = errno;
            o->fail_step = STEP_REDIRECT;
            return;
        }
    }
}

// The messages of a failed open, as it happened; its status.
int report_failure(const lt_output *o)
{
    int e = o->fail_errno;
    switch (o->fail_step) {
    case STEP_OPEN:
        lt_report(LT_PLAIN, "Error opening event file descriptor %llu: %s (%d)\n",
                  (unsigned long long)o->desc->config, strerror(e), e);
        return 1;
    case STEP_READ:
        errno = e;
        lt_report(LT_PERROR, "Error reading event file descriptor");
        return 1;
    case STEP_HASH:
        lt_report(LT_PLAIN, "Unable to hash newly activated event\n");
        return ZARN_ERR_NOMEM;
    default:
        errno = e;
        lt_report(LT_PERROR, "failed to redirect output");
        return 1;
    }
}

// The outputs of one opening, taken one at a time by its threads.
struct open_job {
    lt_state *st;
    pthread_mutex_t mutex;
    lt_output *next;
};

void open_one(void *arg)
{
    open_job *j = static_cast<open_job *>(arg);
    pthread_mutex_lock(&j->mutex);
    lt_output *o = j->next;
    if (o)
        j->next = o->next_open;
    pthread_mutex_unlock(&j->mutex);
    if (o && !g_interrupt.load(std::memory_order_relaxed))
        open_output(j->st, o);
}

} // namespace

void lt_failed_to_enable(zarn_event *ev)
{
    char *name = zarn_type_ref_str(ev->types[0]);
    lt_report(LT_PLAIN, "Failed to enable event %s\n", name ? name : "?");
    if (name)
        zarn_type_allocator(ev->types[0])->free(zarn_type_allocator(ev->types[0]), name);
}

void lt_output_free(lt_state *st, lt_output *o)
{
    for (int j = 0; j < st->ncpus; j++) {
        lt_slot &s = o->slots[j];
        if (!s.active)
            continue;
        if (zarn_hashtbl_lookup(st->ids, &s.id) == &s)
            zarn_hashtbl_remove(st->ids, &s.id, nullptr, nullptr);
        else
            lt_report(LT_PLAIN, "Unable to remove mapping for stream id: %llu\n", (unsigned long long)s.id);
        s.active = false;
    }
    st->allocator->free(st->allocator, o);
}

// The perf events of every output this refresh enabled: on several threads
// when there are many, each output's failure reported in output order.
// An interrupt leaves the outputs not yet opened closed.
void lt_open_pending(lt_state *st)
{
    size_t n = 0;
    for (lt_output *o = st->open_first; o; o = o->next_open)
        n++;
    if (n == 0)
        return;
    size_t events = n * (size_t)st->ncpus;
    if (events >= k_slow_events && !g_slow_said.exchange(true))
        lt_report(LT_PLAIN,
                  "linux_trace: opening %zu perf events (%zu outputs on %d CPUs): the kernel takes a while to open "
                  "and to close them\n",
                  events, n, st->ncpus);
    open_job job;
    job.st = st;
    job.next = st->open_first;
    pthread_mutex_init(&job.mutex, nullptr);
    run_parallel(n, events >= k_parallel_events ? k_open_threads : 1, open_one, &job);
    pthread_mutex_destroy(&job.mutex);
    size_t cut = 0, opened = 0;
    pthread_mutex_lock(&st->mutex);
    lt_output *o = st->open_first;
    st->open_first = st->open_last = nullptr;
    while (o) {
        lt_output *next = o->next_open;
        o->pending = false;
        if (o->fail_step < 0) {
            cut++;
            close_output(st, o, nullptr);
        } else if (o->fail_step > 0) {
            zarn_event *ev = o->event;
            bool brk = o->desc == &memtable_input_specs[MEMTABLE_BRK].desc && ev == st->brk_event;
            report_failure(o);
            close_output(st, o, nullptr);
            if (brk)
                lt_report(LT_PLAIN, "Failed to enable event %s\n", "perf_mem.heap");
            else
                lt_failed_to_enable(ev);
        } else {
            opened++;
        }
        o = next;
    }
    pthread_mutex_unlock(&st->mutex);
    if (cut > 0 && !g_cut.exchange(true))
        lt_report(LT_PLAIN, "linux_trace: opening interrupted: %zu of %zu outputs opened\n", opened, n);
}

int lt_activate(lt_state *st, uint32_t index, const perf_output_desc *desc, zarn_event *event,
                zarn_event_action_list_handle *holder, uint64_t period, uint64_t freq, uint64_t extra, uint32_t cc)
{
    if (lt_output *old = st->live[index]) {
        if (old->event == event && old->holder == holder && old->stamp != cc) {
            old->stamp = cc;
            return 0;
        }
        if (old->stamp == cc) {
            // Both events would share one perf output.  The output's list
            // is built for the later one, so the later one is traced.
            lt_report(LT_PLAIN, "linux_trace: output %s is enabled for more than one event; only the last is traced\n",
                      desc->event ? desc->event->name
                                  : (desc->kind == PERF_KIND_SW && desc->config < 9 ? PERF_SW_VT[desc->config] : ""));
        }
        close_output(st, old, nullptr);
    }
    // One block: the record, a slot per CPU, room for a plan entry per field.
    uint32_t nfields = desc->kind == PERF_KIND_TRACEPOINT && desc->event ? desc->event->nfields : 0;
    size_t size = sizeof(lt_output) + (size_t)st->ncpus * sizeof(lt_slot) + (size_t)nfields * sizeof(lt_copy);
    lt_output *o = static_cast<lt_output *>(st->allocator->alloc(st->allocator, size));
    if (!o)
        return ZARN_ERR_NOMEM;
    memset(static_cast<void *>(o), 0, size);
    o->slots = reinterpret_cast<lt_slot *>(o + 1);
    o->plan = reinterpret_cast<lt_copy *>(o->slots + st->ncpus);
    for (int j = 0; j < st->ncpus; j++) {
        o->slots[j].fd = -1;
        o->slots[j].owner = o;
    }
    o->index = index;
    o->desc = desc;
    o->event = event;
    o->holder = holder;
    o->stamp = cc;
    o->period = period;
    o->freq = freq;
    o->extra_bits = extra;
    st->live[index] = o;
    int rc = desc->kind == PERF_KIND_TRACEPOINT ? lt_tracepoint_plan(o, event->types[0]) : 0;
    for (uint32_t i = 1; i < event->n && i < ZARN_EP_MAX_TYPES; i++) {
        zarn_type *t = event->types[i];
        static const lt_source by_orth[] = {SRC_CONTEXT, SRC_TIMESTAMP, SRC_IP,     SRC_ADDRESS, SRC_ID,   SRC_STREAM_ID,
                                            SRC_CORE,    SRC_PERIOD,    SRC_STACK, SRC_DELTA,   SRC_DELTA};
        o->sources[i] = SRC_NONE;
        for (int k = 0; k < 11; k++)
            if (zarn_type_based_on(t, orth(st->inst, k))) {
                o->sources[i] = by_orth[k];
                break;
            }
    }
    if (rc != 0) {
        close_output(st, o, nullptr);
        return rc;
    }
    if (st->open_last)
        st->open_last->next_open = o;
    else
        st->open_first = o;
    st->open_last = o;
    o->pending = true;
    o->fail_step = -1;
    return 0;
}

int lt_choose_sampling(lt_state *st, const perf_output_desc *desc, zarn_event *event, lt_sampling *s)
{
    s->period = 0;
    s->freq = 0;
    s->extra = 0;
    bool chosen = false;
    for (uint32_t i = 1; i < event->n; i++) {
        zarn_type *t = event->types[i];
        if (!chosen && zarn_type_based_on(t, orth(st->inst, 9))) {
            if (param_u64(t, "limit", &s->period) != 0 || s->period == 0)
                return 1;
            chosen = true;
        } else if (!chosen && zarn_type_based_on(t, orth(st->inst, 10))) {
            if (param_u64(t, "rate", &s->freq) != 0 || s->freq == 0)
                return 1;
            chosen = true;
        }
        if (zarn_type_based_on(t, orth(st->inst, 8)))
            s->extra |= PERF_SAMPLE_CALLCHAIN;
        if (zarn_type_based_on(t, orth(st->inst, 6)))
            s->extra |= PERF_SAMPLE_CPU;
    }
    if (!chosen) {
        if (desc->kind == PERF_KIND_HW || desc->kind == PERF_KIND_CACHE)
            s->freq = 100;
        else
            s->period = 1;
    }
    return 0;
}

// Its own list, its own perf output.
int lt_attach_brk(lt_state *st, uint32_t cc)
{
    const memtable_input_spec &m = memtable_input_specs[MEMTABLE_BRK];
    if (!m.type || !st->brk_event)
        return 0;
    if (!st->brk_holder) {
        zarn_event_action_list *list;
        int rc = zarn_event_action_list_create(st->inst, st->brk_event, &list);
        if (rc == 0)
            rc = zarn_add_event_action(st->inst, list, lt_brk_returned, st);
        if (rc == 0)
            rc = zarn_event_action_list_publish(&st->brk_holder, list);
        if (rc != 0) {
            zarn_event_action_list_discard(list);
            return rc;
        }
    }
    return lt_activate(st, st->nlive - 1, &m.desc, st->brk_event, &st->brk_holder, 1, 0, 0, cc);
}

void lt_prune(lt_state *st, uint32_t cc)
{
    lt_output *batch = nullptr;
    pthread_mutex_lock(&st->mutex);
    for (uint32_t i = 0; i < st->nlive; i++)
        if (st->live[i] && st->live[i]->stamp != cc)
            close_output(st, st->live[i], &batch);
    for (auto &r : st->records)
        if (r.stamp != cc)
            r.live = false;
    pthread_mutex_unlock(&st->mutex);
    // The reader drains on meanwhile.
    close_batch(st, batch);
    pthread_mutex_lock(&st->mutex);
    while (lt_output *o = batch) {
        batch = o->next;
        retire(st, o);
    }
    pthread_mutex_unlock(&st->mutex);
    lt_wake_reader(st);
}

extern "C" void linux_trace_interrupt(int on)
{
    g_interrupt.store(on != 0);
    if (!on)
        g_cut.store(false);
}

extern "C" int linux_trace_interrupted(void) { return g_cut.load() ? 1 : 0; }

const perf_backend lt_real_perf = {real_open, real_set_output, real_map, munmap, read, close, real_disable,
                                   perf_closer_start};
const perf_backend *lt_perf = &lt_real_perf;
