// Event-processor instances: creation with settings, connections, the
// state machine and output enabling.  The sort of the instances with their
// thread contexts is in inst_sort.cpp; incoming events are bound to inputs
// in event_binding.cpp.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "action_list.h"
#include "calls_in_progress.h"
#include "event_binding.h"
#include "inst_sort.h"

namespace {

zarn_ep_inst *last_inst(zarn_instrument *ins) { return ins->inst_tail; }

// How messages name an instance: by its processor.
const char *spec_name(const zarn_ep_spec *spec) { return spec && spec->name ? spec->name : "?"; }
const char *inst_name(const zarn_ep_inst *inst) { return inst ? spec_name(inst->spec) : "?"; }

const char *state_name(int32_t state)
{
    switch (state) {
    case ZARN_EP_CONSTRUCTING:
        return "constructing";
    case ZARN_EP_STOPPED:
        return "stopped";
    case ZARN_EP_STARTED:
        return "started";
    case ZARN_EP_STOPPING:
        return "stopping";
    case ZARN_EP_STARTING:
        return "starting";
    case ZARN_EP_DELETING:
        return "being deleted";
    }
    return "in no known state";
}

// The event's types as a message names them.
struct event_text {
    zarn_allocator *a;
    char *text;
    event_text(const zarn_ep_inst *inst, const zarn_event *event)
        : a(inst->allocator), text(zarn_ep_event_name(inst->allocator, event))
    {
    }
    ~event_text()
    {
        if (text)
            a->free(a, text);
    }
    const char *str() const { return text ? text : "?"; }
};

void free_arrays(zarn_ep_inst *inst)
{
    zarn_allocator *a = inst->allocator;
    a->free(a, inst->input_events);
    a->free(a, inst->output_types);
    a->free(a, inst->orthogonal_types);
    inst->input_events = NULL;
    inst->output_types = NULL;
    inst->orthogonal_types = NULL;
}

// Everything but the processor's own delete: bindings with their forwarding
// lists, enabled outputs, workarea, instrument link, type arrays, record.
void teardown(zarn_ep_inst *inst, bool linked)
{
    zarn_allocator *a = inst->allocator;
    zarn_ep_inst_release_bindings(inst);
    a->free(a, inst->enabled_outputs.array);
    if (inst->workarea)
        zarn_value_delete(inst->workarea);
    if (linked)
        zarn_ep_inst_unlink(inst);
    free_arrays(inst);
    a->free(a, inst);
}

// Parses one type text into the instrument's namespace; a text that
// declares nothing gives ZARN_ERR_LOGIC, said in the error object when
// `what` names the text for a message.
int parse_one(zarn_namespace *ns, const char *text, zarn_type **out, const zarn_ep_spec *spec = NULL,
              const char *what = NULL)
{
    *out = NULL;
    const char *cur = text;
    int rc = zarn_type_parse2(ns, &cur, NULL, out);
    if (rc != 0)
        return rc;
    if (*out)
        return 0;
    if (what)
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "processor '%s': its %s \"%s\" declares no type",
                       spec_name(spec), what, text ? text : "");
    return ZARN_ERR_LOGIC;
}

template <typename T>
T *alloc_array(zarn_allocator *a, uint32_t n)
{
    if (n == 0)
        return NULL;
    auto *p = static_cast<T *>(a->alloc(a, sizeof(T) * n));
    if (p)
        memset(p, 0, sizeof(T) * n);
    return p;
}

// Grows {capacity, count, array} by the library's doubling rule.
template <typename T>
int grow(zarn_allocator *a, uint32_t *capacity, uint32_t count, T **array)
{
    if (count < *capacity)
        return 0;
    uint32_t cap = *capacity ? *capacity : 1;
    while (cap <= count) {
        if (cap > UINT32_MAX / 2)
            return ZARN_ERR_NOMEM;
        cap *= 2;
    }
    auto *p = static_cast<T *>(a->realloc(a, *array, sizeof(T) * (size_t)cap));
    if (!p)
        return ZARN_ERR_NOMEM;
    *array = p;
    *capacity = cap;
    return 0;
}

