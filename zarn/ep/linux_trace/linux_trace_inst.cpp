// linux_trace instances: create (a perf ring per CPU fed by a leader
// event, the reader thread), refresh (the perf events of the enabled
// outputs), stop and delete.  Start and the scan are linux_trace_scan.cpp.
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <string.h>
#include <unistd.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_types.h>

#include "linux_trace_state.h"

int lt_live_instances;

namespace {

// Rings beyond this would overflow the size arithmetic.
const size_t MAX_RING = (size_t)1 << 30;

lt_state *state_of(zarn_ep_inst *inst) { return static_cast<lt_state *>(inst->private_); }

// The id table's keys point at 64-bit perf event ids.
uint32_t id_hash(const void *key)
{
    uint64_t v;
    memcpy(&v, key, 8);
    return (uint32_t)v;
}
int id_equals(const void *stored, const void *probe) { return memcmp(stored, probe, 8) == 0; }

void *alloc_zeroed(zarn_allocator *a, size_t size)
{
    void *p = a->alloc(a, size);
    if (p)
        memset(p, 0, size);
    return p;
}

void free_outputs(lt_state *st, lt_output *list)
{
    while (list) {
        lt_output *o = list;
        list = o->next;
        lt_output_free(st, o);
    }
}

void release_state(zarn_ep_inst *inst, lt_state *st)
{
    zarn_allocator *a = st->allocator;
    for (int c = 0; c < st->ncpus; c++) {
        lt_ring &r = st->rings[c];
        if (r.fd >= 0 && lt_perf->close(r.fd) != 0)
            lt_report(LT_PERROR, "Error closing perf group fd");
        if (r.map && lt_perf->unmap(r.map, st->map_size) != 0)
            lt_report(LT_PERROR, "Error unmapping perf buffer");
        perf_wrap_release(&r.wrap);
        perf_wrap_release(&r.backlog);
    }
    for (int fd : st->wake)
        if (fd >= 0)
            close(fd);
    if (st->live) {
        for (uint32_t i = 0; i < st->nlive; i++)
            if (lt_output *o = st->live[i]) {
                for (int j = 0; j < st->ncpus; j++)
                    if (o->slots[j].fd >= 0)
                        lt_perf->close(o->slots[j].fd);
                lt_output_free(st, o);
            }
        a->free(a, st->live);
    }
    free_outputs(st, st->retiring);
    free_outputs(st, st->dying);
    zarn_hashtbl_delete(st->ids, nullptr, nullptr, nullptr, nullptr);
    lt_processes_delete(st);
    if (st->holders) {
        for (uint32_t i = 0; i < st->nholders; i++)
            zarn_event_action_list_release(&st->holders[i]);
        a->free(a, st->holders);
    }
    zarn_event_action_list_release(&st->brk_holder);
    if (st->pollfds)
        a->free(a, st->pollfds);
    if (st->mutexes_made) {
        pthread_mutex_destroy(&st->mutex);
        pthread_mutex_destroy(&st->drain_mutex);
        pthread_cond_destroy(&st->drain_cond);
    }
    a->free(a, st);
    inst->private_ = nullptr;
}

int parse_type(zarn_ep_inst *inst, const char *text, zarn_type **out)
{
    const char *c = text;
    return zarn_type_parse2(inst->instrument->namespace_, &c, nullptr, out);
}

// Ring size: a power of two of pages covering buffer_size, written back.
void size_rings(zarn_ep_inst *inst, lt_state *st)
{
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
}

// The tables and the pipe; a status.
int make_tables(lt_state *st)
{
    zarn_allocator *a = st->allocator;
    st->holders = static_cast<zarn_event_action_list_handle *>(alloc_zeroed(a, (st->nholders + 1) * sizeof *st->holders));
    st->live = static_cast<lt_output **>(alloc_zeroed(a, st->nlive * sizeof *st->live));
    st->pollfds = static_cast<struct pollfd *>(alloc_zeroed(a, ((size_t)st->ncpus + 1) * sizeof *st->pollfds));
    if (st->holders && st->live && st->pollfds)
        st->ids = zarn_hashtbl_new(64u * (uint32_t)st->ncpus, a, id_hash, id_equals);
    if (!st->ids)
        return ZARN_ERR_NOMEM;
    if (int rc = lt_processes_create(st))
        return rc;
    if (pipe(st->wake) != 0) {
        lt_report(LT_PERROR, "Error creating reader thread signalling pipe");
        st->wake[0] = st->wake[1] = -1;
        return 1;
    }
    int fl = fcntl(st->wake[0], F_GETFL);
    if (fl < 0)
        lt_report(LT_PERROR, "Error getting file descriptor flags");
    else if (fcntl(st->wake[0], F_SETFL, fl | O_NONBLOCK) != 0)
        lt_report(LT_PERROR, "Error setting file descriptor flags");
    return 0;
}

// A leader per CPU and its mapped ring; 1 after the messages.
int open_rings(lt_state *st)
{
    size_t page = (size_t)lt_catalogue.page_size;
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
        // The wake-up fields stay 0: the kernel wakes the reader once half
        // the ring is written.  A wake-up at a quarter lost more records
        // under a flood, as the traced programs pay for the wake-ups.
        lt_ring &r = st->rings[c];
        r.fd = lt_perf->open(&attr, -1, c, -1, 0);
        if (r.fd < 0) {
            lt_report_leader_open_failed((unsigned long long)attr.config, errno);
        } else if (!(r.map = lt_perf->map(r.fd, st->map_size))) {
            lt_report(LT_PERROR, "failed to mmap");
        }
        if (!r.map) {
            lt_report(LT_PLAIN, "Failed to create perf buffer: %s\n", zarn_strerror(ZARN_ERR_LOGIC));
            return 1;
        }
        r.data = static_cast<uint8_t *>(r.map) + page;
    }
    return 0;
}

