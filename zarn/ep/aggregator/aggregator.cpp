// zarn_aggregator: the processor record, its per-instance state, the
// settings and the calls that add and remove tables and actions, and the
// two output events (full, with removed tables still to be sent once, and
// live) with their action lists.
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

// The thread-context owner is stopped: no executor of this instance runs.
bool owner_stopped(zarn_ep_inst *inst)
{
    zarn_thread_ctx c = inst->input_ctx;
    if (c == ZARN_CTX_UNKNOWN || c == ZARN_CTX_NONE || c == ZARN_CTX_SESSION)
        return true;
    return reinterpret_cast<zarn_ep_inst *>(c)->state == ZARN_EP_STOPPED;
}

bool has_nature(zarn_type *t, const char *nature)
{
    return t && t->ident && zarn_find_nature_str(t->ident, nature) != NULL;
}

void free_action(zarn_ep_inst *inst, action *a)
{
    zarn_allocator *al = inst->allocator;
    zarn_expr_free(al, a->trigger_list);
    zarn_expr_free(al, a->filter_expr);
    zarn_expr_free(al, a->cell_expr);
    zarn_expr_free(al, a->args_expr);
    xfree(inst, a);
}

void unlink_action(state *st, action *a)
{
    (a->prev ? a->prev->next : st->actions) = a->next;
    (a->next ? a->next->prev : st->actions_tail) = a->prev;
    a->next = a->prev = NULL;
}

void append_action(state *st, action *a)
{
    a->prev = st->actions_tail;
    a->next = NULL;
    (st->actions_tail ? st->actions_tail->next : st->actions) = a;
    st->actions_tail = a;
}

const char *or_empty(const char *s) { return s ? s : ""; }

action *find_action(state *st, const char *t, const char *f, const char *c, const char *o,
                    const char *g)
{
    for (action *a = st->actions; a; a = a->next)
        if (!strcmp(a->trigger, t) && !strcmp(a->filter, f) && !strcmp(a->cell, c) &&
            !strcmp(a->op_text, o) && !strcmp(a->args_text, g))
            return a;
    return NULL;
}

// Parses a whole text as one expression (list: an expression list); 17
// when text is left after it.
int parse_expr(zarn_ep_inst *inst, const char *text, bool list, zarn_expr **out, bool *trailing = NULL)
{
    if (trailing)
        *trailing = false;
    zarn_value_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.allocator = inst->allocator;
    ctx.ns = inst->instrument->namespace_;
    ctx.inst = inst;
    const char *cur = text;
    *out = NULL;
    int rc = list ? zarn_expr_list_parse(&ctx, &cur, out) : zarn_expr_parse(&ctx, &cur, out);
    if (rc != 0)
        return rc;
    while (*cur == ' ' || *cur == '\t' || *cur == '\n' || *cur == '\r')
        cur++;
    if (*cur) {
        zarn_expr_free(inst->allocator, *out);
        *out = NULL;
        if (trailing)
            *trailing = true;
        return ZARN_ERR_SYNTAX;
    }
    return 0;
}

