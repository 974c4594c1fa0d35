// linux_trace instances: one perf ring per CPU, the perf events of enabled
// outputs, the reader thread "perfbuf_read" and record decoding.
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_types.h>

#include "linux_trace_state.h"

std::atomic<uint64_t> lt_last_timestamp{0};
int lt_live_instances;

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

const uint64_t BASE_SAMPLE = 0x2df;
const size_t VALUE_AREA = 512;
const size_t STRING_AREA = 1024;
// Rings beyond this would overflow the size arithmetic.
const size_t MAX_RING = (size_t)1 << 30;
// What the start-up scan may set aside per ring.
const size_t MAX_BACKLOG = (size_t)64 << 20;
// From this many perf events on, opening runs on several threads and
// closing after the mutex; opening says once that it takes a while.
const size_t k_parallel_events = 64;
const size_t k_slow_events = 2000;
const unsigned k_open_threads = 16, k_max_threads = 64;

std::atomic<bool> g_interrupt{false}, g_cut{false}, g_slow_said{false};

lt_state *state_of(zarn_ep_inst *inst) { return static_cast<lt_state *>(inst->private_); }

zarn_type *orth(zarn_ep_inst *inst, int k) { return inst->orthogonal_types ? inst->orthogonal_types[k] : nullptr; }

uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void wake_reader(lt_state *st)
{
    char c = 1;
    if (write(st->wake[1], &c, 1) != 1)
        perror("Error waking reader thread, not updating file descriptor list");
    else
        sched_yield();
}