// In both connection lists the head's prev link names the tail, so that a
// connection is appended in O(1); the tail's next link is NULL.
void unlink_conn(zarn_ep_conn *c)
{
    zarn_ep_inst *sink = c->sink, *src = c->source;
    if (sink->incoming == c) {
        sink->incoming = c->in_next;
        if (c->in_next)
            c->in_next->in_prev = c->in_prev;
    } else {
        c->in_prev->in_next = c->in_next;
        if (c->in_next)
            c->in_next->in_prev = c->in_prev;
        else
            sink->incoming->in_prev = c->in_prev;
    }
    if (src->outgoing == c) {
        src->outgoing = c->out_next;
        if (c->out_next)
            c->out_next->out_prev = c->out_prev;
    } else {
        c->out_prev->out_next = c->out_next;
        if (c->out_next)
            c->out_next->out_prev = c->out_prev;
        else
            src->outgoing->out_prev = c->out_prev;
    }
}

void remove_conn(zarn_ep_conn *c)
{
    zarn_ep_inst *src = c->source;
    unlink_conn(c);
    // Contexts may change; the next connection sorts from scratch.
    src->instrument->sorted = 0;
    src->instrument->change_count++;
    src->allocator->free(src->allocator, c);
}

void notify_dependents(zarn_ep_inst *inst)
{
    if (!(inst->flags & ZARN_EP_OUTPUT_INST_THREAD))
        return;
    for (zarn_ep_inst *i = inst->instrument->instances; i; i = i->inst_next)
        if (i->input_ctx == (zarn_thread_ctx)inst && i->spec->thread_context_changed)
            i->spec->thread_context_changed(i);
}

// Binds $N of a filter expression to the N-th type of the event.
zarn_expr *bind_arg(zarn_value_context *ctx, zarn_expr *node)
{
    if (!node || node->type || !ctx->args)
        return node;
    uint32_t idx = (uint32_t)node->a;
    if (ctx->arg_map)
        idx = ctx->arg_map[idx];
    if (idx < ctx->args->count)
        node->type = ctx->args->types[idx];
    return node;
}

int filter_resolves(zarn_ep_inst *inst, zarn_event *event, zarn_type *filter)
{
    zarn_ident *id = filter->ident;
    if (!id || !id->expr)
        return 0;
    zarn_allocator *a = inst->allocator;
    zarn_value_context *ctx = zarn_value_context_create(a);
    if (!ctx)
        return 0;
    zarn_type_list args = {event->n, event->types};
    ctx->ns = inst->instrument->namespace_;
    ctx->args = &args;
    ctx->arg_cb = bind_arg;
    zarn_expr *copy = zarn_expr_copy(a, id->expr);
    int ok = 0;
    if (copy) {
        zarn_expr *r = zarn_expr_resolve(ctx, copy);
        ok = r && r->type;
        if (r)
            zarn_expr_free(a, r);
    }
    zarn_value_context_delete(ctx);
    return ok;
}

int check_further_types(zarn_ep_inst *inst, const zarn_ep_output *out, zarn_event *event, bool quiet)
{
    const zarn_ep_spec *spec = inst->spec;
    uint32_t nallowed;
    const uint32_t *indices = NULL;
    if (spec->od_set_count > 0) {
        if (out->od_set >= spec->od_set_count) {
            if (event->n <= 1)
                return 0;
            if (!quiet)
                zarn_error_set(NULL, ZARN_ERR_LOGIC, "'%s': the output for event %s takes no further types",
                               inst_name(inst), event_text(inst, event).str());
            return ZARN_ERR_LOGIC;
        }
        nallowed = spec->od_sets[out->od_set].n;
        indices = spec->od_sets[out->od_set].indices;
    } else {
        nallowed = spec->orthogonal_type_count;
    }
    uint32_t pos = 1;
    for (uint32_t k = 0; k < nallowed && pos < event->n; k++) {
        uint32_t oi = indices ? indices[k] : k;
        if (oi >= spec->orthogonal_type_count)
            continue;
        zarn_type *allowed = inst->orthogonal_types[oi];
        while (pos < event->n) {
            zarn_type *et = event->types[pos];
            if (zarn_type_based_on(et, allowed)) {
                pos++;
                continue;
            }
            if (et && et->kind == ZARN_KIND_FILTER) {
                if (!filter_resolves(inst, event, et)) {
                    if (quiet)
                        return ZARN_ERR_LOGIC;
                    char *ref = zarn_type_ref_str(et);
                    zarn_error_set(NULL, ZARN_ERR_LOGIC,
                                   "error resolving filter expression entry: %s",
                                   ref ? ref : "");
                    if (ref)
                        inst->allocator->free(inst->allocator, ref);
                    return ZARN_ERR_LOGIC;
                }
                pos++;
                continue;
            }
            break;
        }
    }
    if (pos >= event->n)
        return 0;
    if (!quiet)
        zarn_error_set(NULL, ZARN_ERR_LOGIC,
                       "'%s': the output for event %s does not take all its further types",
                       inst_name(inst), event_text(inst, event).str());
    return ZARN_ERR_LOGIC;
}