// Resolves the trigger list and sets the table name or trigger event.
int resolve_trigger(zarn_ep_inst *inst, action *a)
{
    state *st = state_of(inst);
    zarn_value_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.allocator = inst->allocator;
    ctx.ns = inst->instrument->namespace_;
    ctx.inst = inst;
    uint32_t n = 0;
    for (zarn_expr *el = ZARN_EXPR_A(a->trigger_list); el; el = ZARN_EXPR_B(el)) {
        zarn_expr *x = zarn_expr_resolve(&ctx, ZARN_EXPR_A(el));
        el->a = (uintptr_t)x;
        if (!x || !x->type) {
            if (x && x->op == ZARN_EXPR_IDENT)
                zarn_error_set(NULL, ZARN_ERR_LOGIC, "error resolving trigger expression entry: %s",
                               (const char *)x->b);
            else if (x && x->op == ZARN_EXPR_FIELD && ZARN_EXPR_B(x) && ZARN_EXPR_B(x)->op == ZARN_EXPR_IDENT)
                zarn_error_set(NULL, ZARN_ERR_LOGIC,
                               "error resolving trigger expression entry \"%s\" into a type",
                               (const char *)ZARN_EXPR_B(x)->b);
            else
                zarn_error_set(NULL, ZARN_ERR_LOGIC, "error resolving trigger expression entry %d",
                               x ? (int)x->op : -1);
            return ZARN_ERR_LOGIC;
        }
        n++;
    }
    zarn_expr *first = ZARN_EXPR_A(a->trigger_list) ? ZARN_EXPR_A(ZARN_EXPR_A(a->trigger_list)) : NULL;
    if (first && first->op == ZARN_EXPR_STRING && first->a > 0) {
        a->trigger_table = (const char *)first->b;
        return 0;
    }
    int rc = grow_typelist(inst, n + 1);
    if (rc != 0)
        return rc;
    zarn_type **types = reinterpret_cast<zarn_type **>(st->typelist);
    uint32_t i = 0;
    for (zarn_expr *el = ZARN_EXPR_A(a->trigger_list); el; el = ZARN_EXPR_B(el)) {
        zarn_expr *x = ZARN_EXPR_A(el);
        if (x->op != ZARN_EXPR_TYPE) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "error resolving trigger type");
            return ZARN_ERR_LOGIC;
        }
        types[i++] = x->type;
    }
    if (n == 0 || n > ZARN_EP_MAX_TYPES) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "error resolving trigger type");
        return ZARN_ERR_LOGIC;
    }
    rc = zarn_cfg_get_event(inst->instrument, n, types, &a->trigger_event);
    if (rc != 0)
        zarn_error_set(NULL, rc, "error resolving trigger type");
    return rc;
}

// Operations whose trigger must be a table name, and those that need a
// trigger event: a trigger of the other form could never match.
int check_trigger_form(action *a)
{
    op_kind k = a->op->kind;
    if (k == K_AGGREGATE || k == K_STOP_DISPATCH) {
        if (!a->trigger_table) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "%s needs a table name trigger", a->op_text);
            return ZARN_ERR_LOGIC;
        }
        return 0;
    }
    if (!a->trigger_event) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "%s needs a trigger of types", a->op_text);
        return ZARN_ERR_LOGIC;
    }
    if (k == K_MM_DELTA && a->trigger_event->n != 1) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "mm_delta needs a trigger of one type");
        return ZARN_ERR_LOGIC;
    }
    return 0;
}

int add_one_action(zarn_ep_inst *inst, const char *trigger, const char *filter, const char *cell,
                   const char *operation_name, const char *arguments)
{
    state *st = state_of(inst);
    if (!owner_stopped(inst))
        return ZARN_ERR_STATE;
    if (!trigger || !*trigger || !operation_name || !*operation_name) {
        zarn_error_set(NULL, ZARN_ERR_LOGIC, "action requires a trigger and an operation");
        return ZARN_ERR_LOGIC;
    }
    filter = or_empty(filter);
    cell = or_empty(cell);
    arguments = or_empty(arguments);
    action *old = find_action(st, trigger, filter, cell, operation_name, arguments);
    if (old) {
        unlink_action(st, old);
        append_action(st, old);
        return 0;
    }
    size_t lt = strlen(trigger) + 1, lf = strlen(filter) + 1, lc = strlen(cell) + 1,
           lo = strlen(operation_name) + 1, lg = strlen(arguments) + 1;
    action *a = static_cast<action *>(xalloc(inst, sizeof(action) + lt + lf + lc + lo + lg));
    if (!a)
        return ZARN_ERR_NOMEM;
    memset(a, 0, sizeof *a);
    char *p = reinterpret_cast<char *>(a + 1);
    a->trigger = static_cast<char *>(memcpy(p, trigger, lt));
    a->filter = static_cast<char *>(memcpy(p += lt, filter, lf));
    a->cell = static_cast<char *>(memcpy(p += lf, cell, lc));
    a->op_text = static_cast<char *>(memcpy(p += lc, operation_name, lo));
    a->args_text = static_cast<char *>(memcpy(p += lo, arguments, lg));
    bool trailing;
    int rc = parse_expr(inst, trigger, true, &a->trigger_list, &trailing);
    if (rc != 0) {
        if (!trailing) // text after the list is 17 alone
            zarn_error_set(NULL, rc, "error parsing trigger expression");
        free_action(inst, a);
        return rc;
    }
    if ((rc = resolve_trigger(inst, a)) != 0) {
        free_action(inst, a);
        return rc;
    }
    a->op = find_operation(operation_name);
    if (!a->op) {
        zarn_error_set(NULL, ZARN_ERR_SYNTAX, "Unknown action operation \"%s\"", operation_name);
        free_action(inst, a);
        return ZARN_ERR_SYNTAX;
    }
    if ((rc = check_trigger_form(a)) != 0) {
        free_action(inst, a);
        return rc;
    }
    if (*filter && (rc = parse_expr(inst, filter, false, &a->filter_expr)) != 0) {
        zarn_error_set(NULL, rc, "error parsing filter expression");
        free_action(inst, a);
        return rc;
    }
    if (*cell && (rc = parse_expr(inst, cell, false, &a->cell_expr)) != 0) {
        zarn_error_set(NULL, rc, "error parsing output cell expression");
        free_action(inst, a);
        return rc;
    }
    if (*arguments && (rc = parse_expr(inst, arguments, true, &a->args_expr, &trailing)) != 0) {
        if (!trailing)
            zarn_error_set(NULL, rc, "error parsing argument list");
        free_action(inst, a);
        return rc;
    }
    append_action(st, a);
    inst->instrument->change_count++;
    return 0;
}

