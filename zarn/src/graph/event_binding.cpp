// Binding of incoming events to a sink's inputs (zarn_event_action_info
// with its index map), the actions sinks add to a source's list, and the
// rebuilding of a source's output lists from them.
#include <string.h>

#include "event_binding.h"
#include <zarn/zarn_error.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include <zarn/zarn_pos_index.h>

namespace {

// Takes map over: it is freed when the binding cannot be made.
int add_binding(zarn_ep_inst *inst, zarn_event *event, uint32_t *map,
                zarn_ep_input_handler handler, zarn_event_action_info **out)
{
    zarn_allocator *a = inst->allocator;
    *out = NULL;
    auto *info = static_cast<zarn_event_action_info *>(a->alloc(a, sizeof(zarn_event_action_info)));
    if (!info) {
        a->free(a, map);
        return ZARN_ERR_NOMEM;
    }
    auto &infos = inst->action_infos;
    auto &ix = inst->binding_index;
    if (zarn_pos_index::reserve(a, &ix.slots, &ix.capacity, infos.count, [&](uint32_t pos) {
            return zarn_pos_index::hash_ptr(infos.array[pos]->event);
        }) != 0) {
        a->free(a, info);
        a->free(a, map);
        return ZARN_ERR_NOMEM;
    }
    if (infos.count >= infos.capacity) {
        uint32_t cap = infos.capacity ? infos.capacity : 1;
        while (cap <= infos.count && cap <= UINT32_MAX / 2)
            cap *= 2;
        auto *grown = cap > infos.count ? static_cast<zarn_event_action_info **>(
                                              a->realloc(a, infos.array, sizeof(*infos.array) * (size_t)cap))
                                        : NULL;
        if (!grown) {
            a->free(a, info);
            a->free(a, map);
            return ZARN_ERR_NOMEM;
        }
        infos.array = grown;
        infos.capacity = cap;
    }
    info->inst = inst;
    info->event = event;
    info->index_map = map;
    info->handler = handler;
    info->handle = 0;
    zarn_pos_index::put(ix.slots, ix.capacity, zarn_pos_index::hash_ptr(event), infos.count);
    infos.array[infos.count++] = info;
    *out = info;
    return 0;
}

} // namespace

void zarn_ep_inst_release_bindings(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    for (uint32_t i = 0; i < inst->action_infos.count; i++) {
        zarn_event_action_info *info = inst->action_infos.array[i];
        zarn_event_action_list_release(&info->handle);
        a->free(a, info->index_map);
        a->free(a, info);
    }
    a->free(a, inst->action_infos.array);
    inst->action_infos.array = NULL;
    inst->action_infos.count = inst->action_infos.capacity = 0;
    zarn_pos_index::release(a, &inst->binding_index.slots, &inst->binding_index.capacity);
}

