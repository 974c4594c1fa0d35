// linux_trace start: the kernel's mappings and every running process as
// perf.mmap and perf.comm events, and the per-process memory tables.  The
// scan runs on the reader thread, so every event of an instance comes from
// one thread and no sink runs under the configuration thread's lock.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <linux/perf_event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zarn/zarn_linux_trace.h>
#include <zarn/zarn_status.h>
#include <zarn/zarn_types.h>

#include "linux_trace_state.h"

// readdir64: on i386 a plain readdir fails on file systems with 64-bit
// inode numbers.
namespace {

const char *g_proc_root;

lt_state *state_of(zarn_ep_inst *inst) { return static_cast<lt_state *>(inst->private_); }

// A perf.mmap body as the kernel writes it.
void emit_mmap(lt_state *st, uint32_t pid, uint32_t tid, uint64_t addr, uint64_t len, uint64_t pgoff, const char *path)
{
    if (st->scan_mmap_id < 0)
        return;
    uint8_t body[32 + 256];
    memcpy(body, &pid, 4);
    memcpy(body + 4, &tid, 4);
    memcpy(body + 8, &addr, 8);
    memcpy(body + 16, &len, 8);
    memcpy(body + 24, &pgoff, 8);
    size_t n = strnlen(path, 255);
    memcpy(body + 32, path, n);
    body[32 + n] = 0;
    alignas(8) uint8_t value[512];
    relocate_strings(st->scan_mmap_event->types[0], body, 33 + n, value, sizeof value);
    uint64_t ts = lt_last_timestamp.load();
    void *data[2] = {value, &ts};
    lt_dispatch(st, st->scan_mmap_event, &st->holders[st->scan_mmap_id], data);
}

void emit_comm(lt_state *st, uint32_t pid, uint32_t tid, const char *name)
{
    if (st->scan_comm_id < 0)
        return;
    uint8_t body[8 + 128];
    memcpy(body, &pid, 4);
    memcpy(body + 4, &tid, 4);
    size_t n = strnlen(name, 127);
    memcpy(body + 8, name, n);
    body[8 + n] = 0;
    alignas(8) uint8_t value[512];
    relocate_strings(st->scan_comm_event->types[0], body, 9 + n, value, sizeof value);
    uint64_t ts = lt_last_timestamp.load();
    void *data[2] = {value, &ts};
    lt_dispatch(st, st->scan_comm_event, &st->holders[st->scan_comm_id], data);
}

void kernel_mappings(lt_state *st)
{
    kernel_symbol *syms;
    int n = lt_kernel_symbols_read(st->allocator, &syms);
    if (n < 0) {
        lt_report(LT_PLAIN, "Unable to read kernel symbols\n");
        return;
    }
    const uint64_t none = ~(uint64_t)0;
    int m = 0;
    while (m < n && !syms[m].module[0])
        m++;
    if (n > 0 && m == n) {
        emit_mmap(st, 0, 0, 0, syms[n - 1].address + 4096, none, "vmlinux");
    } else if (n > 0) {
        emit_mmap(st, 0, 0, 0, syms[m].address, none, "vmlinux");
        for (int s = m; s < n;) {
            int e = s + 1;
            while (e < n && strcmp(syms[e].module, syms[s].module) == 0)
                e++;
            uint64_t end = e < n ? syms[e].address : syms[n - 1].address + 4096;
            emit_mmap(st, 0, 0, syms[s].address, end - syms[s].address, none, syms[s].module);
            s = e;
        }
    }
    if (syms)
        st->allocator->free(st->allocator, syms);
}

bool numeric(const char *name, unsigned long *out)
{
    if (!*name)
        return false;
    char *end;
    errno = 0;
    *out = strtoul(name, &end, 10);
    return errno == 0 && *end == 0 && name[0] >= '0' && name[0] <= '9';
}

// dir + "/" + name into path; false when it does not fit.
bool path_of(char *path, const char *dir, const char *name)
{
    int n = snprintf(path, PATH_MAX, "%s/%s", dir, name);
    return n > 0 && n < PATH_MAX;
}

bool read_name(const char *dir, char *name, size_t cap)
{
    char path[PATH_MAX];
    FILE *f = path_of(path, dir, "status") ? fopen(path, "r") : nullptr;
    if (!f)
        return false;
    char line[8192];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Name:", 5) != 0)
            continue;
        const char *p = line + 5;
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = strcspn(p, "\n");
        if (n >= cap)
            n = cap - 1;
        memcpy(name, p, n);
        name[n] = 0;
        found = n > 0;
        break;
    }
    fclose(f);
    return found;
}