// The starts and stops that are running a processor's operation, which
// may release the lock while it waits for the instance's worker.
call_in_progress<zarn_ep_inst> *g_running;

bool call_running(const zarn_ep_inst *inst) { return call_in_progress<zarn_ep_inst>::running(g_running, inst); }

// 0 when inst may be deleted now, else the refusal, said in the error object.
int deletable(const zarn_ep_inst *inst)
{
    if (inst->state != ZARN_EP_STOPPED) {
        zarn_error_set(NULL, ZARN_ERR_STATE, "cannot delete '%s' while it is %s", inst_name(inst),
                       state_name(inst->state));
        return ZARN_ERR_STATE;
    }
    if (inst->incoming || inst->outgoing) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot delete '%s' while it is connected",
                       inst_name(inst));
        return ZARN_ERR_LOGIC;
    }
    // Stopped already by its worker, but the call that asked for it still
    // waits on the worker and returns through the instance.
    if (call_running(inst)) {
        zarn_error_set(NULL, ZARN_ERR_STATE, "cannot delete '%s' while a start or stop of it runs",
                       inst_name(inst));
        return ZARN_ERR_STATE;
    }
    return 0;
}

// enable_output_event; `quiet` leaves the error object alone, for callers
// that try outputs one by one.
int enable_output(zarn_ep_inst *inst, zarn_event *event, bool quiet)
{
    if (!event || event->n == 0) {
        if (!quiet)
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "'%s': no event to enable", inst_name(inst));
        return ZARN_ERR_LOGIC;
    }
    const zarn_ep_spec *spec = inst->spec;
    const zarn_ep_output *out = NULL;
    for (uint32_t i = 0; i < spec->output_count; i++) {
        if (zarn_type_based_on(event->types[0], inst->output_types[i])) {
            out = &spec->outputs[i];
            break;
        }
    }
    if (!out) {
        if (!quiet)
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "'%s' has no output for event %s", inst_name(inst),
                           event_text(inst, event).str());
        return ZARN_ERR_LOGIC;
    }
    int rc = check_further_types(inst, out, event, quiet);
    if (rc != 0)
        return rc;
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++)
        if (inst->enabled_outputs.array[i].event == event)
            return 0;
    if (grow(inst->allocator, &inst->enabled_outputs.capacity, inst->enabled_outputs.count,
             &inst->enabled_outputs.array) != 0)
        return ZARN_ERR_NOMEM;
    inst->enabled_outputs.array[inst->enabled_outputs.count].event = event;
    inst->enabled_outputs.array[inst->enabled_outputs.count].output_id = out->output_id;
    inst->enabled_outputs.count++;
    inst->instrument->change_count++;
    return 0;
}

} // namespace