// The memory-table input of brk: {_mycalls.sys_exit_brk, perf.context}.
int brk_input(zarn_ep_inst *inst, lt_state *st)
{
    const char *bt = memtable_input_specs[MEMTABLE_BRK].type;
    if (!bt)
        return 0;
    zarn_type *types[2];
    int rc = parse_type(inst, bt, &types[0]);
    if (rc == 0)
        rc = parse_type(inst, "t[perf.context]", &types[1]);
    if (rc == 0)
        rc = zarn_cfg_get_event(inst->instrument, 2, types, &st->brk_event);
    if (rc != 0)
        lt_report(LT_PLAIN, "Error parsing memtable input type (%s: %s): %s\n", memtable_input_specs[0].tracepoint,
                  bt, zarn_strerror(rc));
    return rc;
}

} // namespace

int lt_create(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    int ncpus = lt_catalogue.ncpus;
    // The rings follow the state in its block.
    size_t size = sizeof(lt_state) + (size_t)ncpus * sizeof(lt_ring);
    lt_state *st = a ? static_cast<lt_state *>(alloc_zeroed(a, size)) : nullptr;
    if (!st)
        return ZARN_ERR_NOMEM;
    inst->private_ = st;
    st->inst = inst;
    st->allocator = a;
    st->ncpus = ncpus;
    st->rings = reinterpret_cast<lt_ring *>(st + 1);
    for (int c = 0; c < ncpus; c++) {
        st->rings[c].fd = -1;
        st->rings[c].backlog.allocator = a;
    }
    st->wake[0] = st->wake[1] = -1;
    st->announce_id = st->heap_id = st->mmap_id = st->scan_comm_id = st->scan_mmap_id = -1;
    pthread_mutex_init(&st->mutex, nullptr);
    pthread_mutex_init(&st->drain_mutex, nullptr);
    pthread_cond_init(&st->drain_cond, nullptr);
    st->mutexes_made = true;
    st->stamp = inst->instrument->change_count - 1;
    st->lists_seen = st->stamp;
    st->nholders = lt_catalogue.count;
    st->nlive = lt_catalogue.count + 1;
    zarn_type *ts_config;
    int rc = parse_type(inst, "S[zarn.timestamp_config,v[frequency,Q]]", &ts_config);
    if (rc == 0)
        rc = parse_type(inst, "S[zarn.timestamp,v[timestamp,Q]]", &st->timestamp_type);
    if (rc != 0) {
        release_state(inst, st);
        return rc;
    }
    size_rings(inst, st);
    for (int i = 0; i < 9; i++)
        st->records[i] = lt_record_out{st->stamp, false, 0, nullptr};
    if ((rc = make_tables(st)) != 0 || (rc = open_rings(st)) != 0 || (rc = brk_input(inst, st)) != 0 ||
        (rc = lt_reader_start(st)) != 0) {
        release_state(inst, st);
        return rc;
    }
    lt_live_instances++;
    return 0;
}

void lt_delete(zarn_ep_inst *inst)
{
    lt_state *st = state_of(inst);
    if (!st)
        return;
    inst->instrument->change_count++;
    lt_prune(st, inst->instrument->change_count);
    bool counted = st->thread_started;
    lt_reader_stop(st);
    if (counted)
        lt_live_instances--;
    release_state(inst, st);
}

int lt_stop(zarn_ep_inst *inst)
{
    lt_state *st = state_of(inst);
    // The last records of the run are delivered, not dropped.
    lt_drain_now(st);
    pthread_mutex_lock(&st->mutex);
    st->started.store(false, std::memory_order_release);
    pthread_mutex_unlock(&st->mutex);
    // The reader dispatches without the mutex: a record it decoded before
    // the flag fell may still be on its way to the sinks.  One more round
    // of the reader finishes it, and drops what the rings hold.
    lt_drain_now(st);
    // Said whether or not a sink takes perf.record_lost: a run short of
    // records must not look complete.
    if (uint64_t lost = st->lost.exchange(0))
        lt_report(LT_PLAIN, "linux_trace instance %d: %llu records lost\n", (int)inst->index,
                  (unsigned long long)lost);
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
                int rc = lt_attach_brk(st, cc);
                pthread_mutex_unlock(&st->mutex);
                if (rc != 0)
                    lt_report(LT_PLAIN, "Failed to enable event %s\n", "perf_mem.heap");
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
        lt_sampling s;
        if (lt_choose_sampling(st, desc, ev, &s) != 0) {
            result = 1;
            break;
        }
        pthread_mutex_lock(&st->mutex);
        int rc = lt_activate(st, eo.output_id, desc, ev, &st->holders[eo.output_id], s.period, s.freq, s.extra, cc);
        pthread_mutex_unlock(&st->mutex);
        if (rc != 0)
            lt_failed_to_enable(ev);
    }
    // Also after a refused output: those before it keep their events.
    lt_open_pending(st);
    if (result)
        return result;
    lt_prune(st, cc);
    return lists;
}