// ---- Settings ----

uint32_t array_count(zarn_ep_inst *inst, const char *name, zarn_type **dyntype, zarn_dynarray **arr)
{
    *arr = static_cast<zarn_dynarray *>(zarn_ep_kit::member(inst, name));
    zarn_attr *at = zarn_type_attr_by_name(inst->workarea_type, name);
    *dyntype = at && at->ident && at->ident->children ? at->ident->children->type : NULL;
    return *arr && *dyntype ? (*arr)->count : 0;
}

const char *text_at(zarn_dynarray *arr, zarn_type *dyntype, uint32_t i)
{
    void *p = NULL;
    if (zarn_vm_dynarray_elem_get(arr, dyntype, i, &p) != 0 || !p)
        return "";
    char *s;
    memcpy(&s, p, sizeof s);
    return s ? s : "";
}

// The five texts of element i of an a[a[s]] setting; false unless it has
// exactly five.
bool five_texts(zarn_dynarray *arr, zarn_type *dyntype, uint32_t i, const char *out[5], size_t *len)
{
    void *p = NULL;
    *len = 0;
    if (zarn_vm_dynarray_elem_get(arr, dyntype, i, &p) != 0 || !p)
        return false;
    zarn_dynarray *inner = static_cast<zarn_dynarray *>(p);
    *len = inner->count;
    if (inner->count != 5)
        return false;
    zarn_type *d = zarn_type_look_through(dyntype);
    zarn_type *it = d && d->base ? d->base->type : NULL;
    for (uint32_t k = 0; k < 5; k++)
        out[k] = text_at(inner, it, k);
    return true;
}