extern "C" {

int zarn_ep_inst_create(zarn_instrument *instrument, const zarn_ep_spec *spec, uint32_t count,
                        const zarn_ep_setting *settings, zarn_ep_inst **out)
{
    zarn_assert(zarn_islocked());
    *out = NULL;
    if (!instrument || !spec) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot create an instance %s",
                       !spec ? "of a NULL processor record" : "in a NULL instrument");
        return ZARN_ERR_LOGIC;
    }
    zarn_allocator *a = instrument->allocator;
    zarn_namespace *ns = instrument->namespace_;
    auto *inst = static_cast<zarn_ep_inst *>(a->alloc(a, sizeof(zarn_ep_inst)));
    if (!inst)
        return ZARN_ERR_NOMEM;
    memset(inst, 0, sizeof *inst);
    inst->state = ZARN_EP_CONSTRUCTING;
    inst->allocator = a;
    inst->spec = spec;
    inst->instrument = instrument;

    int rc = 0;
    zarn_type *t = NULL;
    if (spec->types) {
        const char *cur = spec->types;
        rc = zarn_type_parse2(ns, &cur, NULL, &t);
        if (rc != 0)
            goto fail;
    }
    if (spec->workarea) {
        rc = parse_one(ns, spec->workarea, &inst->workarea_type, spec, "workarea");
        if (rc != 0)
            goto fail;
        zarn_ident *id = inst->workarea_type->ident;
        if (zarn_find_nature_str(id, "N[zarn.input_any_ctx]"))
            inst->flags |= ZARN_EP_INPUT_ANY_CTX;
        if (zarn_find_nature_str(id, "N[zarn.output_inst_thread]"))
            inst->flags |= ZARN_EP_OUTPUT_INST_THREAD;
        if (zarn_find_nature_str(id, "N[zarn.output_session_thread]"))
            inst->flags |= ZARN_EP_OUTPUT_SESSION_THREAD;
    }
    if (spec->input_count) {
        inst->input_events = alloc_array<zarn_event *>(a, spec->input_count);
        if (!inst->input_events) {
            rc = ZARN_ERR_NOMEM;
            goto fail;
        }
        for (uint32_t i = 0; i < spec->input_count; i++) {
            const zarn_ep_input *in = &spec->inputs[i];
            if (in->n > ZARN_EP_MAX_TYPES) {
                zarn_error_set(NULL, ZARN_ERR_TYPE_STRING,
                               "processor '%s': input %u has %u types, more than %u", spec_name(spec),
                               i, in->n, ZARN_EP_MAX_TYPES);
                rc = ZARN_ERR_TYPE_STRING;
                goto fail;
            }
            zarn_type *types[ZARN_EP_MAX_TYPES];
            for (uint32_t j = 0; j < in->n; j++) {
                rc = parse_one(ns, in->types[j], &types[j], spec, "input type");
                if (rc != 0)
                    goto fail;
            }
            rc = zarn_cfg_get_event(instrument, in->n, types, &inst->input_events[i]);
            if (rc != 0)
                goto fail;
        }
    }
    if (spec->output_count) {
        inst->output_types = alloc_array<zarn_type *>(a, spec->output_count);
        if (!inst->output_types) {
            rc = ZARN_ERR_NOMEM;
            goto fail;
        }
        for (uint32_t i = 0; i < spec->output_count; i++) {
            rc = parse_one(ns, spec->outputs[i].type, &inst->output_types[i], spec, "output type");
            if (rc != 0)
                goto fail;
        }
    }
    if (spec->orthogonal_type_count) {
        inst->orthogonal_types = alloc_array<zarn_type *>(a, spec->orthogonal_type_count);
        if (!inst->orthogonal_types) {
            rc = ZARN_ERR_NOMEM;
            goto fail;
        }
        for (uint32_t i = 0; i < spec->orthogonal_type_count; i++) {
            rc = parse_one(ns, spec->orthogonal_types[i], &inst->orthogonal_types[i], spec,
                           "orthogonal type");
            if (rc != 0)
                goto fail;
        }
    }
    if (inst->workarea_type) {
        rc = zarn_value_create2(inst->workarea_type, NULL, &inst->workarea);
        if (rc != 0)
            goto fail;
    }
    if (count > 0 && settings) {
        if (!inst->workarea) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "processor '%s' has no workarea to take settings",
                           spec_name(spec));
            rc = ZARN_ERR_LOGIC;
            goto fail;
        }
        // Stored with the allocator the workarea releases its members with,
        // which need not be the instance's.
        zarn_allocator *wa = zarn_type_allocator(inst->workarea_type);
        for (uint32_t i = 0; i < count; i++) {
            zarn_attr *at = zarn_type_attr_by_name(inst->workarea_type, settings[i].name);
            if (!at || (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)) {
                zarn_error_set(NULL, ZARN_ERR_LOGIC, "processor '%s' has no setting '%s'",
                               spec_name(spec), settings[i].name ? settings[i].name : "");
                rc = ZARN_ERR_LOGIC;
                goto fail;
            }
            rc = zarn_value_store(inst->workarea_type, zarn_value_data(inst->workarea),
                                  settings[i].name, &settings[i].value, wa);
            if (rc != 0)
                goto fail;
        }
    }
    {
        zarn_ep_inst *tail = last_inst(instrument);
        inst->index = tail ? tail->index + 1 : 0;
        zarn_ep_inst_append(inst);
        if (instrument->sorted && !instrument->unsettled)
            instrument->unsettled = inst;
    }
    if (spec->create) {
        rc = spec->create(inst);
        if (rc != 0) {
            teardown(inst, true);
            return rc;
        }
    }
    inst->state = ZARN_EP_STOPPED;
    *out = inst;
    return 0;

