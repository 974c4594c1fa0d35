// The mirror refresh of address resolution: one mirror table per table of
// an upstream snapshot and address_resolve action, the mirror tables of an
// earlier layout dropped, and the outputs following.
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

// Whether an address_resolve action resolves an event: a snapshot of an
// aggregator of this instrument that its trigger matches.
bool resolves_addresses(zarn_ep_inst *inst, action *a, zarn_event *event)
{
    state *st = state_of(inst);
    return a->op->kind == K_ADDRESS_RESOLVE && event->types[0] == st->t_output &&
           trigger_matches(inst, a->trigger_event, event, st->trigger_map);
}

// Address resolution of an upstream snapshot, for every address_resolve
// action at once (their resolutions go into made, in action order): one
// mirror table per upstream table and action; the mirror tables of an
// earlier layout go.  The global lock is held (the entry is being built).
// Non-zero when the outputs could not follow: the event is not handled.
int mirror_refresh(zarn_ep_inst *inst, zarn_event *event, event_resolution *made)
{
    state *st = state_of(inst);
    table **list = NULL;
    uint32_t n = 0, cap = 0;
    for (action *a = st->actions; a; a = a->next) {
        if (!resolves_addresses(inst, a, event))
            continue;
        for (uint32_t p = 1; p < event->n; p++) {
            zarn_type *t = zarn_type_look_through(event->types[p]);
            if (t == zarn_type_look_through(st->t_mm_delta) || t == zarn_type_look_through(st->t_mm_no_delta))
                continue;
            zarn_error err = {};
            int rc = resolve_action(inst, a, event, NULL, (int32_t)p, made, &err);
            if (rc != 0) {
                report_resolve_failure(inst, a, &err, rc);
                zarn_error_clear(&err);
                continue;
            }
            table *target = made->ra[made->count - 1].target;
            bool listed = false;
            for (uint32_t i = 0; i < n && !listed; i++)
                listed = list[i] == target;
            if (listed)
                continue;
            if (n == cap) {
                uint32_t c = cap ? cap * 2 : 4;
                void *q = inst->allocator->realloc(inst->allocator, list, sizeof(table *) * c);
                if (!q) {
                    // It stays an ordinary table of the instance.
                    zarn_error_set(NULL, ZARN_ERR_NOMEM, "Error adding new table to mirror list");
                    report_status(inst, &zarn_error_cur);
                    continue;
                }
                list = static_cast<table **>(q);
                cap = c;
            }
            list[n++] = target;
        }
    }
    // Every entry may name a table that goes: the cache is emptied first,
    // so that the tables named by entries still running (this one runs
    // inside another event of the instance) wait for those runs to end.
    clear_cache(inst);
    table **old = st->mirrors;
    uint32_t old_count = st->mirror_count;
    st->mirrors = list;
    st->mirror_count = n;
    st->mirror_cap = cap;
    for (uint32_t i = 0; i < old_count; i++) {
        bool kept = false;
        for (uint32_t j = 0; j < n && !kept; j++)
            kept = list[j] == old[i];
        if (!kept)
            retire_table(inst, old[i]);
    }
    xfree(inst, old);
    int rc = compute_outputs(inst);
    if (rc != 0) {
        // The stored events still describe the dropped tables: nothing
        // goes out with them until the outputs are computed again.
        st->full_event = st->live_event = NULL;
        zarn_event_action_list_release(&st->full_h);
        zarn_event_action_list_release(&st->live_h);
        st->refresh_needed = 1;
    } else {
        rc = refresh_outputs(inst);
    }
    if (rc != 0)
        report_status(inst, &zarn_error_cur);
    return rc;
}

} // namespace zarn_agg