extern "C" {

zarn_event_action_info *zarn_ep_inst_event_action_info_find(zarn_ep_inst *inst,
                                                            zarn_event *event)
{
    auto &infos = inst->action_infos;
    int64_t pos = zarn_pos_index::find(inst->binding_index.slots, inst->binding_index.capacity,
                                       zarn_pos_index::hash_ptr(event),
                                       [&](uint32_t p) { return infos.array[p]->event == event; });
    return pos < 0 ? NULL : infos.array[pos];
}

int zarn_ep_inst_event_action_info_get(zarn_ep_inst *inst, zarn_event *event,
                                       zarn_event_action_info **out)
{
    zarn_assert(zarn_islocked());
    *out = zarn_ep_inst_event_action_info_find(inst, event);
    if (*out)
        return 0;
    const zarn_ep_spec *spec = inst->spec;
    if (spec->input_count == 0)
        return add_binding(inst, event, NULL, NULL, out);
    zarn_allocator *a = inst->allocator;
    uint32_t n = event->n;
    auto *map = static_cast<uint32_t *>(a->alloc(a, sizeof(uint32_t) * (n ? n : 1)));
    if (!map)
        return ZARN_ERR_NOMEM;
    zarn_type *wild = inst->instrument->wildcard;
    for (uint32_t i = 0; i < spec->input_count; i++) {
        zarn_event *in = inst->input_events[i];
        if (!in || n < in->n)
            continue;
        memset(map, 0, sizeof(uint32_t) * (n ? n : 1));
        if (in->n > 0 && !zarn_type_based_on(event->types[0], in->types[0]) &&
            in->types[0] != wild)
            continue;
        bool ok = true;
        for (uint32_t j = 1; j < in->n && ok; j++) {
            if (in->types[j] == wild) {
                map[j] = 1;
                continue;
            }
            uint32_t k = 1;
            while (k < n && !zarn_type_based_on(event->types[k], in->types[j]))
                k++;
            if (k < n)
                map[j] = k;
            else
                ok = false;
        }
        if (ok)
            return add_binding(inst, event, map, spec->inputs[i].handler, out);
    }
    a->free(a, map);
    return 0;
}

int zarn_ep_inst_event_action_info_get2(zarn_ep_inst *inst, zarn_event *event,
                                        zarn_event *pattern, zarn_ep_input_handler handler,
                                        zarn_event_action_info **out)
{
    zarn_assert(zarn_islocked());
    *out = zarn_ep_inst_event_action_info_find(inst, event);
    if (*out)
        return 0;
    if (!pattern || pattern->n == 0 || event->n == 0 ||
        !zarn_type_based_on(event->types[0], pattern->types[0])) {
        char *ev = zarn_ep_event_name(inst->allocator, event);
        char *pat = zarn_ep_event_name(inst->allocator, pattern);
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "%s: event %s is not based on the pattern %s",
                       inst->spec && inst->spec->name ? inst->spec->name : "?", ev ? ev : "?",
                       pat ? pat : "?");
        if (ev)
            inst->allocator->free(inst->allocator, ev);
        if (pat)
            inst->allocator->free(inst->allocator, pat);
        return ZARN_ERR_LOGIC;
    }
    zarn_allocator *a = inst->allocator;
    uint32_t m = pattern->n;
    auto *map = static_cast<uint32_t *>(a->alloc(a, sizeof(uint32_t) * (m + 1)));
    if (!map)
        return ZARN_ERR_NOMEM;
    map[0] = 0;
    for (uint32_t j = 1; j < m; j++) {
        map[j] = ZARN_EP_MAP_NONE;
        for (uint32_t k = 1; k < event->n; k++) {
            if (zarn_type_based_on(event->types[k], pattern->types[j])) {
                map[j] = k;
                break;
            }
        }
    }
    map[m] = ZARN_EP_MAP_END;
    return add_binding(inst, event, map, handler, out);
}