fail:
    teardown(inst, false);
    return rc;
}

// The contexts other instances inherited from inst, once its thread made
// their events, go back to "nothing known": inst is about to be freed, and
// a disconnection leaves contexts as they were.
static void forget_context(zarn_ep_inst *inst)
{
    // Only an instance with a thread of its own is ever a context.
    if (!(inst->flags & ZARN_EP_OUTPUT_INST_THREAD))
        return;
    zarn_thread_ctx ctx = (zarn_thread_ctx)inst;
    for (zarn_ep_inst *i = inst->instrument->instances; i; i = i->inst_next) {
        if (i == inst)
            continue;
        if (i->input_ctx == ctx)
            i->input_ctx = (zarn_thread_ctx)ZARN_CTX_UNKNOWN;
        if (i->output_ctx == ctx)
            i->output_ctx = (zarn_thread_ctx)ZARN_CTX_UNKNOWN;
    }
}

int zarn_ep_inst_delete(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    int rc = deletable(inst);
    if (rc != 0)
        return rc;
    // Disconnected, but a source has not rebuilt its list since: its next
    // event would run the freed instance's handler.  A refresh that failed
    // elsewhere still counts once no list reaches the instance.
    if (zarn_event_action_list_reaches(inst)) {
        rc = zarn_instrument_refresh_output_event_actions(inst->instrument);
        if (rc != 0 && zarn_event_action_list_reaches(inst))
            return rc;
    }
    if (zarn_event_action_list_own_given_up(inst->instrument)) {
        zarn_error_set(NULL, ZARN_ERR_STATE,
                       "cannot delete '%s' from a handler whose dispatch runs on a list given up",
                       inst_name(inst));
        return ZARN_ERR_STATE;
    }
    // A source may still be running handlers from a list it gave up at its
    // last refresh; this instance must outlive those dispatches.  The wait
    // releases the lock: the instance is already going, so that no other
    // thread starts, connects or deletes it meanwhile.
    inst->state = ZARN_EP_DELETING;
    zarn_event_action_list_wait_readers(inst->instrument);
    if (inst->spec->delete_)
        inst->spec->delete_(inst);
    forget_context(inst);
    teardown(inst, true);
    return 0;
}