int apply_settings(zarn_ep_inst *inst)
{
    if (!inst->workarea)
        return 0;
    zarn_type *dt;
    zarn_dynarray *arr;
    int rc;
    bool trace = (zarn_aggregator_debug & 2) != 0;
    uint32_t n = array_count(inst, "del_tables", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *text = text_at(arr, dt, i);
        if (trace)
            fprintf(stderr, "Delete table <%s>\n", text);
        zarn_type *t;
        if ((rc = parse_text(inst, text, &t)) != 0) {
            zarn_error_set(NULL, rc, "Invalid type for table delete <%s>", text);
            return rc;
        }
        if ((rc = zarn_aggregator_ep_table_delete(inst, t)) != 0) {
            zarn_error_set(NULL, rc, "Table delete failed <%s>", text);
            return rc;
        }
    }
    n = array_count(inst, "del_actions", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *w[5];
        size_t len;
        if (!five_texts(arr, dt, i, w, &len))
            return ZARN_ERR_LOGIC;
        if (trace)
            fprintf(stderr, "Action delete <%s> <%s> <%s> <%s> <%s>\n", w[0], w[1], w[2], w[3], w[4]);
        if ((rc = zarn_aggregator_ep_action_del(inst, w[0], w[1], w[2], w[3], w[4])) != 0) {
            zarn_error_set(NULL, rc, "Action delete failed <%s> <%s> <%s> <%s> <%s>", w[0], w[1], w[2],
                           w[3], w[4]);
            return rc;
        }
    }
    n = array_count(inst, "add_types", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *text = text_at(arr, dt, i);
        if (trace)
            fprintf(stderr, "Add type <%s>\n", text);
        zarn_type *t;
        if ((rc = parse_text(inst, text, &t)) != 0) {
            zarn_error_set(NULL, rc, "Add type failed <%s>", text);
            return rc;
        }
    }
    n = array_count(inst, "add_tables", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *text = text_at(arr, dt, i);
        if (trace)
            fprintf(stderr, "Table add <%s>\n", text);
        zarn_type *t;
        if ((rc = parse_text(inst, text, &t)) != 0) {
            zarn_error_set(NULL, rc, "Invalid type for table add <%s>", text);
            return rc;
        }
        if ((rc = zarn_aggregator_ep_table_create(inst, t)) != 0) {
            zarn_error_set(NULL, rc, "Table add failed <%s>", text);
            return rc;
        }
    }
    n = array_count(inst, "add_actions", &dt, &arr);
    for (uint32_t i = 0; i < n; i++) {
        const char *w[5];
        size_t len;
        if (!five_texts(arr, dt, i, w, &len)) {
            zarn_error_set(NULL, ZARN_ERR_LOGIC, "add_actions.length = %zu", len);
            return ZARN_ERR_LOGIC;
        }
        if (trace)
            fprintf(stderr, "Action add: <%s> <%s> <%s> <%s> <%s>\n", w[0], w[1], w[2], w[3], w[4]);
        if ((rc = zarn_aggregator_ep_action_add(inst, w[0], w[1], w[2], w[3], w[4])) != 0) {
            zarn_error_set(NULL, rc, "Action add failed: <%s> <%s> <%s> <%s> <%s>", w[0], w[1], w[2],
                           w[3], w[4]);
            return rc;
        }
    }
    return 0;
}

// ---- Processor operations ----

void agg_delete(zarn_ep_inst *inst);

// Every variant's type text, declared while the lock is held so that
// resolution on handler threads only finds them.
void declare_variant(const char *text, void *arg)
{
    auto *inst = static_cast<zarn_ep_inst *>(arg);
    if (!text || !strcmp(text, "*"))
        return;
    const char *p = text;
    while (*p) {
        const char *e = strchr(p, ',');
        // A variant text is a type or a "," separated list of builtin
        // letters and references without commas of their own.
        size_t len = e && !strchr(p, '[') ? (size_t)(e - p) : strlen(p);
        char piece[256];
        if (len >= sizeof piece)
            return;
        memcpy(piece, p, len);
        piece[len] = 0;
        zarn_type *t;
        parse_text(inst, piece, &t);
        p += len;
        if (*p == ',')
            p++;
    }
}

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
    for_each_variant_text(declare_variant, inst);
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
    executor(st->stop_info, NULL);
    zarn_ep_inst_state_stopped(inst);
    return 0;
}