// Runs fn(arg, i) for i below n on up to threads threads, this one among
// them.  Opening system-wide perf events waits on the kernel, and the
// waits of many threads overlap.
void run_parallel(size_t n, unsigned threads, void (*fn)(void *, size_t), void *arg)
{
    struct job {
        std::atomic<size_t> next{0};
        size_t n;
        void (*fn)(void *, size_t);
        void *arg;
    } j;
    j.n = n;
    j.fn = fn;
    j.arg = arg;
    auto work = [](void *p) -> void * {
        job *jp = static_cast<job *>(p);
        for (size_t i; (i = jp->next.fetch_add(1)) < jp->n;)
            jp->fn(jp->arg, i);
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

// Descriptors closed once the mutex is released, so the reader drains on
// meanwhile: the kernel ends a tracepoint's last event after a grace period,
// one tracepoint at a time whatever the number of closing threads.
struct fd_batch {
    int *fds = nullptr;
    size_t n = 0;
};

void close_fd(int fd)
{
    if (lt_perf->close(fd) != 0)
        perror("Error closing tracepoint file descriptor");
}

void close_batch(fd_batch *b)
{
    for (size_t i = 0; i < b->n; i++)
        close_fd(b->fds[i]);
    free(b->fds);
    *b = fd_batch();
}

// Under the mutex; with a batch the descriptors are only noted in it.
void close_output(lt_state *st, lt_output *o, fd_batch *later = nullptr)
{
    for (lt_slot &s : o->slots) {
        if (s.fd >= 0) {
            if (later)
                later->fds[later->n++] = s.fd;
            else
                close_fd(s.fd);
        }
        if (s.active) {
            // Samples it wrote before the close may still wait in the ring:
            // the id stays known, without an output, until the reader has
            // drained past them.
            auto it = st->ids.find(s.id);
            if (it == st->ids.end() || it->second != &s) {
                printf("Unable to remove mapping for stream id: %llu\n", (unsigned long long)s.id);
            } else {
                it->second = nullptr;
                try {
                    st->retiring.push_back(s.id);
                } catch (const std::bad_alloc &) {
                    st->ids.erase(it);
                }
            }
        }
        s.fd = -1;
        s.active = false;
    }
    if (o->pending)
        for (size_t i = 0; i < st->to_open.size(); i++)
            if (st->to_open[i] == o) {
                st->to_open.erase(st->to_open.begin() + (long)i);
                break;
            }
    for (size_t i = 0; i < st->outputs.size(); i++)
        if (st->outputs[i] == o) {
            st->outputs.erase(st->outputs.begin() + (long)i);
            break;
        }
    delete o;
}

// Closes every output whose stamp is not the current one.
void prune(lt_state *st, uint32_t cc)
{
    pthread_mutex_lock(&st->mutex);
    size_t stale = 0;
    for (lt_output *o : st->outputs)
        stale += o->stamp != cc;
    fd_batch b;
    if (stale * (size_t)st->ncpus >= k_parallel_events) {
        b.fds = static_cast<int *>(malloc(stale * (size_t)st->ncpus * sizeof(int)));
    }
    for (size_t i = st->outputs.size(); i-- > 0;)
        if (st->outputs[i]->stamp != cc)
            close_output(st, st->outputs[i], b.fds ? &b : nullptr);
    for (auto &r : st->records)
        if (r.stamp != cc)
            r.live = false;
    pthread_mutex_unlock(&st->mutex);
    close_batch(&b);
    wake_reader(st);
}

// The decode plan of a tracepoint value: each format field at its stated
// offset into its member, so pointer widths and fixed char arrays never
// shift the members after them.
int tracepoint_plan(lt_output *o, zarn_type *type)
{
    const linux_event *ev = o->desc->event;
    zarn_type *t = zarn_type_look_through(type);
    if (!t || t->kind != ZARN_KIND_STRUCT)
        return ZARN_ERR_LOGIC;
    if (t->size > VALUE_AREA) {
        fprintf(stderr, "%s: value of %u bytes is larger than the decoding area\n", ev->name, t->size);
        return ZARN_ERR_LOGIC;
    }
    o->value_size = t->size;
    for (uint32_t i = 0; i < ev->nfields; i++) {
        const linux_event_field *f = &ev->fields[i];
        zarn_attr *a = zarn_type_attr_by_name(t, f->name);
        if (!a)
            continue;
        zarn_type *mt = a->ident->children ? a->ident->children->type : nullptr;
        bool str = f->kind == ZARN_KIND_STRING;
        uint32_t need = str ? (uint32_t)sizeof(char *) : f->size;
        if (!mt || a->offset + need > t->size || (!str && mt->size != f->size))
            continue;
        o->plan.push_back({f->offset, a->offset, f->size, str});
    }
    return 0;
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
        lt_slot &s = o->slots[(size_t)j];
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
        s.owner = o;
        // Known before its first sample can reach the ring.
        pthread_mutex_lock(&st->mutex);
        bool hashed = true;
        try {
            auto ins = st->ids.emplace(s.id, &s);
            if (!ins.second) {
                if (ins.first->second)
                    hashed = false;
                else
                    ins.first->second = &s; // a retired id the kernel handed out again
            }
        } catch (const std::bad_alloc &) {
            hashed = false;
        }
        s.active = hashed;
        pthread_mutex_unlock(&st->mutex);
        if (!hashed) {
            o->fail_step = STEP_HASH;
            return;
        }
        if (lt_perf->set_output(s.fd, st->rings[(size_t)j].fd) != 0) {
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
        printf("Error opening event file descriptor %llu: %s (%d)\n", (unsigned long long)o->desc->config,
               strerror(e), e);
        return 1;
    case STEP_READ:
        errno = e;
        perror("Error reading event file descriptor");
        return 1;
    case STEP_HASH:
        fprintf(stderr, "Unable to hash newly activated event\n");
        return ZARN_ERR_NOMEM;
    default:
        errno = e;
        perror("failed to redirect output");
        return 1;
    }
}

void failed_to_enable(zarn_event *ev)
{
    char *name = zarn_type_ref_str(ev->types[0]);
    printf("Failed to enable event %s\n", name ? name : "?");
    if (name)
        zarn_type_allocator(ev->types[0])->free(zarn_type_allocator(ev->types[0]), name);
}

void open_one(void *arg, size_t i)
{
    lt_state *st = static_cast<lt_state *>(arg);
    if (g_interrupt.load(std::memory_order_relaxed))
        return;
    open_output(st, st->to_open[i]);
}

// The perf events of every output this refresh enabled: on several threads
// when there are many, each output's failure reported in output order.
// An interrupt leaves the outputs not yet opened closed.
void open_pending(lt_state *st)
{
    size_t n = st->to_open.size();
    if (n == 0)
        return;
    size_t events = n * (size_t)st->ncpus;
    if (events >= k_slow_events && !g_slow_said.exchange(true))
        fprintf(stderr,
                "linux_trace: opening %zu perf events (%zu outputs on %d CPUs): the kernel takes a while to open "
                "and to close them\n",
                events, n, st->ncpus);
    if (events >= k_parallel_events)
        run_parallel(n, k_open_threads, open_one, st);
    else
        for (size_t i = 0; i < n; i++)
            open_one(st, i);
    size_t cut = 0, opened = 0;
    pthread_mutex_lock(&st->mutex);
    std::vector<lt_output *> done;
    done.swap(st->to_open);
    for (lt_output *o : done) {
        o->pending = false;
        if (o->fail_step < 0) {
            cut++;
            close_output(st, o);
        } else if (o->fail_step > 0) {
            zarn_event *ev = o->event;
            bool brk = o->desc == &memtable_input_specs[MEMTABLE_BRK].desc && ev == st->brk_event;
            report_failure(o);
            close_output(st, o);
            if (brk)
                printf("Failed to enable event %s\n", "perf_mem.heap");
            else
                failed_to_enable(ev);
        } else {
            opened++;
        }
    }
    pthread_mutex_unlock(&st->mutex);
    if (cut > 0 && !g_cut.exchange(true))
        fprintf(stderr, "linux_trace: opening interrupted: %zu of %zu outputs opened\n", opened, n);
}

// Keeps the perf events of one output, or makes the output and leaves its
// events to open_pending; under the mutex.
int activate(lt_state *st, const perf_output_desc *desc, zarn_event *event, zarn_event_action_list_handle *holder,
             uint64_t period, uint64_t freq, uint64_t extra, uint32_t cc)
{
    for (lt_output *o : st->outputs) {
        if (o->desc != desc)
            continue;
        if (o->event == event && o->holder == holder && o->stamp != cc) {
            o->stamp = cc;
            return 0;
        }
        if (o->stamp == cc) {
            // Both events would share one perf output.  The output's list
            // is built for the later one, so the later one is traced.
            fprintf(stderr, "linux_trace: output %s is enabled for more than one event; only the last is traced\n",
                    desc->event ? desc->event->name : (desc->kind == PERF_KIND_SW && desc->config < 9
                                                           ? PERF_SW_VT[desc->config]
                                                           : ""));
        }
        close_output(st, o);
        break;
    }
    lt_output *o = new (std::nothrow) lt_output();
    if (!o)
        return ZARN_ERR_NOMEM;
    o->desc = desc;
    o->event = event;
    o->holder = holder;
    o->stamp = cc;
    o->period = period;
    o->freq = freq;
    o->extra_bits = extra;
    int rc = 0;
    try {
        o->slots.assign((size_t)st->ncpus, lt_slot{false, 0, -1, 0, o});
        st->outputs.push_back(o);
        if (desc->kind == PERF_KIND_TRACEPOINT)
            rc = tracepoint_plan(o, event->types[0]);
    } catch (const std::bad_alloc &) {
        delete o;
        return ZARN_ERR_NOMEM;
    }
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
    if (rc == 0) {
        try {
            st->to_open.push_back(o);
            o->pending = true;
            o->fail_step = -1;
        } catch (const std::bad_alloc &) {
            rc = ZARN_ERR_NOMEM;
        }
    }
    if (rc != 0)
        close_output(st, o);
    return rc;
}

struct sampling {
    uint64_t period, freq, extra;
};

int choose_sampling(lt_state *st, const perf_output_desc *desc, zarn_event *event, sampling *s)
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

// The sys_exit_brk input of the heap table: its own list, its own perf
// output.
int attach_brk(lt_state *st, uint32_t cc)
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
    return activate(st, &m.desc, st->brk_event, &st->brk_holder, 1, 0, 0, cc);
}

// ---- Decoding ----

struct decoded {
    alignas(8) uint8_t value[VALUE_AREA];
    char strings[STRING_AREA];
    uint64_t deltas[ZARN_EP_MAX_TYPES];
    zarn_dynarray stack;
    uint8_t context[8];
    void *data[ZARN_EP_MAX_TYPES];
};

struct reader_ctx {
    lt_state *st;
    decoded d;
};

void decode_tracepoint(const lt_output *o, const uint8_t *raw, size_t raw_len, decoded *d)
{
    memset(d->value, 0, o->value_size);
    size_t sused = 0;
    for (const lt_copy &c : o->plan) {
        if ((size_t)c.src + c.size > raw_len)
            continue;
        if (c.string) {
            const char *text = "";
            if (sused + c.size + 1 <= STRING_AREA) {
                char *s = d->strings + sused;
                size_t n = strnlen(reinterpret_cast<const char *>(raw + c.src), c.size);
                memcpy(s, raw + c.src, n);
                s[n] = 0;
                sused += n + 1;
                text = s;
            }
            memcpy(d->value + c.dst, &text, sizeof text);
        } else {
            memcpy(d->value + c.dst, raw + c.src, c.size);
        }
    }
}

// A sample into d; false when it names no output.  Under the mutex.
bool decode_sample(lt_state *st, const uint8_t *r, size_t size, decoded *d, zarn_event **event,
                   zarn_event_action_list_handle **holder)
{
    if (size < 80)
        return false;
    // Stopped while this record waited for the mutex.
    if (!st->started.load(std::memory_order_relaxed))
        return false;
    uint64_t stream = load64(r + 48);
    auto it = st->ids.find(stream);
    if (it == st->ids.end()) {
        fprintf(stderr, "skipping unregistered sample event %llu\n", (unsigned long long)stream);
        return false;
    }
    lt_slot *slot = it->second;
    if (!slot)
        return false; // a closed output's last samples
    lt_output *o = slot->owner;
    size_t off = 80;
    uint64_t nchain = 0;
    if (o->extra_bits & PERF_SAMPLE_CALLCHAIN) {
        if (off + 8 > size)
            return false;
        nchain = load64(r + off);
        if (nchain > (size - off - 8) / 8)
            return false;
        off += 8 + nchain * 8;
    }
    const uint8_t *raw = nullptr;
    size_t raw_len = 0;
    if (o->desc->kind == PERF_KIND_TRACEPOINT) {
        if (off + 4 > size)
            return false;
        raw_len = load32(r + off);
        if (raw_len > size - off - 4)
            return false;
        raw = r + off + 4;
    }
    if (raw)
        decode_tracepoint(o, raw, raw_len, d);
    d->data[0] = d->value;
    uint32_t cpu = load32(r + 56);
    uint64_t ts = load64(r + 24);
    for (uint32_t i = 1; i < o->event->n && i < ZARN_EP_MAX_TYPES; i++) {
        void *p = nullptr;
        switch (o->sources[i]) {
        case SRC_CONTEXT:
            p = const_cast<uint8_t *>(r + 16);
            break;
        case SRC_TIMESTAMP:
            p = const_cast<uint8_t *>(r + 24);
            lt_last_timestamp.store(ts, std::memory_order_relaxed);
            break;
        case SRC_IP:
            p = const_cast<uint8_t *>(r + 8);
            break;
        case SRC_ADDRESS:
            p = const_cast<uint8_t *>(r + 32);
            break;
        case SRC_ID:
            p = const_cast<uint8_t *>(r + 40);
            break;
        case SRC_STREAM_ID:
            p = const_cast<uint8_t *>(r + 48);
            break;
        case SRC_CORE:
            p = const_cast<uint8_t *>(r + 56);
            break;
        case SRC_STACK:
            d->stack.capacity = (uint32_t)nchain;
            d->stack.count = (uint32_t)nchain;
            d->stack.elements = const_cast<uint8_t *>(r + 88);
            p = &d->stack;
            break;
        case SRC_DELTA:
            if (cpu >= (uint32_t)st->ncpus) {
                fprintf(stderr, "%s: Bad CPU number in %llu %u\n", "populate_odata", (unsigned long long)cpu,
                        (unsigned)st->ncpus);
                d->deltas[i] = 0;
            } else {
                lt_slot &s = o->slots[cpu];
                uint64_t v = load64(r + 64);
                d->deltas[i] = v - s.prev;
                s.prev = v;
            }
            p = &d->deltas[i];
            break;
        default:
            p = nullptr;
        }
        d->data[i] = p;
    }
    *event = o->event;
    *holder = o->holder;
    return true;
}

bool decode_record(void *arg, const uint8_t *r, size_t size)
{
    auto *rc = static_cast<reader_ctx *>(arg);
    lt_state *st = rc->st;
    if (!st->started.load(std::memory_order_acquire))
        return false;
    uint32_t type = load32(r);
    decoded *d = &rc->d;
    if (type == PERF_RECORD_SAMPLE) {
        zarn_event *event = nullptr;
        zarn_event_action_list_handle *holder = nullptr;
        pthread_mutex_lock(&st->mutex);
        bool ok = decode_sample(st, r, size, d, &event, &holder);
        pthread_mutex_unlock(&st->mutex);
        // Sinks may take the global lock: no mutex of ours is held here.
        if (ok)
            lt_dispatch(st, event, holder, d->data);
        return true;
    }
    if (type >= 1 && type <= 8 && size > 8) {
        const uint8_t *body = r + 8;
        size_t blen = size - 8;
        if (type == PERF_RECORD_EXIT && blen >= 12 && load32(body) == load32(body + 8))
            lt_process_exited(st, load32(body), load32(body + 8));
        pthread_mutex_lock(&st->mutex);
        lt_record_out ro = st->records[type];
        pthread_mutex_unlock(&st->mutex);
        if (ro.live && ro.event) {
            zarn_type *t = ro.event->types[0];
            relocate_strings(t, body, blen, d->value, VALUE_AREA);
            d->data[0] = d->value;
            uint64_t ts = lt_last_timestamp.load(std::memory_order_relaxed);
            if (lt_wants_timestamp(st, ro.event))
                d->data[1] = &ts;
            lt_dispatch(st, ro.event, &st->holders[ro.output_id], d->data);
        }
        if (type == PERF_RECORD_COMM && blen >= 8)
            lt_process_seen(st, load32(body), load32(body + 4));
        else if (type == PERF_RECORD_FORK && blen >= 12)
            lt_process_forked(st, load32(body), load32(body + 4), load32(body + 8));
        else if (type == PERF_RECORD_MMAP && blen > 32) {
            const char *path = reinterpret_cast<const char *>(body + 32);
            if (memchr(path, 0, blen - 32))
                lt_mapping_seen(st, load32(body), load64(body + 8), load64(body + 16), path);
        }
        return true;
    }
    // Its size still says where the next record starts.
    fprintf(stderr, "unknown PERF event 0x%x\n", type);
    return true;
}

// Also takes the ids closed so far: they go once the rings are drained.
// Only the ring owners are polled: every event redirected into a ring wakes
// its owner, and a poll over thousands of outputs' descriptors would cost
// more than the records.
void rebuild_pollfds(lt_state *st, std::vector<uint64_t> *dying)
{
    pthread_mutex_lock(&st->mutex);
    dying->insert(dying->end(), st->retiring.begin(), st->retiring.end());
    st->retiring.clear();
    st->pollfds.resize(1);
    for (lt_ring &r : st->rings)
        if (r.fd >= 0)
            st->pollfds.push_back({r.fd, POLLIN, 0});
    pthread_mutex_unlock(&st->mutex);
}

bool backlog_append(perf_wrap_buffer *b, const uint8_t *p, size_t n)
{
    if (b->used + n > MAX_BACKLOG)
        return false;
    if (b->used + n > b->capacity) {
        size_t cap = b->capacity ? b->capacity : 65536;
        while (cap < b->used + n)
            cap *= 2;
        uint8_t *q = static_cast<uint8_t *>(realloc(b->bytes, cap));
        if (!q)
            return false;
        b->bytes = q;
        b->capacity = cap;
    }
    memcpy(b->bytes + b->used, p, n);
    b->used += n;
    return true;
}

// The records set aside during the scan, after the scan's own events.
void decode_backlogs(lt_state *st, reader_ctx *rc)
{
    for (lt_ring &ring : st->rings) {
        if (ring.backlog.used)
            perf_decode_piece(&ring.wrap, ring.backlog.bytes, ring.backlog.used, decode_record, rc);
        perf_wrap_release(&ring.backlog);
    }
}

void ack_drain(lt_state *st, uint64_t asked)
{
    pthread_mutex_lock(&st->drain_mutex);
    if (asked > st->drain_done)
        st->drain_done = asked;
    pthread_cond_broadcast(&st->drain_cond);
    pthread_mutex_unlock(&st->drain_mutex);
}

void *reader_main(void *arg)
{
    lt_state *st = static_cast<lt_state *>(arg);
    if (prctl(PR_SET_NAME, "perfbuf_read", 0, 0, 0) != 0)
        perror("Error setting thread name");
    auto *rc = new (std::nothrow) reader_ctx();
    if (!rc) {
        fprintf(stderr, "Error initializing wrap buffer: %s\n", zarn_strerror(ZARN_ERR_NOMEM));
    } else {
        rc->st = st;
        try {
            st->pollfds.assign(1, pollfd{st->wake[0], POLLIN, 0});
        } catch (const std::bad_alloc &) {
            delete rc;
            rc = nullptr;
        }
    }
    // While records keep coming the rings are drained again at once, for a
    // while after the last: a sleeping reader wakes too late for a ring that
    // fills in milliseconds, and a reader that keeps up makes the kernel
    // wake nobody.
    const int k_spins = 256;
    int busy = 0;
    std::vector<uint64_t> dying;
    while (rc && !st->stop_flag.load(std::memory_order_acquire)) {
        int n = poll(st->pollfds.data(), (nfds_t)st->pollfds.size(), busy ? 0 : 100);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "Error poll()ing for %u events: %s", (unsigned)st->pollfds.size(), strerror(errno));
            break;
        }
        // A drain asked for before this point is answered by the one below.
        pthread_mutex_lock(&st->drain_mutex);
        uint64_t asked = st->drain_asked;
        pthread_mutex_unlock(&st->drain_mutex);
        if (st->pollfds[0].revents & POLLIN) {
            char buf[64];
            while (read(st->wake[0], buf, sizeof buf) > 0) {
            }
            try {
                rebuild_pollfds(st, &dying);
            } catch (const std::bad_alloc &) {
            }
        }
        if (st->scan_requested.exchange(false)) {
            lt_scan(st);
            decode_backlogs(st, rc);
        }
        size_t drained = 0;
        for (lt_ring &ring : st->rings)
            if (ring.map)
                drained += perf_drain_ring(ring.map, ring.data, st->data_size, &ring.tail, &ring.wrap, decode_record, rc);
        busy = drained > 0 ? k_spins : busy > 0 ? busy - 1 : 0;
        if (!dying.empty()) {
            // Every sample written before those closes has been read now.
            pthread_mutex_lock(&st->mutex);
            for (uint64_t id : dying) {
                auto it = st->ids.find(id);
                if (it != st->ids.end() && !it->second)
                    st->ids.erase(it);
            }
            pthread_mutex_unlock(&st->mutex);
            dying.clear();
        }
        if (asked > 0)
            ack_drain(st, asked);
    }
    for (lt_ring &ring : st->rings) {
        perf_wrap_release(&ring.wrap);
        perf_wrap_release(&ring.backlog);
    }
    delete rc;
    pthread_mutex_lock(&st->drain_mutex);
    st->reader_gone = true;
    pthread_cond_broadcast(&st->drain_cond);
    pthread_mutex_unlock(&st->drain_mutex);
    return nullptr;
}