void heap_of(uint32_t pid, uint64_t *start, uint64_t *end)
{
    *start = *end = 0;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%u/maps", lt_proc_root(), (unsigned)pid);
    FILE *f = n > 0 && n < (int)sizeof path ? fopen(path, "r") : nullptr;
    if (!f)
        return;
    memory_region r;
    while (memory_region_get_next(f, &r))
        if (strcmp(r.path, "[heap]") == 0) {
            *start = r.start;
            *end = r.end;
            break;
        }
    fclose(f);
}

void scan_process(lt_state *st, unsigned long pid)
{
    char dir[PATH_MAX], path[PATH_MAX];
    int len = snprintf(dir, sizeof dir, "%s/%lu", lt_proc_root(), pid);
    if (len <= 0 || len >= (int)sizeof dir)
        return;
    char name[128];
    if (!read_name(dir, name, sizeof name))
        return;
    char link[8];
    if (!path_of(path, dir, "exe") || readlink(path, link, sizeof link) < 0) {
        emit_comm(st, 0, (uint32_t)pid, name);
        return;
    }
    char tdir[PATH_MAX];
    if (!path_of(tdir, dir, "task"))
        return;
    if (DIR *d = opendir(tdir)) {
        while (struct dirent64 *e = readdir64(d)) {
            unsigned long tid;
            if (!numeric(e->d_name, &tid))
                continue;
            emit_comm(st, (uint32_t)pid, (uint32_t)tid, name);
            lt_process_seen(st, (uint32_t)pid, (uint32_t)tid);
        }
        closedir(d);
    } else {
        lt_report(LT_PLAIN, "Error scanning %s: %s\n", tdir, strerror(errno));
    }
    FILE *f = path_of(path, dir, "maps") ? fopen(path, "r") : nullptr;
    if (!f)
        return;
    memory_region r;
    while (memory_region_get_next(f, &r)) {
        if (r.start == 0 && r.end == 0)
            continue;
        emit_mmap(st, (uint32_t)pid, (uint32_t)pid, r.start, r.end - r.start, r.offset, r.path);
        lt_mapping_seen(st, (uint32_t)pid, r.start, r.end - r.start, r.path);
    }
    fclose(f);
}

lt_process *find_process(lt_state *st, uint32_t pid)
{
    return static_cast<lt_process *>(zarn_hashtbl_lookup(st->processes, &pid));
}

// A new entry, or NULL when there is no memory for it.
lt_process *add_process(lt_state *st, uint32_t pid)
{
    auto *p = static_cast<lt_process *>(st->allocator->alloc(st->allocator, sizeof(lt_process)));
    if (!p)
        return nullptr;
    *p = lt_process{pid, 0, 0, 0};
    if (zarn_hashtbl_insert(st->processes, &p->pid, p) != 0) {
        st->allocator->free(st->allocator, p);
        return nullptr;
    }
    return p;
}

} // namespace

const char *lt_proc_root(void) { return g_proc_root ? g_proc_root : "/proc"; }

extern "C" void linux_trace_set_proc_root(const char *path) { g_proc_root = path; }

int lt_timestamp_config_hook(zarn_ep_inst *inst)
{
    lt_state *st = state_of(inst);
    pthread_mutex_lock(&st->mutex);
    if (st->announce_id >= 0)
        st->pending_announcement = true;
    pthread_mutex_unlock(&st->mutex);
    return 0;
}

