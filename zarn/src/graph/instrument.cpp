// Instruments: the namespace, the interned events and the sorted instances
// of one configuration, and the process-wide list of instruments.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include <zarn/zarn_pos_index.h>

#include "calls_in_progress.h"
#include "instrument_start.h"

int zarn_namespace_use_stdlib_allocator = 0;

namespace {

zarn_instrument *g_instruments;

const uint32_t MAX_LISTENERS = 16;
zarn_instrument_delete_listener g_listeners[MAX_LISTENERS];
uint32_t g_nlisteners;

void read_allocator_choice()
{
    const char *v = getenv("ZARN_NAMESPACE_USE_STDLIB_ALLOCATOR");
    if (!v)
        return;
    char *end = NULL;
    errno = 0;
    long n = strtol(v, &end, 0);
    if (end == v || errno == ERANGE)
        return;
    zarn_namespace_use_stdlib_allocator = (int)n;
}

zarn_allocator *choose_allocator()
{
    read_allocator_choice();
    return zarn_namespace_use_stdlib_allocator ? zarn_stdlib_allocator : zarn_allocator_create();
}

uint32_t types_hash(uint32_t n, zarn_type *const *types)
{
    uint64_t h = n;
    for (uint32_t i = 0; i < n; i++)
        h = h * 0x100000001b3ull + (uint64_t)(uintptr_t)types[i];
    return zarn_pos_index::mix(h);
}

zarn_ep_inst *last_inst(zarn_instrument *ins) { return ins->inst_tail; }

// A processor's start or stop may release the lock (it waits for its
// worker), and another configuring thread may change the list meanwhile.
// Every reordering comes with a connection made or undone, which counts a
// change, and a creation moves the tail; a deletion unlinks, so the links
// of the instance just called stay true (it is not deleted while its call
// runs).  A walk that sees the mark move begins again from its end.
struct list_mark {
    uint32_t changes;
    const zarn_ep_inst *tail;
    bool operator==(const list_mark &o) const { return changes == o.changes && tail == o.tail; }
};

list_mark mark_of(const zarn_instrument *ins) { return {ins->change_count, ins->inst_tail}; }

// The instances a start has called, so that a walk begun again calls each
// once: one that stopped by itself meanwhile is not started twice.
struct seen_set {
    zarn_ep_inst **p = nullptr;
    uint32_t n = 0, cap = 0;
    ~seen_set() { zarn_stdlib_allocator->free(zarn_stdlib_allocator, p); }
    bool reserve(uint32_t want)
    {
        if (want <= cap)
            return true;
        auto *grown = static_cast<zarn_ep_inst **>(
            zarn_stdlib_allocator->realloc(zarn_stdlib_allocator, p, sizeof(zarn_ep_inst *) * (size_t)want));
        if (!grown)
            return false;
        p = grown;
        cap = want;
        return true;
    }
    bool add(zarn_ep_inst *i)
    {
        if (n == cap && !reserve(cap ? cap * 2 : 8))
            return false;
        p[n++] = i;
        return true;
    }
    bool has(const zarn_ep_inst *i) const
    {
        for (uint32_t k = 0; k < n; k++)
            if (p[k] == i)
                return true;
        return false;
    }
};

// The instruments whose start is running their instances' starts.
call_in_progress<zarn_instrument> *g_starts;
using start_guard = call_in_progress<zarn_instrument>;

const uint32_t MAX_START_LISTENERS = 4;
zarn_instrument_start_listener g_start_listeners[MAX_START_LISTENERS];
uint32_t g_nstart_listeners;

// Stops what a failed start started, the start no longer running.
int start_failed(start_guard &g, zarn_instrument *ins, int rc)
{
    g.leave();
    zarn_instrument_stop(ins);
    return rc;
}

} // namespace