int zarn_ep_inst_connect(zarn_ep_inst *source, zarn_ep_inst *sink)
{
    zarn_assert(zarn_islocked());
    if (!source || !sink) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot connect: the %s instance is NULL",
                       source ? "sink" : "source");
        return ZARN_ERR_LOGIC;
    }
    if (source->instrument != sink->instrument) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC,
                       "cannot connect '%s' to '%s': they belong to different instruments",
                       inst_name(source), inst_name(sink));
        return ZARN_ERR_LOGIC;
    }
    // A processor's delete may let other calls run (it joins its worker
    // with the lock released): an instance going takes no connection.
    for (zarn_ep_inst *i : {source, sink})
        if (i->state == ZARN_EP_DELETING) {
            zarn_error_set(NULL, ZARN_ERR_STATE, "cannot connect '%s' to '%s': '%s' is being deleted",
                           inst_name(source), inst_name(sink), inst_name(i));
            return ZARN_ERR_STATE;
        }
    // A second connection of the same pair would deliver each event twice.
    // It would be in both lists: walking them side by side finds it in the
    // shorter one's length.
    for (zarn_ep_conn *in = sink->incoming, *out = source->outgoing; in && out;
         in = in->in_next, out = out->out_next)
        if (in->source == source || out->sink == sink) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "'%s' is connected to '%s' already",
                           inst_name(source), inst_name(sink));
            return ZARN_ERR_LOGIC;
        }
    zarn_allocator *a = source->allocator;
    auto *c = static_cast<zarn_ep_conn *>(a->alloc(a, sizeof(zarn_ep_conn)));
    if (!c)
        return ZARN_ERR_NOMEM;
    memset(c, 0, sizeof *c);
    c->source = source;
    c->sink = sink;
    if (!sink->incoming) {
        sink->incoming = c;
        c->in_prev = c;
    } else {
        c->in_prev = sink->incoming->in_prev;
        c->in_prev->in_next = c;
        sink->incoming->in_prev = c;
    }
    if (!source->outgoing) {
        source->outgoing = c;
        c->out_prev = c;
    } else {
        c->out_prev = source->outgoing->out_prev;
        c->out_prev->out_next = c;
        source->outgoing->out_prev = c;
    }

    zarn_instrument *ins = source->instrument;
    if (zarn_ep_inst_sort(ins, c) != 0) {
        remove_conn(c);
        zarn_ep_inst_sort(ins, NULL);
        return ZARN_ERR_CONNECTION;
    }
    ins->change_count++;
    return 0;
}

int zarn_ep_inst_disconnect(zarn_ep_inst *source, zarn_ep_inst *sink)
{
    zarn_assert(zarn_islocked());
    for (zarn_ep_conn *c = sink->incoming; c; c = c->in_next) {
        if (c->source == source) {
            remove_conn(c);
            return 0;
        }
    }
    zarn_error_set(NULL, ZARN_ERR_LOGIC, "cannot disconnect '%s' from '%s': they are not connected",
                   inst_name(source), inst_name(sink));
    return ZARN_ERR_LOGIC;
}

void zarn_ep_inst_disconnect_all(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    while (inst->incoming)
        remove_conn(inst->incoming);
    while (inst->outgoing)
        remove_conn(inst->outgoing);
}

int zarn_ep_inst_start(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    if (inst->state == ZARN_EP_STARTED)
        return 0;
    if (inst->state != ZARN_EP_STOPPED) {
        zarn_error_set(NULL, ZARN_ERR_STATE, "cannot start '%s' while it is %s", inst_name(inst),
                       state_name(inst->state));
        return ZARN_ERR_STATE;
    }
    inst->state = ZARN_EP_STARTING;
    if (!inst->spec->start) {
        zarn_ep_inst_state_started(inst);
        return 0;
    }
    int rc;
    {
        call_in_progress<zarn_ep_inst> g(&g_running, inst);
        rc = inst->spec->start(inst);
    }
    // A failed start goes back to stopped, so the instance can still be
    // stopped and deleted.
    if (rc != 0 && inst->state == ZARN_EP_STARTING)
        inst->state = ZARN_EP_STOPPED;
    return rc;
}

int zarn_ep_inst_stop(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    if (inst->state == ZARN_EP_STOPPED)
        return 0;
    if (inst->state != ZARN_EP_STARTED) {
        zarn_error_set(NULL, ZARN_ERR_STATE, "cannot stop '%s' while it is %s", inst_name(inst),
                       state_name(inst->state));
        return ZARN_ERR_STATE;
    }
    inst->state = ZARN_EP_STOPPING;
    if (!inst->spec->stop) {
        zarn_ep_inst_state_stopped(inst);
        return 0;
    }
    int rc;
    {
        call_in_progress<zarn_ep_inst> g(&g_running, inst);
        rc = inst->spec->stop(inst);
    }
    if (rc != 0 && inst->state == ZARN_EP_STOPPING)
        inst->state = ZARN_EP_STARTED;
    return rc;
}