int lt_start(zarn_ep_inst *inst)
{
    lt_state *st = state_of(inst);
    // The rings still hold what the kernel wrote while stopped (the reader
    // drops it only when it next wakes): gone before the run begins.
    lt_drain_now(st);
    pthread_mutex_lock(&st->mutex);
    st->scan_comm_id = st->scan_mmap_id = -1;
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++) {
        const zarn_ep_enabled_output &eo = inst->enabled_outputs.array[i];
        if (eo.output_id >= lt_catalogue.count)
            continue;
        const perf_output_desc *d = lt_catalogue.descs[eo.output_id];
        if (d == perf_event_action_map[PERF_RECORD_COMM]) {
            st->scan_comm_id = (int)eo.output_id;
            st->scan_comm_event = eo.event;
        } else if (d == perf_event_action_map[PERF_RECORD_MMAP]) {
            st->scan_mmap_id = (int)eo.output_id;
            st->scan_mmap_event = eo.event;
        }
    }
    pthread_mutex_unlock(&st->mutex);
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++) {
        const zarn_ep_enabled_output &eo = inst->enabled_outputs.array[i];
        if (eo.output_id >= lt_catalogue.count)
            continue;
        const perf_output_desc *d = lt_catalogue.descs[eo.output_id];
        if (d->kind == PERF_KIND_MEMTABLE && d->start_hook && st->holders[eo.output_id])
            if (int rc = d->start_hook(inst))
                return rc;
    }
    // Without a sink of its events or a memory table the scan would tell
    // nobody anything: a trace of other outputs starts draining at once.
    bool comm = st->scan_comm_id >= 0 && st->holders[st->scan_comm_id];
    bool mmap = st->scan_mmap_id >= 0 && st->holders[st->scan_mmap_id];
    if (comm || mmap || st->heap_id >= 0 || st->mmap_id >= 0)
        st->scan_requested.store(true);
    // Dependents hear of the start (an aggregator empties its cache) before
    // the reader may dispatch to them on its own thread.
    zarn_ep_inst_state_started(inst);
    st->started.store(true, std::memory_order_release);
    char c = 1;
    if (write(st->wake[1], &c, 1) != 1)
        lt_report(LT_PERROR, "Error waking reader thread, not updating file descriptor list");
    return 0;
}

void lt_scan(lt_state *st)
{
    if (st->scan_mmap_id >= 0 && st->holders[st->scan_mmap_id]) {
        kernel_mappings(st);
        lt_scan_keep_rings(st);
    }
    const char *root = lt_proc_root();
    DIR *d = opendir(root);
    if (!d) {
        lt_report(LT_PLAIN, "Error scanning %s: %s\n", root, strerror(errno));
        return;
    }
    while (struct dirent64 *e = readdir64(d)) {
        unsigned long pid;
        if (numeric(e->d_name, &pid)) {
            scan_process(st, pid);
            lt_scan_keep_rings(st);
        }
    }
    closedir(d);
}

void lt_memtable_dispatch(lt_state *st, uint32_t pid, int which, uint64_t value)
{
    pthread_mutex_lock(&st->mutex);
    int id = which == 0 ? st->heap_id : st->mmap_id;
    zarn_event *ev = which == 0 ? st->heap_event : st->mmap_event;
    pthread_mutex_unlock(&st->mutex);
    if (id < 0 || !ev)
        return;
    uint32_t ctx[2] = {pid, pid};
    void *data[ZARN_EP_MAX_TYPES];
    data[0] = &value;
    for (uint32_t i = 1; i < ev->n && i < ZARN_EP_MAX_TYPES; i++)
        data[i] = ctx;
    zarn_dispatch_event(&st->holders[id], data);
}

int lt_processes_create(lt_state *st)
{
    st->processes = zarn_hashtbl_new(64, st->allocator, zarn_hashtbl_int_hash, zarn_hashtbl_int_equals);
    if (st->processes)
        return 0;
    lt_report(LT_PLAIN, "Error creating process_memory_map\n");
    return ZARN_ERR_NOMEM;
}