// Waits until the reader has drained what the rings hold now.  Sinks on
// the reader may wait for the library lock: it is given up meanwhile.
void drain_now(lt_state *st)
{
    if (!st->thread_started || pthread_equal(pthread_self(), st->thread))
        return;
    pthread_mutex_lock(&st->drain_mutex);
    uint64_t asked = ++st->drain_asked;
    pthread_mutex_unlock(&st->drain_mutex);
    wake_reader(st);
    int held = zarn_islocked();
    if (held)
        zarn_unlock();
    pthread_mutex_lock(&st->drain_mutex);
    while (st->drain_done < asked && !st->reader_gone)
        pthread_cond_wait(&st->drain_cond, &st->drain_mutex);
    pthread_mutex_unlock(&st->drain_mutex);
    if (held)
        zarn_lock();
}

void release_state(zarn_ep_inst *inst, lt_state *st)
{
    for (lt_ring &r : st->rings) {
        if (r.fd >= 0 && lt_perf->close(r.fd) != 0)
            perror("Error closing perf group fd");
        if (r.map && lt_perf->unmap(r.map, st->map_size) != 0)
            perror("Error unmapping perf buffer");
        perf_wrap_release(&r.wrap);
    }
    for (int fd : st->wake)
        if (fd >= 0)
            close(fd);
    if (st->holders) {
        for (uint32_t i = 0; i < st->nholders; i++)
            zarn_event_action_list_release(&st->holders[i]);
        free(st->holders);
    }
    zarn_event_action_list_release(&st->brk_holder);
    pthread_mutex_destroy(&st->mutex);
    pthread_mutex_destroy(&st->drain_mutex);
    pthread_cond_destroy(&st->drain_cond);
    delete st;
    inst->private_ = nullptr;
}