extern "C" {

int zarn_instrument_create(const char *name, zarn_instrument **out)
{
    zarn_assert(zarn_islocked());
    *out = NULL;
    zarn_allocator *a = choose_allocator();
    if (!a)
        return ZARN_ERR_NOMEM;
    auto *ins = static_cast<zarn_instrument *>(a->alloc(a, sizeof(zarn_instrument)));
    if (!ins)
        return ZARN_ERR_NOMEM;
    memset(ins, 0, sizeof *ins);
    ins->allocator = a;
    const char *nm = name ? name : "";
    size_t len = strlen(nm);
    ins->name = static_cast<char *>(a->alloc(a, len + 1));
    if (!ins->name) {
        a->free(a, ins);
        return ZARN_ERR_NOMEM;
    }
    memcpy(ins->name, nm, len + 1);
    int rc = zarn_namespace_create(a, &ins->namespace_);
    if (rc == 0) {
        const char *cur = "S[zarn.wildcard]";
        rc = zarn_type_parse2(ins->namespace_, &cur, NULL, &ins->wildcard);
        if (rc == 0 && !ins->wildcard)
            rc = ZARN_ERR_LOGIC;
    }
    if (rc != 0) {
        if (ins->namespace_)
            zarn_namespace_delete(ins->namespace_);
        a->free(a, ins->name);
        a->free(a, ins);
        return rc;
    }
    ins->global_next = g_instruments;
    if (g_instruments)
        g_instruments->global_prev = ins;
    g_instruments = ins;
    *out = ins;
    return 0;
}

int zarn_instrument_start(zarn_instrument *ins)
{
    zarn_assert(zarn_islocked());
    uint32_t n = 0;
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next)
        n++;
    seen_set seen;
    if (!seen.reserve(n))
        return ZARN_ERR_NOMEM;
    start_guard g(&g_starts, ins);
    bool again = false;
    for (zarn_ep_inst *i = last_inst(ins); i;) {
        if (again && seen.has(i)) {
            i = i->inst_prev;
            continue;
        }
        if (!seen.add(i))
            return start_failed(g, ins, ZARN_ERR_NOMEM);
        list_mark before = mark_of(ins);
        int rc = zarn_ep_inst_start(i);
        if (rc != 0)
            return start_failed(g, ins, rc);
        if (mark_of(ins) == before) {
            i = i->inst_prev;
        } else {
            again = true;
            i = last_inst(ins);
        }
    }
    g.leave();
    for (uint32_t k = 0; k < g_nstart_listeners; k++)
        g_start_listeners[k](ins);
    return 0;
}

int zarn_instrument_stop(zarn_instrument *ins)
{
    zarn_assert(zarn_islocked());
    // A walk begun again passes over what is not running: what it stopped
    // already, and what another call is starting or stopping.
    bool again = false;
    for (zarn_ep_inst *i = ins->instances; i;) {
        if (again && i->state != ZARN_EP_STARTED) {
            i = i->inst_next;
            continue;
        }
        list_mark before = mark_of(ins);
        int rc = zarn_ep_inst_stop(i);
        if (rc != 0) {
            zarn_error_set(NULL, rc, "Error stopping %s EP", i->spec->name);
            return rc;
        }
        if (mark_of(ins) == before) {
            i = i->inst_next;
        } else {
            again = true;
            i = ins->instances;
        }
    }
    return 0;
}

int zarn_instrument_starting(const zarn_instrument *ins)
{
    zarn_assert(zarn_islocked());
    return start_guard::running(g_starts, ins) ? 1 : 0;
}

int zarn_instrument_add_start_listener(zarn_instrument_start_listener listener)
{
    zarn_assert(zarn_islocked());
    for (uint32_t k = 0; k < g_nstart_listeners; k++)
        if (g_start_listeners[k] == listener)
            return 0;
    if (!listener || g_nstart_listeners >= MAX_START_LISTENERS)
        return ZARN_ERR_UNAVAILABLE;
    g_start_listeners[g_nstart_listeners++] = listener;
    return 0;
}

int zarn_instrument_refresh_output_event_actions(zarn_instrument *ins)
{
    zarn_assert(zarn_islocked());
    // A full table ends no refresh: every other instance still rebuilds,
    // so no list keeps reaching sinks that were disconnected.
    int first = 0;
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next) {
        if (!i->spec->refresh_output_event_actions)
            continue;
        int rc = i->spec->refresh_output_event_actions(i);
        if (rc == 0)
            continue;
        if (!first)
            first = rc;
        if (rc != ZARN_ERR_TABLE_FULL)
            return first;
    }
    return first;
}

void zarn_instrument_disconnect_inst(zarn_instrument *ins)
{
    zarn_assert(zarn_islocked());
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next)
        zarn_ep_inst_disconnect_all(i);
}

int zarn_instrument_delete_inst(zarn_instrument *ins)
{
    zarn_assert(zarn_islocked());
    // Refuse before touching the graph, so a failed delete changes nothing.
    for (zarn_ep_inst *i = ins->instances; i; i = i->inst_next)
        if (i->state != ZARN_EP_STOPPED) {
            zarn_error_set(NULL, ZARN_ERR_STATE, "cannot delete the instances of '%s': '%s' is not stopped",
                           ins->name, i->spec && i->spec->name ? i->spec->name : "?");
            return ZARN_ERR_STATE;
        }
    // Without connections every source only gives its lists up: the
    // refresh takes no slot, so a full table cannot stop the deletion.
    zarn_instrument_disconnect_inst(ins);
    int rc = zarn_instrument_refresh_output_event_actions(ins);
    if (rc != 0)
        return rc;
    while (zarn_ep_inst *i = last_inst(ins)) {
        rc = zarn_ep_inst_delete(i);
        if (rc != 0)
            return rc;
    }
    zarn_event_action_list_gc();
    return 0;
}