void lt_processes_delete(lt_state *st)
{
    zarn_hashtbl_delete(
        st->processes, nullptr, nullptr,
        [](void *p, void *a) { static_cast<zarn_allocator *>(a)->free(static_cast<zarn_allocator *>(a), p); },
        st->allocator);
    st->processes = nullptr;
}

void lt_process_seen(lt_state *st, uint32_t pid, uint32_t tid)
{
    if (pid == 0 || pid != tid)
        return;
    lt_process *p = find_process(st, pid);
    if (!p && !(p = add_process(st, pid)))
        return;
    heap_of(pid, &p->heap_start, &p->heap_end);
    p->mapped = 0;
    lt_memtable_dispatch(st, pid, 0, p->heap_end - p->heap_start);
    lt_memtable_dispatch(st, pid, 1, 0);
}

void lt_mapping_seen(lt_state *st, uint32_t pid, uint64_t addr, uint64_t len, const char *path)
{
    lt_process *found = pid ? find_process(st, pid) : nullptr;
    if (!found)
        return;
    lt_process &p = *found;
    if (strcmp(path, "[heap]") == 0) {
        p.heap_start = addr;
        p.heap_end = addr + len;
        lt_memtable_dispatch(st, pid, 0, len);
    } else {
        p.mapped += len;
        lt_memtable_dispatch(st, pid, 1, p.mapped);
    }
}

void lt_process_forked(lt_state *st, uint32_t pid, uint32_t ppid, uint32_t tid)
{
    if (pid != tid)
        return;
    lt_process *parent = find_process(st, ppid);
    if (!parent)
        return;
    lt_process from = *parent;
    lt_process *child = find_process(st, pid);
    if (!child && !(child = add_process(st, pid)))
        return;
    child->heap_start = from.heap_start;
    child->heap_end = from.heap_end;
    child->mapped = from.mapped;
    lt_memtable_dispatch(st, pid, 0, child->heap_end - child->heap_start);
    lt_memtable_dispatch(st, pid, 1, child->mapped);
}

void lt_process_exited(lt_state *st, uint32_t pid, uint32_t tid)
{
    if (pid != tid)
        return;
    void *p = zarn_hashtbl_remove(st->processes, &pid, nullptr, nullptr);
    if (!p)
        return;
    st->allocator->free(st->allocator, p);
    lt_memtable_dispatch(st, pid, 0, 0);
    lt_memtable_dispatch(st, pid, 1, 0);
}

// brk returned: data[0] the decoded sys_exit_brk value, data[1] perf.context.
void lt_brk_returned(void *state, void **data)
{
    auto *st = static_cast<lt_state *>(state);
    if (!st->brk_event || !data[1])
        return;
    uint32_t pid;
    memcpy(&pid, data[1], 4);
    lt_process *found = find_process(st, pid);
    if (!found)
        return;
    // ret by name and width, not at a fixed offset.
    zarn_type *t = zarn_type_look_through(st->brk_event->types[0]);
    zarn_attr *a = t ? zarn_type_attr_by_name(t, "ret") : nullptr;
    zarn_type *mt = a && a->ident->children ? a->ident->children->type : nullptr;
    if (!mt || (mt->size != 4 && mt->size != 8))
        return;
    int64_t ret;
    if (mt->size == 8) {
        memcpy(&ret, static_cast<uint8_t *>(data[0]) + a->offset, 8);
    } else {
        int32_t r32;
        memcpy(&r32, static_cast<uint8_t *>(data[0]) + a->offset, 4);
        ret = r32;
    }
    lt_process &p = *found;
    uint64_t size = 0;
    if (p.heap_start == 0)
        p.heap_start = (uint64_t)ret;
    else
        size = (uint64_t)ret - p.heap_start;
    p.heap_end = (uint64_t)ret;
    lt_memtable_dispatch(st, pid, 0, size);
}