int parse_type(zarn_ep_inst *inst, const char *text, zarn_type **out)
{
    const char *c = text;
    return zarn_type_parse2(inst->instrument->namespace_, &c, nullptr, out);
}

} // namespace

void lt_scan_keep_rings(lt_state *st)
{
    for (lt_ring &r : st->rings) {
        if (!r.map)
            continue;
        uint8_t *ctrl = static_cast<uint8_t *>(r.map);
        uint64_t head = __atomic_load_n(reinterpret_cast<uint64_t *>(ctrl + PERF_DATA_HEAD), __ATOMIC_ACQUIRE);
        uint64_t avail = head - r.tail;
        // A broken ring is left to the drain; a full backlog to the kernel.
        if (avail == 0 || avail > st->data_size)
            continue;
        size_t pos = (size_t)(r.tail & (st->data_size - 1));
        size_t first = avail < st->data_size - pos ? (size_t)avail : st->data_size - pos;
        size_t before = r.backlog.used;
        if (!backlog_append(&r.backlog, r.data + pos, first) ||
            (avail > first && !backlog_append(&r.backlog, r.data, (size_t)avail - first))) {
            r.backlog.used = before;
            continue;
        }
        r.tail = head;
        __atomic_store_n(reinterpret_cast<uint64_t *>(ctrl + PERF_DATA_TAIL), head, __ATOMIC_RELEASE);
    }
}