int zarn_ep_inst_get_sink_event_actions(zarn_ep_inst *source, zarn_event_action_list *list)
{
    zarn_assert(zarn_islocked());
    for (zarn_ep_conn *c = source->outgoing; c; c = c->out_next) {
        const zarn_ep_spec *s = c->sink->spec;
        if (!s->get_sink_event_actions)
            continue;
        int rc = s->get_sink_event_actions(c->sink, list->event, list);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int zarn_ep_inst_rebuild_output(zarn_ep_inst *inst, zarn_event *event,
                                zarn_event_action_list_handle *holder)
{
    zarn_assert(zarn_islocked());
    // Without sinks there is nothing to collect: no list, no slot.  So a
    // graph taken apart gives its slots back without needing any.
    if (!inst->outgoing) {
        zarn_event_action_list_release(holder);
        return 0;
    }
    zarn_event_action_list *list;
    int rc = zarn_event_action_list_create(inst, event, &list);
    if (rc != 0)
        return rc;
    rc = zarn_ep_inst_get_sink_event_actions(inst, list);
    if (rc != 0) {
        zarn_event_action_list_discard(list);
        return rc;
    }
    if (list->count == 0) {
        zarn_event_action_list_discard(list);
        zarn_event_action_list_release(holder);
        return 0;
    }
    rc = zarn_event_action_list_publish(holder, list);
    if (rc == ZARN_ERR_TABLE_FULL && *holder) {
        // The list replaced frees a slot unless a dispatch still runs on
        // it; events of this output are dropped until the new one is in.
        zarn_event_action_list_release(holder);
        rc = zarn_event_action_list_publish(holder, list);
    }
    if (rc != 0) {
        zarn_event_action_list_discard(list);
        // Only the first failure of a call chain is described, so a
        // refresh of many lists adds one message, not one per list.
        if (zarn_error_cur.code != 0)
            return rc;
        char *name = zarn_ep_event_name(inst->allocator, event);
        zarn_error_set(NULL, rc, "%s: no action list for event %s (all %u in use)",
                       inst->spec && inst->spec->name ? inst->spec->name : "", name ? name : "?",
                       ZARN_EAL_LISTS);
        if (name)
            inst->allocator->free(inst->allocator, name);
    }
    return rc;
}

int zarn_ep_inst_refresh_outputs(zarn_ep_inst *inst, uint32_t *seen,
                                 zarn_event_action_list_handle *holders, uint32_t nholders)
{
    zarn_assert(zarn_islocked());
    uint32_t cc = inst->instrument->change_count;
    if (cc == *seen)
        return 0;
    // Which output ids are enabled, for any number of outputs.
    uint32_t words = (uint32_t)(((uint64_t)nholders + 31) / 32);
    uint32_t small[8];
    uint32_t *enabled = small;
    zarn_allocator *a = inst->allocator;
    if (words > 8) {
        enabled = static_cast<uint32_t *>(a->alloc(a, (size_t)words * sizeof(uint32_t)));
        if (!enabled)
            return ZARN_ERR_NOMEM;
    }
    memset(enabled, 0, (size_t)words * sizeof(uint32_t));
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++) {
        uint32_t id = inst->enabled_outputs.array[i].output_id;
        if (id < nholders)
            enabled[id / 32] |= 1u << (id % 32);
    }
    // An output that is no longer enabled must stop reaching its old
    // sinks; its slot is given back before any new list takes one.
    for (uint32_t id = 0; id < nholders; id++)
        if (!(enabled[id / 32] & (1u << (id % 32))) && holders[id])
            zarn_event_action_list_release(&holders[id]);
    if (enabled != small)
        a->free(a, enabled);
    int first = 0;
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++) {
        const zarn_ep_enabled_output *eo = &inst->enabled_outputs.array[i];
        if (eo->output_id >= nholders)
            continue;
        int rc = zarn_ep_inst_rebuild_output(inst, eo->event, &holders[eo->output_id]);
        if (rc == 0)
            continue;
        if (!first)
            first = rc;
        if (rc != ZARN_ERR_TABLE_FULL)
            return first;
    }
    // Recorded only once everything is rebuilt, so a failed refresh is
    // tried again next time.
    if (!first)
        *seen = cc;
    return first;
}

char *zarn_ep_event_name(zarn_allocator *allocator, const zarn_event *event)
{
    if (!allocator || !event)
        return NULL;
    bbuf b;
    bbuf_init(&b, allocator);
    int rc = 0;
    for (uint32_t i = 0; rc == 0 && i < event->n; i++) {
        char *ref = event->types[i] ? zarn_type_ref_str(event->types[i]) : NULL;
        if (i)
            rc = bbuf_append_str(&b, ",");
        if (rc == 0)
            rc = bbuf_append_str(&b, ref ? ref : "?");
        if (ref) {
            zarn_allocator *ta = zarn_type_allocator(event->types[i]);
            if (ta)
                ta->free(ta, ref);
        }
    }
    if (rc == 0)
        rc = bbuf_terminate(&b);
    if (rc != 0) {
        bbuf_release(&b);
        return NULL;
    }
    return b.buf;
}

} // extern "C"
