// The aggregator's actions and their triggers: adding an action (five
// texts, the trigger parsed and resolved into a table name or an event,
// the rest parsed for resolution per event), removing one, and matching a
// trigger against an event.
#include <string.h>

#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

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

} // namespace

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

bool trigger_matches(zarn_ep_inst *inst, zarn_event *trigger, zarn_event *event, uint32_t *map)
{
    if (!trigger || event->n == 0 || trigger->n == 0)
        return false;
    if (event->n < 2 && trigger->n != 1)
        return false;
    zarn_type *wild = inst->instrument->wildcard;
    if (trigger->types[0] != wild && !zarn_type_based_on(event->types[0], trigger->types[0]))
        return false;
    map[0] = 0;
    for (uint32_t k = 1; k < trigger->n; k++) {
        uint32_t p = 1;
        while (p < event->n && !zarn_type_based_on(event->types[p], trigger->types[k]))
            p++;
        if (p >= event->n)
            return false;
        map[k] = p;
    }
    // $N past the trigger's types reads the event's own position N.
    for (uint32_t k = trigger->n; k < event->n; k++)
        map[k] = k;
    return true;
}

bool table_trigger_matches(state *st, const action *a, zarn_type *type)
{
    if (a->op->kind == K_MM_DELTA) {
        // A table (or the rows of one) of the trigger's one type.
        zarn_type *t = table_view(st, type, NULL);
        if (t && t->kind == ZARN_KIND_DICT)
            t = zarn_dict_elem_type(t);
        return t && zarn_type_based_on(t, a->trigger_event->types[0]);
    }
    // A table whose "zarn.TABLE_NAME" nature is the trigger's name.
    const char *name = table_name_of(st, type);
    return name && a->trigger_table && !strcmp(name, a->trigger_table);
}

} // namespace zarn_agg

using namespace zarn_agg;

extern "C" {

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
    int rc = add_one_action(inst, trigger, filter, cell, operation, arguments);
    // An address resolution brings the snapshot that sends its mirrors.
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