extern "C" void linux_trace_interrupt(int on)
{
    g_interrupt.store(on != 0);
    if (!on)
        g_cut.store(false);
}

extern "C" int linux_trace_interrupted(void) { return g_cut.load() ? 1 : 0; }

const perf_backend lt_real_perf = {real_open, real_set_output, real_map, munmap, read, close};
const perf_backend *lt_perf = &lt_real_perf;

void lt_dispatch(lt_state *st, zarn_event *event, const zarn_event_action_list_handle *holder, void **data)
{
    int announce = -1;
    zarn_event *aev = nullptr;
    if (st->pending_announcement.load()) {
        pthread_mutex_lock(&st->mutex);
        if (st->pending_announcement && st->announce_id >= 0) {
            announce = st->announce_id;
            aev = st->announce_event;
        }
        st->pending_announcement = false;
        pthread_mutex_unlock(&st->mutex);
    }
    if (announce >= 0 && aev) {
        uint64_t freq = 1000000000ull;
        void *ad[2] = {&freq, nullptr};
        bool send = aev->n == 1;
        if (!send)
            for (uint32_t i = 1; i < event->n; i++)
                if (zarn_type_based_on(event->types[i], st->timestamp_type)) {
                    ad[1] = data[i];
                    send = true;
                    break;
                }
        if (send)
            zarn_dispatch_event(&st->holders[announce], ad);
    }
    zarn_dispatch_event(holder, data);
}