void zarn_ep_inst_state_started(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    inst->state = ZARN_EP_STARTED;
    notify_dependents(inst);
    if (inst->instrument->started)
        inst->instrument->started(inst);
}

void zarn_ep_inst_state_stopped(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    if (inst->state == ZARN_EP_STOPPED)
        return;
    inst->state = ZARN_EP_STOPPED;
    notify_dependents(inst);
    if (inst->instrument->stopped)
        inst->instrument->stopped(inst);
}

int zarn_ep_inst_enable_output_event(zarn_ep_inst *inst, zarn_event *event)
{
    zarn_assert(zarn_islocked());
    return enable_output(inst, event, false);
}

int zarn_ep_inst_disable_output_event(zarn_ep_inst *inst, zarn_event *event)
{
    zarn_assert(zarn_islocked());
    for (uint32_t i = 0; i < inst->enabled_outputs.count; i++) {
        if (inst->enabled_outputs.array[i].event != event)
            continue;
        memmove(&inst->enabled_outputs.array[i], &inst->enabled_outputs.array[i + 1],
                (inst->enabled_outputs.count - i - 1) * sizeof(zarn_ep_enabled_output));
        inst->enabled_outputs.count--;
        inst->instrument->change_count++;
        return 0;
    }
    return 0;
}

int zarn_inst_enable_all_output_events(zarn_ep_inst *inst)
{
    zarn_assert(zarn_islocked());
    for (uint32_t i = 0; i < inst->spec->output_count; i++) {
        zarn_type *t = NULL;
        if (parse_one(inst->instrument->namespace_, inst->spec->outputs[i].type, &t) != 0)
            continue;
        zarn_event *ev = NULL;
        if (zarn_cfg_get_event(inst->instrument, 1, &t, &ev) != 0)
            continue;
        // Failures of single outputs are no failure of the call.
        enable_output(inst, ev, true);
    }
    return 0;
}

int zarn_ep_inst_inject_event(zarn_ep_inst *inst, zarn_event *event, void **event_data)
{
    if (!inst->spec->inject_event) {
        // Reaches the error object only when the caller holds the lock.
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "processor '%s' takes no injected events",
                       inst_name(inst));
        return ZARN_ERR_LOGIC;
    }
    return inst->spec->inject_event(inst, event, event_data);
}

zarn_ep_inst *zarn_ep_inst_iter_first(zarn_instrument *instrument, void **iter)
{
    zarn_assert(zarn_islocked());
    *iter = instrument->instances;
    return zarn_ep_inst_iter_next(iter);
}

zarn_ep_inst *zarn_ep_inst_iter_next(void **iter)
{
    zarn_assert(zarn_islocked());
    auto *i = static_cast<zarn_ep_inst *>(*iter);
    *iter = i ? i->inst_next : NULL;
    return i;
}

void zarn_dispatch_error(zarn_ep_inst *inst, int code)
{
    if (inst && inst->instrument && inst->instrument->error)
        inst->instrument->error(inst, code);
}

int zarn_dispatch_status(zarn_ep_inst *inst, int level, const char *text)
{
    if (inst && inst->instrument && inst->instrument->status) {
        inst->instrument->status(inst, level, text);
        return 0;
    }
    if (!text)
        text = "";
    switch (level) {
    case 0:
        fprintf(stderr, "ERROR: %s\n", text);
        break;
    case 1:
        fprintf(stdout, "WARNING: %s\n", text);
        break;
    case 2:
        if (zarn_trace > 0)
            fprintf(stdout, "INFO: %s\n", text);
        break;
    default:
        fprintf(stdout, "%s\n", text);
        break;
    }
    return 0;
}

} // extern "C"