int agg_get_sink_event_actions(zarn_ep_inst *sink, zarn_event *event, zarn_event_action_list *list)
{
    state *st = state_of(sink);
    bool match = false;
    uint32_t local[ZARN_EP_MAX_TYPES];
    uint32_t *map = event->n <= ZARN_EP_MAX_TYPES ? local : NULL;
    for (action *a = st->actions; a && !match; a = a->next) {
        op_kind k = a->op->kind;
        if (k == K_AGGREGATE || k == K_STOP_DISPATCH) {
            for (uint32_t p = 0; p < event->n && !match; p++) {
                const char *name = table_name_of(st, event->types[p]);
                match = name && a->trigger_table && !strcmp(name, a->trigger_table);
            }
        } else if (k == K_MM_DELTA) {
            for (uint32_t p = 0; p < event->n && !match; p++) {
                zarn_type *t = table_view(st, event->types[p], NULL);
                if (t && t->kind == ZARN_KIND_DICT)
                    t = zarn_dict_elem_type(t);
                match = t && zarn_type_based_on(t, a->trigger_event->types[0]);
            }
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

int agg_refresh(zarn_ep_inst *inst) { return refresh_outputs(inst); }

int agg_update_settings(zarn_ep_inst *inst, uint32_t count, const zarn_ep_setting *settings)
{
    if (!inst->workarea)
        return ZARN_ERR_LOGIC;
    zarn_value_clear(inst->workarea);
    zarn_allocator *wa = zarn_type_allocator(inst->workarea_type);
    for (uint32_t i = 0; i < count; i++) {
        int rc = zarn_value_store(inst->workarea_type, zarn_value_data(inst->workarea), settings[i].name,
                                  &settings[i].value, wa);
        if (rc != 0)
            return rc;
    }
    return apply_settings(inst);
}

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

} // namespace

zarn_ep_spec spec = {
    .name = "zarn_aggregator",
    .create = agg_create,
    .delete_ = agg_delete,
    .start = agg_start,
    .stop = agg_stop,
    .get_sink_event_actions = agg_get_sink_event_actions,
    .refresh_output_event_actions = agg_refresh,
    .inject_event = NULL,
    .types = k_types,
    .workarea = "t[zarn_aggregator.workarea]",
    .input_count = 1,
    .inputs = k_inputs,
    .output_count = 1,
    .outputs = k_outputs,
    .orthogonal_type_count = 0,
    .orthogonal_types = NULL,
    .update_settings = agg_update_settings,
    .thread_context_changed = agg_thread_context_changed,
};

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

zarn_type *table_view(state *st, zarn_type *t, uint32_t *offset)
{
    zarn_type *u = t ? zarn_type_look_through(t) : NULL;
    if (offset)
        *offset = 0;
    if (u && u->kind == ZARN_KIND_STRUCT && u->count == 1 && u->ident && st->t_agg_table) {
        bool wrapper = false;
        for (zarn_nature_node *n = u->ident->natures; n && !wrapper; n = n->next)
            wrapper = n->ident && n->ident->type && zarn_type_based_on(n->ident->type, st->t_agg_table);
        if (wrapper) {
            zarn_attr *a = &u->attrs[0];
            zarn_type *d = a->ident && a->ident->children ? zarn_type_look_through(a->ident->children->type)
                                                          : NULL;
            if (offset)
                *offset = a->offset;
            return d;
        }
    }
    return u;
}

const char *table_name_of(state *st, zarn_type *t)
{
    zarn_type *u = table_view(st, t, NULL);
    if (u && u->kind == ZARN_KIND_DICT)
        u = zarn_dict_elem_type(u);
    if (!u || !u->ident || !st->t_table_name)
        return NULL;
    for (zarn_nature_node *n = u->ident->natures; n; n = n->next) {
        if (!n->ident || !n->ident->type || !zarn_type_based_on(n->ident->type, st->t_table_name))
            continue;
        zarn_expr *el = n->args ? ZARN_EXPR_A(n->args) : NULL;
        zarn_expr *x = el ? ZARN_EXPR_A(el) : NULL;
        return x && x->op == ZARN_EXPR_STRING ? (const char *)x->b : NULL;
    }
    return NULL;
}

void unlink_table(state *st, table *t)
{
    (t->prev ? t->prev->next : st->tables) = t->next;
    (t->next ? t->next->prev : st->tables_tail) = t->prev;
    t->next = t->prev = NULL;
}

void free_table(zarn_ep_inst *inst, table *t)
{
    state *st = state_of(inst);
    // The symbol-resolution state must not keep storage that goes now.
    if (st->sr && st->ops) {
        if (t == st->symindex_table)
            st->ops->set_symindex(st->sr, NULL);
        if (t == st->lineinfo_table)
            st->ops->set_lineinfoindex(st->sr, NULL);
    }
    for (uint32_t i = 0; i < st->mirror_count; i++)
        if (st->mirrors[i] == t)
            st->mirrors[i--] = st->mirrors[--st->mirror_count];
    if (t == st->symindex_table)
        st->symindex_table = NULL;
    if (t == st->lineinfo_table)
        st->lineinfo_table = NULL;
    if (t == st->delta_table) {
        if (st->sr && st->ops)
            st->ops->mm_clear_delta(st->sr, zarn_value_data(t->value));
        st->delta_table = NULL;
    }
    zarn_value_delete(t->value);
    xfree(inst, t);
}

int compute_outputs(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    uint32_t n = 1;
    for (table *t = st->tables; t; t = t->next)
        n += !t->priv;
    int rc = grow_typelist(inst, 2 * n + 1);
    if (rc != 0)
        return rc;
    zarn_type **full = reinterpret_cast<zarn_type **>(st->typelist);
    zarn_type **live = full + n;
    uint32_t nf = 0, nl = 0;
    full[nf++] = live[nl++] = inst->output_types[0];
    for (table *t = st->tables; t; t = t->next) {
        if (t->priv)
            continue;
        full[nf++] = t->value->type;
        if (!t->removed)
            live[nl++] = t->value->type;
    }
    if (nf > ZARN_EP_MAX_TYPES)
        return ZARN_ERR_LOGIC;
    zarn_event *fe, *le;
    if ((rc = zarn_cfg_get_event(inst->instrument, nf, full, &fe)) != 0 ||
        (rc = zarn_cfg_get_event(inst->instrument, nl, live, &le)) != 0)
        return rc;
    st->outputs_computed = 1;
    if (fe == st->full_event && le == st->live_event)
        return 0;
    st->full_event = fe;
    st->live_event = le;
    if (fe != le)
        st->changed_since_snapshot = 1;
    st->refresh_needed = 1;
    return 0;
}

int refresh_outputs(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    uint32_t cc = inst->instrument->change_count;
    if (cc == st->seen_change && !st->refresh_needed)
        return 0;
    int rc = 0;
    if (st->full_event && (rc = zarn_ep_inst_rebuild_output(inst, st->full_event, &st->full_h)) == 0 &&
        st->live_event)
        rc = zarn_ep_inst_rebuild_output(inst, st->live_event, &st->live_h);
    if (rc != 0) {
        zarn_event_action_list_release(&st->full_h);
        zarn_event_action_list_release(&st->live_h);
        return rc; // the flag stays, so the next refresh tries again
    }
    st->seen_change = cc;
    st->refresh_needed = 0;
    return 0;
}

void report_status(zarn_ep_inst *inst, zarn_error *err)
{
    bbuf b;
    if (bbuf_init_cap(&b, zarn_stdlib_allocator, 128) == 0) {
        zarn_error_bbuf_write(err, &b, NULL, ": ");
        zarn_dispatch_status(inst, 1, b.buf ? b.buf : "");
        bbuf_release(&b);
    }
    zarn_error_clear(err);
}

void report_resolve_failure(zarn_ep_inst *inst, action *a, zarn_error *err, int status)
{
    if (err->code != 0) {
        zarn_error_set(err, err->code, "Action resolve failed <%s> <%s> <%s> <%s> <%s>", a->trigger,
                       a->filter, a->cell, a->op_text, a->args_text);
        report_status(inst, err);
    } else if (status != 0) {
        zarn_ep_kit::status(inst, 1, "Action resolve failed <%s> <%s> <%s> <%s> <%s>: %s", a->trigger,
                            a->filter, a->cell, a->op_text, a->args_text, zarn_strerror(status));
    }
}

} // namespace zarn_agg

using namespace zarn_agg;

extern "C" {

int zarn_aggregator_ep_register(void)
{
    g_registration.spec = &spec;
    return g_registration.add();
}

int zarn_aggregator_ep_unregister(void) { return g_registration.remove(); }

int zarn_aggregator_ep_table_create(zarn_ep_inst *inst, zarn_type *type)
{
    if (!is_aggregator(inst) || !type)
        return ZARN_ERR_LOGIC;
    // From outside, as every other change: the executor may be running.
    if (!owner_stopped(inst))
        return ZARN_ERR_STATE;
    return zarn_agg::create_table(inst, type);
}

} // extern "C"

namespace zarn_agg {

int create_table(zarn_ep_inst *inst, zarn_type *type)
{
    state *st = state_of(inst);
    zarn_type *row = zarn_type_look_through(type);
    if (!row || row->kind != ZARN_KIND_STRUCT)
        return ZARN_ERR_LOGIC;
    for (table *t = st->tables; t; t = t->next)
        if (t->declared == type && !t->removed)
            return 0;
    table *t = static_cast<table *>(xalloc(inst, sizeof(table)));
    if (!t)
        return ZARN_ERR_NOMEM;
    memset(t, 0, sizeof *t);
    t->declared = type;
    t->row = row;
    t->priv = has_nature(type, "t[zarn.PRIVATE]") || has_nature(row, "t[zarn.PRIVATE]");
    t->persistent = has_nature(type, "t[zarn.PERSISTENT]") || has_nature(row, "t[zarn.PERSISTENT]");
    zarn_type *vt = type;
    int rc;
    bool keyed = row->keys != NULL;
    for (uint32_t i = 0; i < row->count && !keyed; i++)
        keyed = row->attrs[i].kind == ZARN_ATTR_K || row->attrs[i].kind == ZARN_ATTR_KK;
    if (keyed) {
        zarn_allocator *ta = zarn_type_allocator(type);
        char *ref = zarn_type_ref_str(type);
        const char *name = row->ident ? row->ident->name : "table";
        if (!ref) {
            xfree(inst, t);
            return ZARN_ERR_NOMEM;
        }
        rc = ZARN_ERR_REDECLARATION;
        // Another aggregator of the instrument may own a wrapper of this
        // name with another table: take the next number then.
        for (int tries = 0; tries < 64 && rc == ZARN_ERR_REDECLARATION; tries++) {
            char *text = zarn_mprintf(inst->allocator, "S[aggregator_table__%s__%lu,v[table,D[%s]],n[AGGREGATOR_TABLE]]",
                                      name, (unsigned long)st->wrapper_counter++, ref);
            if (!text) {
                rc = ZARN_ERR_NOMEM;
                break;
            }
            size_t before = zarn_error_cur.count;
            rc = parse_text(inst, text, &vt);
            if (rc == ZARN_ERR_REDECLARATION)
                while (zarn_error_cur.count > before) // the retry is no failure
                    zarn_stdlib_allocator->free(zarn_stdlib_allocator,
                                                zarn_error_cur.messages[--zarn_error_cur.count]);
            if (rc != 0 && rc != ZARN_ERR_REDECLARATION)
                zarn_error_set(NULL, rc, "Failed to parse wrapped table type \"%s\"", text);
            xfree(inst, text);
        }
        if (ta)
            ta->free(ta, ref);
        if (rc != 0) {
            if (rc == ZARN_ERR_REDECLARATION && zarn_error_cur.code == 0)
                zarn_error_set(NULL, rc, "Failed to parse wrapped table type");
            xfree(inst, t);
            return rc;
        }
        zarn_type *w = zarn_type_look_through(vt);
        t->wrapped = 1;
        t->dict = w && w->count == 1 ? table_view(st, vt, &t->dict_offset) : NULL;
        if (!t->dict) {
            xfree(inst, t);
            return ZARN_ERR_LOGIC;
        }
    }
    if ((rc = zarn_value_create2(vt, NULL, &t->value)) != 0) {
        zarn_value_delete(t->value);
        xfree(inst, t);
        return rc;
    }
    if (st->ops) {
        bool delta = zarn_type_based_on(row, st->t_mm_delta);
        bool nodelta = !delta && zarn_type_based_on(row, st->t_mm_no_delta);
        if ((delta || nodelta) && !st->sr) {
            rc = st->ops->actions_create(row, inst->allocator, &st->sr);
            if (rc != 0) {
                st->sr = NULL;
                zarn_value_delete(t->value);
                xfree(inst, t);
                return rc;
            }
            st->ops->set_errhandler(st->sr, [](const char *text, void *arg) {
                zarn_ep_inst *i = static_cast<zarn_ep_inst *>(arg);
                if (i->instrument->status)
                    i->instrument->status(i, 1, text);
                else
                    printf("WARNING: %s\n", text);
            }, inst);
            // Index tables declared before the first memory-map table.
            if (st->symindex_table)
                st->ops->set_symindex(st->sr, static_cast<zarn_dict *>(st->symindex_table->storage()));
            if (st->lineinfo_table)
                st->ops->set_lineinfoindex(st->sr, static_cast<zarn_dict *>(st->lineinfo_table->storage()));
        }
        if (delta) {
            st->delta_table = t;
            t->mm = 1;
        } else if (nodelta) {
            t->mm = 1;
        } else if (t->wrapped && (zarn_type_based_on(row, st->t_sym) || zarn_type_based_on(row, st->t_sym_ext))) {
            st->symindex_table = t;
            if (st->sr)
                st->ops->set_symindex(st->sr, static_cast<zarn_dict *>(t->storage()));
        } else if (t->wrapped && zarn_type_based_on(row, st->t_lineinfo)) {
            st->lineinfo_table = t;
            if (st->sr)
                st->ops->set_lineinfoindex(st->sr, static_cast<zarn_dict *>(t->storage()));
        }
    }
    t->prev = st->tables_tail;
    (st->tables_tail ? st->tables_tail->next : st->tables) = t;
    st->tables_tail = t;
    clear_cache(inst);
    rc = compute_outputs(inst);
    if (rc != 0) {
        // The output events still describe the tables without it.
        unlink_table(st, t);
        free_table(inst, t);
    }
    return rc;
}

} // namespace zarn_agg

extern "C" {

int zarn_aggregator_ep_table_delete(zarn_ep_inst *inst, zarn_type *type)
{
    if (!is_aggregator(inst))
        return ZARN_ERR_LOGIC;
    if (!owner_stopped(inst))
        return ZARN_ERR_STATE;
    state *st = state_of(inst);
    for (table *t = st->tables; t; t = t->next) {
        if (t->declared != type || t->removed)
            continue;
        clear_cache(inst);
        if (t->mm && t == st->delta_table) {
            if (st->sr && st->ops)
                st->ops->mm_clear_delta(st->sr, zarn_value_data(t->value));
            st->delta_table = NULL;
        }
        if (t->priv) {
            unlink_table(st, t);
            free_table(inst, t);
        } else {
            t->removed = 1;
        }
        inst->instrument->change_count++;
        break;
    }
    return compute_outputs(inst);
}

int zarn_aggregator_ep_action_add(zarn_ep_inst *inst, const char *trigger, const char *filter,
                                  const char *cell, const char *operation, const char *arguments)
{
    if (!is_aggregator(inst))
        return ZARN_ERR_LOGIC;
    state *st = state_of(inst);
    action *tail = st->actions_tail;
    action *moved = trigger && operation ? find_action(st, trigger, or_empty(filter), or_empty(cell),
                                                       operation, or_empty(arguments))
                                         : NULL;
    action *moved_prev = moved ? moved->prev : NULL;
    int rc = add_one_action(inst, trigger, filter, cell, operation, arguments);
    if (rc == 0 && st->actions_tail && st->actions_tail->op->kind == K_ADDRESS_RESOLVE && !moved) {
        rc = add_one_action(inst, "zarn_aggregator.aggregator", filter, "", "snapshot", "");
        if (rc != 0) {
            // The pair goes in whole or not at all.
            action *a = st->actions_tail;
            while (a && a != tail && a->op->kind != K_ADDRESS_RESOLVE)
                a = a->prev;
            if (a && a != tail) {
                unlink_action(st, a);
                free_action(inst, a);
                inst->instrument->change_count--;
            }
        }
    }
    (void)moved_prev;
    if (rc == 0)
        clear_cache(inst);
    return rc;
}

int zarn_aggregator_ep_action_del(zarn_ep_inst *inst, const char *trigger, const char *filter,
                                  const char *cell, const char *operation, const char *arguments)
{
    if (!is_aggregator(inst))
        return ZARN_ERR_LOGIC;
    if (!owner_stopped(inst))
        return ZARN_ERR_STATE;
    state *st = state_of(inst);
    action *a = find_action(st, or_empty(trigger), or_empty(filter), or_empty(cell), or_empty(operation),
                            or_empty(arguments));
    if (!a)
        return 0;
    clear_cache(inst);
    unlink_action(st, a);
    free_action(inst, a);
    inst->instrument->change_count++;
    return 0;
}

} // extern "C"