bool lt_wants_timestamp(lt_state *st, zarn_event *event)
{
    return event->n == 2 && zarn_type_based_on(event->types[1], st->timestamp_type);
}

void relocate_strings(zarn_type *type, const uint8_t *src, size_t len, uint8_t *value, size_t cap)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t || t->kind != ZARN_KIND_STRUCT || t->size > cap)
        return;
    memset(value, 0, t->size);
    size_t pos = 0;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(t, &it); a; a = zarn_type_next_attr(&it)) {
        zarn_type *mt = a->ident->children ? zarn_type_look_through(a->ident->children->type) : nullptr;
        if (!mt)
            return;
        if (mt->kind == ZARN_KIND_STRING) {
            const char *text = "";
            if (pos < len) {
                const void *nul = memchr(src + pos, 0, len - pos);
                if (nul) {
                    text = reinterpret_cast<const char *>(src + pos);
                    pos = (size_t)(static_cast<const uint8_t *>(nul) - src) + 1;
                } else {
                    pos = len;
                }
            }
            memcpy(value + a->offset, &text, sizeof text);
            continue;
        }
        if (pos + mt->size > len || a->offset + mt->size > t->size)
            return;
        memcpy(value + a->offset, src + pos, mt->size);
        pos += mt->size;
    }
}