int zarn_instrument_delete(zarn_instrument *ins)
{
    zarn_assert(zarn_islocked());
    zarn_instrument_stop(ins);
    int rc = zarn_instrument_delete_inst(ins);
    if (rc != 0)
        return rc;
    if (ins->instances) {
        zarn_error_set(NULL, ZARN_ERR_BUSY, "instrument '%s' still has instances", ins->name);
        return ZARN_ERR_BUSY;
    }
    for (uint32_t i = 0; i < g_nlisteners; i++)
        g_listeners[i](ins);
    zarn_allocator *a = ins->allocator;
    for (uint32_t i = 0; i < ins->events.count; i++)
        a->free(a, ins->events.array[i]);
    if (ins->global_prev)
        ins->global_prev->global_next = ins->global_next;
    else if (g_instruments == ins)
        g_instruments = ins->global_next;
    if (ins->global_next)
        ins->global_next->global_prev = ins->global_prev;
    a->free(a, ins->events.array);
    zarn_pos_index::release(a, &ins->event_index.slots, &ins->event_index.capacity);
    zarn_namespace_delete(ins->namespace_);
    a->free(a, ins->name);
    a->free(a, ins);
    read_allocator_choice();
    return 0;
}

int zarn_instrument_add_delete_listener(zarn_instrument_delete_listener listener)
{
    zarn_assert(zarn_islocked());
    if (!listener) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot add a NULL delete listener");
        return ZARN_ERR_LOGIC;
    }
    if (g_nlisteners >= MAX_LISTENERS) {
        zarn_error_set(NULL, ZARN_ERR_UNAVAILABLE, "the table of delete listeners is full (%u)",
                       MAX_LISTENERS);
        return ZARN_ERR_UNAVAILABLE;
    }
    g_listeners[g_nlisteners++] = listener;
    return 0;
}

zarn_instrument *zarn_instrument_iter_first(void **iter)
{
    zarn_assert(zarn_islocked());
    *iter = g_instruments;
    return zarn_instrument_iter_next(iter);
}

zarn_instrument *zarn_instrument_iter_next(void **iter)
{
    zarn_assert(zarn_islocked());
    auto *i = static_cast<zarn_instrument *>(*iter);
    *iter = i ? i->global_next : NULL;
    return i;
}

int zarn_cfg_get_event(zarn_instrument *ins, uint32_t n, zarn_type *const *types,
                       zarn_event **out)
{
    zarn_assert(zarn_islocked());
    *out = NULL;
    uint32_t hash = types_hash(n, types);
    int64_t pos = zarn_pos_index::find(ins->event_index.slots, ins->event_index.capacity, hash,
                                       [&](uint32_t p) {
                                           const zarn_event *e = ins->events.array[p];
                                           if (e->n != n)
                                               return false;
                                           for (uint32_t j = 0; j < n; j++)
                                               if (e->types[j] != types[j])
                                                   return false;
                                           return true;
                                       });
    if (pos >= 0) {
        *out = ins->events.array[pos];
        return 0;
    }
    zarn_allocator *a = ins->allocator;
    // The record first: without it the events array keeps its capacity.
    auto *e = static_cast<zarn_event *>(a->alloc(a, sizeof(zarn_event) + sizeof(zarn_type *) * n));
    if (!e)
        return ZARN_ERR_NOMEM;
    if (zarn_pos_index::reserve(a, &ins->event_index.slots, &ins->event_index.capacity,
                                ins->events.count, [&](uint32_t p) {
                                    const zarn_event *x = ins->events.array[p];
                                    return types_hash(x->n, x->types);
                                }) != 0) {
        a->free(a, e);
        return ZARN_ERR_NOMEM;
    }
    if (ins->events.count >= ins->events.capacity) {
        uint32_t cap = ins->events.capacity ? ins->events.capacity : 1;
        while (cap <= ins->events.count && cap <= UINT32_MAX / 2)
            cap *= 2;
        auto *grown = cap > ins->events.count ? static_cast<zarn_event **>(a->realloc(
                                                     a, ins->events.array, sizeof(zarn_event *) * (size_t)cap))
                                               : nullptr;
        if (!grown) {
            a->free(a, e);
            return ZARN_ERR_NOMEM;
        }
        ins->events.array = grown;
        ins->events.capacity = cap;
    }
    e->n = n;
    for (uint32_t j = 0; j < n; j++)
        e->types[j] = types[j];
    zarn_pos_index::put(ins->event_index.slots, ins->event_index.capacity, hash, ins->events.count);
    ins->events.array[ins->events.count++] = e;
    *out = e;
    return 0;
}

} // extern "C"
