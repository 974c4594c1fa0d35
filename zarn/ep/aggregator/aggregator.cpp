// zarn_aggregator: the processor record and an instance's life: its
// types, create (with the settings applied), delete, start and stop, the
// sink actions it installs on its sources, the thread-context notice, the
// registration (which hands the table and action calls to the script
// language), and the instance's growable buffers.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

extern "C" {
int zarn_aggregator_debug;
}

namespace zarn_agg {

namespace {

#define SETVAL(s, t) "S[zarn.setval_" s ",v[is_set,?]v[value," t "]]"

const char k_types[] =
    "S[zarn_timer.timer]"
    "S[zarn.start]"
    "S[zarn.stop]"
    "N[zarn.setting]"
    "N[zarn.AGGREGATE_TYPE]"
    "N[zarn.SUM,,n[zarn.AGGREGATE_TYPE]]"
    "N[zarn.SET,,n[zarn.AGGREGATE_TYPE]]"
    "N[zarn.MIN,,n[zarn.AGGREGATE_TYPE]]"
    "N[zarn.MAX,,n[zarn.AGGREGATE_TYPE]]"
    "N[zarn.AVG,,n[zarn.AGGREGATE_TYPE]]"
    "N[zarn.CUMULATIVE,,n[zarn.AGGREGATE_TYPE]]"
    SETVAL("q", "q") SETVAL("Q", "Q") SETVAL("d", "d") SETVAL("bool", "?") SETVAL("s", "s")
    SETVAL("b", "b")
    "S[zarn.avgval_q,v[count,q]v[total,q]]"
    "S[zarn.avgval_Q,v[count,Q]v[total,Q]]"
    "S[zarn.avgval_d,v[count,q]v[total,d]]"
    "S[zarn_aggregator.aggregator]"
    "S[zarn.wildcard]"
    "N[zarn.PRIVATE]"
    "N[zarn.PERSISTENT]"
    "N[AGGREGATOR_TABLE]"
    "N[zarn.TABLE_NAME,v[name,s]]"
    "N[zarn.ADDRESS]"
    "N[zarn.CAPABILITY]"
    "N[zarn_aggregator.BUCKETING,,n[zarn.CAPABILITY]]"
    "N[zarn_aggregator.SYMRESOLVE,,n[zarn.CAPABILITY]]"
    "S[zarn.mm_delta_entry,v[start_addr,Q,n[zarn.ADDRESS]]v[len,Q]v[file_offset,Q]v[file_name,s]]"
    "S[zarn.mm_delta,v[delta_list,a[t[zarn.mm_delta_entry]]]]"
    "S[zarn.mm_no_delta,,n[zarn.PRIVATE]]"
    "S[normalized_symbol_entry,k[index,Q]v[name,s]v[object_name,s]v[object_address,Q,n[zarn.ADDRESS]]]"
    "S[normalized_symbol_entry_ext,k[index,Q]v[name,s]v[object_name,s]v[object_address,Q,n[zarn."
    "ADDRESS]]v[symbol_lineinfo_index,Q]]"
    "S[normalized_lineinfo_entry,k[index,Q]v[line,Q]v[column,Q]v[file_name,s]]"
    "S[zarn.mm_sym_resolve_fields,v[object_name,s]v[object_address,Q]v[symbol_name,s]v[symbol_offset,"
    "Q]v[symbol_index,Q]v[lineinfo_index,Q]v[stack_index,Q]v[original_address,Q]v[source_name,s]v["
    "line_number,Q]v[column_number,Q]]"
    "N[zarn.callstack]"
    "N[zarn.address_space_id]"
    "N[zarn.memory_map_generation]"
    "S[zarn_aggregator.required_generic_symresolve_natures,,n[zarn.callstack]n[zarn.address_space_id]"
    "n[zarn.memory_map_generation]]"
    "S[zarn_aggregator.workarea,v[del_tables,a[s],n[zarn.setting]]v[del_actions,a[a[s]],n[zarn."
    "setting]]v[add_types,a[s],n[zarn.setting]]v[add_tables,a[s],n[zarn.setting]]v[add_actions,a[a["
    "s]],n[zarn.setting]],n[zarn_aggregator.BUCKETING]n[zarn_aggregator.SYMRESOLVE]]";

void agg_delete(zarn_ep_inst *inst);

int agg_create(zarn_ep_inst *inst)
{
    const char *env = getenv("ZARN_AGGREGATOR_DEBUG");
    if (env) {
        errno = 0;
        char *end;
        zarn_aggregator_debug = (int)strtol(env, &end, 0);
    }
    state *st = zarn_ep_kit::private_new<state>(inst);
    if (!st)
        return ZARN_ERR_NOMEM;
    st->row_epoch = 1;
    zarn_instrument *ins = inst->instrument;
    int rc;
    zarn_type *t;
    zarn_event *ev;
    static const char *const k_own[] = {"t[zarn.mm_delta]", "t[zarn.mm_no_delta]",
                                        "t[normalized_symbol_entry]",
                                        "t[normalized_symbol_entry_ext]",
                                        "t[normalized_lineinfo_entry]", "t[zarn.TABLE_NAME]",
                                        "t[AGGREGATOR_TABLE]", "t[zarn_aggregator.aggregator]"};
    zarn_type **own[] = {&st->t_mm_delta, &st->t_mm_no_delta, &st->t_sym, &st->t_sym_ext,
                         &st->t_lineinfo, &st->t_table_name, &st->t_agg_table, &st->t_output};
    if ((rc = parse_text(inst, "S[zarn.start]", &t)) != 0 ||
        (rc = zarn_cfg_get_event(ins, 1, &t, &ev)) != 0 ||
        (rc = zarn_ep_inst_event_action_info_get2(inst, ev, ev, NULL, &st->start_info)) != 0)
        goto fail;
    if ((rc = parse_text(inst, "S[zarn.stop]", &t)) != 0 ||
        (rc = zarn_cfg_get_event(ins, 1, &t, &ev)) != 0 ||
        (rc = zarn_ep_inst_event_action_info_get2(inst, ev, ev, NULL, &st->stop_info)) != 0)
        goto fail;
    for (size_t i = 0; i < sizeof own / sizeof own[0]; i++)
        if ((rc = parse_text(inst, k_own[i], own[i])) != 0)
            goto fail;
    if ((rc = zarn_builtin_type(ins->namespace_, ZARN_KIND_BOOL, &st->t_bool)) != 0)
        goto fail;
    declare_variant_types(inst);
    if ((rc = grow_typelist(inst, 1)) != 0 || (rc = grow_slots(inst, 1)) != 0)
        goto fail;
    st->ops = aggregator_symresolve_ops();
    if ((rc = apply_settings(inst)) != 0 || (!st->outputs_computed && (rc = compute_outputs(inst)) != 0)) {
        agg_delete(inst);
        return rc;
    }
    return 0;
fail:
    agg_delete(inst);
    return rc;
}

void agg_delete(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    if (!st)
        return;
    distinct_release(inst);
    xfree(inst, st->typelist);
    xfree(inst, st->slots);
    zarn_event_action_list_release(&st->full_h);
    zarn_event_action_list_release(&st->live_h);
    clear_cache(inst);
    free_retired(inst);
    while (st->tables) {
        table *t = st->tables;
        unlink_table(st, t);
        free_table(inst, t);
    }
    while (st->actions) {
        action *a = st->actions;
        unlink_action(st, a);
        free_action(inst, a);
    }
    if (st->sr && st->ops)
        st->ops->actions_delete(st->sr);
    xfree(inst, st->trigger_map);
    xfree(inst, st->mirrors);
    zarn_ep_kit::private_delete(inst);
}

// Start and stop feed the instance's own actions the events of
// "zarn.start" and "zarn.stop".
int agg_start(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    zarn_ep_inst_state_started(inst);
    executor(st->start_info, NULL);
    return 0;
}

int agg_stop(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    // The owner was asked to stop first; its thread may still be inside
    // an event, which the stop actions must come after.
    settle_owner(inst);
    executor(st->stop_info, NULL);
    zarn_ep_inst_state_stopped(inst);
    return 0;
}

// The executor goes on a source's list once, when some action concerns
// the event.
int agg_get_sink_event_actions(zarn_ep_inst *sink, zarn_event *event, zarn_event_action_list *list)
{
    state *st = state_of(sink);
    bool match = false;
    uint32_t local[ZARN_EP_MAX_TYPES];
    uint32_t *map = event->n <= ZARN_EP_MAX_TYPES ? local : NULL;
    for (action *a = st->actions; a && !match; a = a->next) {
        if (per_table_trigger(a)) {
            for (uint32_t p = 0; p < event->n && !match; p++)
                match = table_trigger_matches(st, a, event->types[p]);
        } else if (map) {
            match = trigger_matches(sink, a->trigger_event, event, map);
        }
    }
    if (!match)
        return 0;
    zarn_event_action_info *info;
    int rc = zarn_ep_inst_event_action_info_get(sink, event, &info);
    if (rc != 0 || !info)
        return rc;
    return zarn_add_event_action(sink, list, run_executor, info);
}

// A started owner may have run events whose resolutions no longer hold.
void agg_thread_context_changed(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    zarn_thread_ctx c = inst->input_ctx;
    if (c == ZARN_CTX_UNKNOWN || c == ZARN_CTX_NONE || c == ZARN_CTX_SESSION)
        return;
    zarn_ep_inst *owner = reinterpret_cast<zarn_ep_inst *>(c);
    if (owner->state == ZARN_EP_STARTED)
        clear_cache(inst);
    else if (owner->state != ZARN_EP_STOPPED)
        return;
    int rc = refresh_outputs(inst);
    if (rc != 0)
        zarn_dispatch_error(inst, rc);
}

const char *const k_inputs_types[] = {"t[zarn.wildcard]"};
const zarn_ep_input k_inputs[] = {{1, k_inputs_types, NULL}};
const zarn_ep_output k_outputs[] = {{"t[zarn_aggregator.aggregator]", 0, 0}};

zarn_ep_kit::registration g_registration;

// What the script language calls for its table and action statements.
const zarn_script_table_calls k_script_calls = {
    "zarn_aggregator",
    zarn_aggregator_ep_table_create,
    zarn_aggregator_ep_action_add,
};

} // namespace

zarn_ep_spec spec = {
    .name = "zarn_aggregator",
    .create = agg_create,
    .delete_ = agg_delete,
    .start = agg_start,
    .stop = agg_stop,
    .get_sink_event_actions = agg_get_sink_event_actions,
    .refresh_output_event_actions = refresh_outputs,
    .inject_event = NULL,
    .types = k_types,
    .workarea = "t[zarn_aggregator.workarea]",
    .input_count = 1,
    .inputs = k_inputs,
    .output_count = 1,
    .outputs = k_outputs,
    .orthogonal_type_count = 0,
    .orthogonal_types = NULL,
    .update_settings = update_settings,
    .thread_context_changed = agg_thread_context_changed,
};

int parse_text(zarn_ep_inst *inst, const char *text, zarn_type **out)
{
    const char *cur = text;
    *out = NULL;
    int rc = zarn_type_parse2(inst->instrument->namespace_, &cur, NULL, out);
    if (rc == 0 && !*out)
        rc = ZARN_ERR_TYPE_STRING;
    return rc;
}

bool is_aggregator(zarn_ep_inst *inst) { return inst && inst->spec == &spec && inst->private_; }

// An owner asked to stop has its thread end the event it is in and say so
// under the lock: the wait releases it.  The context is read anew after
// each wait, as the graph may change meanwhile.
void settle_owner(zarn_ep_inst *inst)
{
    for (;;) {
        zarn_thread_ctx c = inst->input_ctx;
        if (c == ZARN_CTX_UNKNOWN || c == ZARN_CTX_NONE || c == ZARN_CTX_SESSION ||
            reinterpret_cast<zarn_ep_inst *>(c)->state != ZARN_EP_STOPPING)
            return;
        zarn_notify_wait();
    }
}

bool owner_stopped(zarn_ep_inst *inst)
{
    // A stopped instance may be deleted while the lock is released.
    if (inst->state != ZARN_EP_STOPPED)
        settle_owner(inst);
    zarn_thread_ctx c = inst->input_ctx;
    if (c == ZARN_CTX_UNKNOWN || c == ZARN_CTX_NONE || c == ZARN_CTX_SESSION)
        return true;
    return reinterpret_cast<zarn_ep_inst *>(c)->state == ZARN_EP_STOPPED;
}

void *xalloc(zarn_ep_inst *inst, size_t n) { return inst->allocator->alloc(inst->allocator, n); }

void xfree(zarn_ep_inst *inst, void *p)
{
    if (p)
        inst->allocator->free(inst->allocator, p);
}

int grow_typelist(zarn_ep_inst *inst, uint32_t n)
{
    state *st = state_of(inst);
    if (n <= st->typelist_cap)
        return 0;
    uint32_t cap = st->typelist_cap ? st->typelist_cap : 1;
    while (cap < n)
        cap *= 2;
    void *p = inst->allocator->realloc(inst->allocator, st->typelist, sizeof(void *) * (size_t)cap);
    if (!p)
        return ZARN_ERR_NOMEM;
    st->typelist = static_cast<void **>(p);
    st->typelist_cap = cap;
    return 0;
}

int grow_slots(zarn_ep_inst *inst, uint32_t n)
{
    state *st = state_of(inst);
    if (n <= st->slots_cap)
        return 0;
    uint32_t cap = st->slots_cap ? st->slots_cap : 1;
    while (cap < n)
        cap *= 2;
    void *p = inst->allocator->realloc(inst->allocator, st->slots, sizeof(zarn_slot) * (size_t)cap);
    if (!p)
        return ZARN_ERR_NOMEM;
    st->slots = static_cast<zarn_slot *>(p);
    memset(st->slots + st->slots_cap, 0, sizeof(zarn_slot) * (size_t)(cap - st->slots_cap));
    st->slots_cap = cap;
    return 0;
}

} // namespace zarn_agg

using namespace zarn_agg;

extern "C" {

int zarn_aggregator_ep_register(void)
{
    g_registration.spec = &spec;
    int rc = g_registration.add();
    if (rc == 0)
        zarn_script_table_calls_register(&k_script_calls);
    return rc;
}

int zarn_aggregator_ep_unregister(void)
{
    zarn_script_table_calls_register(NULL);
    return g_registration.remove();
}

} // extern "C"