int lt_create(zarn_ep_inst *inst)
{
    lt_state *st = new (std::nothrow) lt_state();
    if (!st)
        return ZARN_ERR_NOMEM;
    st->inst = inst;
    inst->private_ = st;
    st->announce_id = -1;
    pthread_mutex_init(&st->mutex, nullptr);
    pthread_mutex_init(&st->drain_mutex, nullptr);
    pthread_cond_init(&st->drain_cond, nullptr);
    st->ncpus = lt_catalogue.ncpus;
    st->stamp = inst->instrument->change_count - 1;
    st->lists_seen = st->stamp;
    zarn_type *ts_config;
    int rc = parse_type(inst, "S[zarn.timestamp_config,v[frequency,Q]]", &ts_config);
    if (rc == 0)
        rc = parse_type(inst, "S[zarn.timestamp,v[timestamp,Q]]", &st->timestamp_type);
    if (rc != 0) {
        release_state(inst, st);
        return rc;
    }
    // Ring size: a power of two of pages covering buffer_size.
    size_t page = (size_t)lt_catalogue.page_size;
    void *bs = zarn_ep_kit::member(inst, "buffer_size");
    uint32_t want = bs ? *static_cast<uint32_t *>(bs) : 0;
    if (want == 0)
        want = 0x100000;
    size_t pages = 1;
    if (want > page) {
        pages = 2;
        while (pages * page < want && pages * page < MAX_RING)
            pages *= 2;
    }
    st->data_size = pages * page;
    st->map_size = (pages + 1) * page;
    if (bs)
        *static_cast<uint32_t *>(bs) = (uint32_t)st->data_size;
    st->nholders = lt_catalogue.count;
    st->holders = static_cast<zarn_event_action_list_handle *>(calloc(st->nholders + 1, sizeof *st->holders));
    if (!st->holders || pipe(st->wake) != 0) {
        if (st->holders)
            perror("Error creating reader thread signalling pipe");
        release_state(inst, st);
        return st->holders ? 1 : ZARN_ERR_NOMEM;
    }
    int fl = fcntl(st->wake[0], F_GETFL);
    if (fl < 0)
        perror("Error getting file descriptor flags");
    else if (fcntl(st->wake[0], F_SETFL, fl | O_NONBLOCK) != 0)
        perror("Error setting file descriptor flags");
    for (int i = 0; i < 9; i++)
        st->records[i] = lt_record_out{st->stamp, false, 0, nullptr};
    try {
        st->rings.resize((size_t)st->ncpus);
    } catch (const std::bad_alloc &) {
        release_state(inst, st);
        return ZARN_ERR_NOMEM;
    }
    for (int c = 0; c < st->ncpus; c++) {
        perf_event_attr attr;
        memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        attr.read_format = PERF_FORMAT_ID;
        attr.inherit = 1;
        attr.mmap = 1;
        attr.comm = 1;
        attr.freq = 1;
        attr.task = 1;
        // Woken once a quarter of the ring is written: three quarters are
        // left while the reader wakes, and a flood costs the traced
        // programs a wake-up per batch, not per record.  The 100 ms poll
        // takes the rest.
        attr.watermark = 1;
        attr.wakeup_watermark = (uint32_t)(st->data_size / 4);
        lt_ring &r = st->rings[(size_t)c];
        r.fd = lt_perf->open(&attr, -1, c, -1, 0);
        if (r.fd < 0) {
            int e = errno;
            fprintf(stderr, "Error opening event file descriptor %llu: %s (%d)\n", (unsigned long long)attr.config,
                    strerror(e), e);
        } else if (!(r.map = lt_perf->map(r.fd, st->map_size))) {
            perror("failed to mmap");
        }
        if (!r.map) {
            fprintf(stderr, "Failed to create perf buffer: %s\n", zarn_strerror(1));
            release_state(inst, st);
            return 1;
        }
        r.data = static_cast<uint8_t *>(r.map) + page;
    }
    // The memory-table input of brk: {_mycalls.sys_exit_brk, perf.context}.
    if (const char *bt = memtable_input_specs[MEMTABLE_BRK].type) {
        zarn_type *types[2];
        rc = parse_type(inst, bt, &types[0]);
        if (rc == 0)
            rc = parse_type(inst, "t[perf.context]", &types[1]);
        if (rc == 0)
            rc = zarn_cfg_get_event(inst->instrument, 2, types, &st->brk_event);
        if (rc != 0) {
            fprintf(stderr, "Error parsing memtable input type (%s: %s): %s\n", memtable_input_specs[0].tracepoint, bt,
                    zarn_strerror(rc));
            release_state(inst, st);
            return rc;
        }
    }
    if (pthread_create(&st->thread, nullptr, reader_main, st) != 0) {
        fprintf(stderr, "Error creating reader_thread: %s\n", strerror(errno));
        release_state(inst, st);
        return 1;
    }
    st->thread_started = true;
    lt_live_instances++;
    return 0;
}

