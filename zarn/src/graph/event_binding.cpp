// Binding of incoming events to a sink's inputs (zarn_event_action_info
// with its index map), the actions sinks add to a source's list, and the
// rebuilding of a source's output lists from them.
#include <string.h>

#include "event_binding.h"
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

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
}

extern "C" {

zarn_event_action_info *zarn_ep_inst_event_action_info_find(zarn_ep_inst *inst,
                                                            zarn_event *event)
{
    for (uint32_t i = 0; i < inst->action_infos.count; i++)
        if (inst->action_infos.array[i]->event == event)
            return inst->action_infos.array[i];
    return NULL;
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
        !zarn_type_based_on(event->types[0], pattern->types[0]))
        return ZARN_ERR_LOGIC;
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
    zarn_event_action_list *list;
    zarn_event_action_list_handle h;
    int rc = zarn_event_action_list_alloc(inst, event, &list, &h);
    if (rc != 0)
        return rc;
    rc = zarn_ep_inst_get_sink_event_actions(inst, list);
    if (rc != 0) {
        zarn_event_action_list_release(&h);
        return rc;
    }
    zarn_event_action_list_swap(holder, h);
    return 0;
}

int zarn_ep_inst_refresh_outputs(zarn_ep_inst *inst, uint32_t *seen,
                                 zarn_event_action_list_handle *holders, uint32_t nholders)
{
    zarn_assert(zarn_islocked());
    uint32_t cc = inst->instrument->change_count;
    if (cc == *seen)
        return 0;
    bool rebuilt[ZARN_EP_MAX_TYPES] = {};
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++) {
        const zarn_ep_enabled_output *eo = &inst->enabled_outputs.array[i];
        if (eo->output_id >= nholders)
            continue;
        int rc = zarn_ep_inst_rebuild_output(inst, eo->event, &holders[eo->output_id]);
        if (rc != 0)
            return rc;
        if (eo->output_id < ZARN_EP_MAX_TYPES)
            rebuilt[eo->output_id] = true;
    }
    // An output that is no longer enabled must stop reaching its old sinks.
    for (uint32_t id = 0; id < nholders && id < ZARN_EP_MAX_TYPES; id++)
        if (!rebuilt[id] && holders[id])
            zarn_event_action_list_release(&holders[id]);
    // Recorded only once everything is rebuilt, so a failed refresh is
    // tried again next time.
    *seen = cc;
    return 0;
}

} // extern "C"