void lt_delete(zarn_ep_inst *inst)
{
    lt_state *st = state_of(inst);
    if (!st)
        return;
    inst->instrument->change_count++;
    prune(st, inst->instrument->change_count);
    st->stop_flag.store(true, std::memory_order_release);
    if (st->thread_started) {
        wake_reader(st);
        // Sinks on the reader may wait for the lock this thread holds.
        int held = zarn_islocked();
        if (held)
            zarn_unlock();
        int e = pthread_join(st->thread, nullptr);
        if (held)
            zarn_lock();
        if (e != 0)
            fprintf(stderr, "Error joining buffer thread: %s\n", strerror(e));
        lt_live_instances--;
    }
    release_state(inst, st);
}

int lt_stop(zarn_ep_inst *inst)
{
    lt_state *st = state_of(inst);
    // The last records of the run are delivered, not dropped.
    drain_now(st);
    pthread_mutex_lock(&st->mutex);
    st->started.store(false, std::memory_order_release);
    pthread_mutex_unlock(&st->mutex);
    zarn_ep_inst_state_stopped(inst);
    return 0;
}

int lt_refresh(zarn_ep_inst *inst)
{
    lt_state *st = state_of(inst);
    uint32_t cc = inst->instrument->change_count;
    if (st->stamp == cc)
        return 0;
    // Only enabled outputs with sinks hold lists.
    int lists = zarn_ep_inst_refresh_outputs(inst, &st->lists_seen, st->holders, st->nholders);
    if (lists != 0 && lists != ZARN_ERR_TABLE_FULL)
        return lists;
    st->stamp = cc;
    pthread_mutex_lock(&st->mutex);
    st->pending_announcement = false;
    st->announce_id = -1;
    st->announce_event = nullptr;
    pthread_mutex_unlock(&st->mutex);
    st->heap_id = st->mmap_id = -1;
    int result = 0;
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++) {
        const zarn_ep_enabled_output &eo = inst->enabled_outputs.array[i];
        if (eo.output_id >= lt_catalogue.count) {
            result = 1;
            break;
        }
        const perf_output_desc *desc = lt_catalogue.descs[eo.output_id];
        if (!desc) {
            result = 1;
            break;
        }
        if (!st->holders[eo.output_id] && !(desc->kind == PERF_KIND_MEMTABLE && desc->config == 1))
            continue;
        zarn_event *ev = eo.event;
        if (ev->n > ZARN_EP_MAX_TYPES) {
            result = 1;
            break;
        }
        if (desc->kind == PERF_KIND_MEMTABLE) {
            pthread_mutex_lock(&st->mutex);
            if (desc->config == 0) {
                st->announce_id = (int)eo.output_id;
                st->announce_event = ev;
                st->pending_announcement = true;
            }
            pthread_mutex_unlock(&st->mutex);
            if (desc->config == 1) {
                st->heap_id = (int)eo.output_id;
                st->heap_event = ev;
                pthread_mutex_lock(&st->mutex);
                int rc = attach_brk(st, cc);
                pthread_mutex_unlock(&st->mutex);
                if (rc != 0)
                    printf("Failed to enable event %s\n", "perf_mem.heap");
            } else if (desc->config == 2) {
                st->mmap_id = (int)eo.output_id;
                st->mmap_event = ev;
            }
            continue;
        }
        if (desc->kind == PERF_KIND_RECORD) {
            pthread_mutex_lock(&st->mutex);
            st->records[desc->config] = lt_record_out{cc, true, eo.output_id, ev};
            pthread_mutex_unlock(&st->mutex);
            continue;
        }
        sampling s;
        if (choose_sampling(st, desc, ev, &s) != 0) {
            result = 1;
            break;
        }
        pthread_mutex_lock(&st->mutex);
        int rc = activate(st, desc, ev, &st->holders[eo.output_id], s.period, s.freq, s.extra, cc);
        pthread_mutex_unlock(&st->mutex);
        if (rc != 0)
            failed_to_enable(ev);
    }
    // Also after a refused output: those before it keep their events.
    open_pending(st);
    if (result)
        return result;
    prune(st, cc);
    return lists;
}
