// The actions that concern an event: address resolution first (its
// refresh may drop tables), then every action in list order by its kind of
// trigger, resolved into the event's entry; the rows the entry's cell
// updates share, and their fast forms.
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_status.h>

#include "aggregator_fast_paths.h"

namespace zarn_agg {

namespace {

// Leaves whose words are values, not children.
bool leaf_op(uint32_t op)
{
    return op == ZARN_EXPR_ULIT || op == ZARN_EXPR_SLIT || op == ZARN_EXPR_TYPE || op == ZARN_EXPR_ATTR ||
           op == ZARN_EXPR_VAR || op == ZARN_EXPR_ARG || op == ZARN_EXPR_TYPENAME;
}

// An expression whose value depends only on the event: literals, the
// event's values and their fields, arithmetic, comparisons and buckets.
bool event_only(const zarn_expr *e)
{
    if (!e)
        return true;
    uint32_t op = e->op;
    if (op == ZARN_EXPR_VAR)
        return false;
    if (leaf_op(op))
        return true;
    bool inner = op == ZARN_EXPR_FIELD || op == ZARN_EXPR_CAST || (op >= ZARN_EXPR_ADD && op <= ZARN_EXPR_ELEMENT && op != ZARN_EXPR_COMMA) ||
                 (op >= ZARN_EXPR_BUCKET_U && op <= ZARN_EXPR_BUCKET_LOG10_S);
    return inner && event_only(ZARN_EXPR_A(e)) && event_only(ZARN_EXPR_B(e));
}

// A table's storage: a variable, or fields of one.
bool table_base(const zarn_expr *e)
{
    while (e && e->op == ZARN_EXPR_FIELD)
        e = ZARN_EXPR_A(e);
    return e && e->op == ZARN_EXPR_VAR;
}

bool same_expr(const zarn_expr *x, const zarn_expr *y)
{
    if (!x || !y)
        return x == y;
    if (x->op != y->op || x->type != y->type)
        return false;
    if (leaf_op(x->op))
        return x->a == y->a && x->b == y->b;
    return same_expr(ZARN_EXPR_A(x), ZARN_EXPR_A(y)) && same_expr(ZARN_EXPR_B(x), ZARN_EXPR_B(y));
}

// Whether evaluating e may remove a row from a table.
bool may_delete(const zarn_expr *e)
{
    if (!e)
        return false;
    uint32_t op = e->op;
    if (op == ZARN_EXPR_DICT_DELETE)
        return true;
    if (leaf_op(op) || op == ZARN_EXPR_STRING || op == ZARN_EXPR_IDENT || op == ZARN_EXPR_NSLEVEL ||
        op == ZARN_EXPR_UNSET)
        return false;
    return may_delete(ZARN_EXPR_A(e)) || may_delete(ZARN_EXPR_B(e));
}

// Operations that only change their cell's value, on the event's values;
// a row found for one stays for the next.
bool cell_update(const resolved_action *ra)
{
    return is_cell_opcode(ra->opcode) && !may_remove_rows(ra->opcode) && ra->table_pos < 0 &&
           !may_delete(ra->filter) && !may_delete(ra->args);
}

// Splits each cell t[k...].f into its row and field, and lets an action
// reuse the row of an earlier one of the same event when both name the same
// table with the same keys and only cell updates run from that one to it.
void share_rows(event_resolution *entry)
{
    for (uint32_t i = 0; i < entry->count; i++) {
        resolved_action *ra = &entry->ra[i];
        ra->row_expr = NULL;
        ra->row_from = -1;
        ra->row_stamp = 0;
        const zarn_expr *c = ra->cell;
        if (!c || c->op != ZARN_EXPR_FIELD || !cell_update(ra))
            continue;
        zarn_expr *row = ZARN_EXPR_A(c);
        const zarn_expr *ref = ZARN_EXPR_B(c);
        if (!row || row->op != ZARN_EXPR_DICT_GET || !ref || ref->op != ZARN_EXPR_ATTR ||
            !table_base(ZARN_EXPR_A(row)) || !event_only(ZARN_EXPR_B(row)))
            continue;
        ra->row_expr = row;
        ra->field_offset = ((const zarn_attr *)ref->a)->offset;
        for (uint32_t j = i; j-- > 0;) {
            resolved_action *rb = &entry->ra[j];
            if (!cell_update(rb))
                break;
            if (rb->row_expr && same_expr(rb->row_expr, row)) {
                ra->row_from = (int32_t)j;
                break;
            }
        }
    }
}

} // namespace

event_resolution *build_entry(zarn_ep_inst *inst, zarn_event *event)
{
    state *st = state_of(inst);
    auto *entry = static_cast<event_resolution *>(xalloc(inst, sizeof(event_resolution)));
    if (!entry)
        return NULL;
    memset(entry, 0, sizeof *entry);
    entry->event = event;
    uint32_t need = event->n > ZARN_EP_MAX_TYPES ? event->n : ZARN_EP_MAX_TYPES;
    if (st->map_cap < need) {
        void *p = inst->allocator->realloc(inst->allocator, st->trigger_map, sizeof(uint32_t) * need);
        if (!p) {
            xfree(inst, entry);
            return NULL;
        }
        st->trigger_map = static_cast<uint32_t *>(p);
        st->map_cap = need;
    }
    // Address resolution first: its refresh may drop tables, and no other
    // action of this entry may be resolved against one of those.
    event_resolution made;
    memset(&made, 0, sizeof made);
    bool resolving = false;
    for (action *a = st->actions; a && !resolving; a = a->next)
        resolving = resolves_addresses(inst, a, event);
    if (resolving && mirror_refresh(inst, event, &made) != 0) {
        for (uint32_t i = 0; i < made.count; i++)
            free_resolved(inst, &made.ra[i]);
        xfree(inst, made.ra);
        xfree(inst, entry);
        return NULL;
    }
    uint32_t next_made = 0;
    for (action *a = st->actions; a; a = a->next) {
        zarn_error err = {};
        op_kind k = a->op->kind;
        if (k == K_ADDRESS_RESOLVE) {
            // Its resolutions from the refresh take their place in the order.
            for (; next_made < made.count && made.ra[next_made].act == a; next_made++) {
                if (reserve_resolved(inst, entry) != 0) {
                    free_resolved(inst, &made.ra[next_made]);
                    continue;
                }
                entry->ra[entry->count++] = made.ra[next_made];
            }
        } else if (per_table_trigger(a)) {
            for (uint32_t p = 0; p < event->n; p++) {
                if (!table_trigger_matches(st, a, event->types[p]))
                    continue;
                int rc = resolve_action(inst, a, event, NULL, (int32_t)p, entry, &err);
                if (rc != 0)
                    report_resolve_failure(inst, a, &err, rc);
                zarn_error_clear(&err);
            }
        } else if (trigger_matches(inst, a->trigger_event, event, st->trigger_map)) {
            // The map is copied per resolution: resolved $N nodes carry
            // their event position, so the shared buffer may change after.
            int rc = resolve_action(inst, a, event, st->trigger_map, -1, entry, &err);
            if (rc != 0)
                report_resolve_failure(inst, a, &err, rc);
            zarn_error_clear(&err);
        }
    }
    for (; next_made < made.count; next_made++)
        free_resolved(inst, &made.ra[next_made]);
    xfree(inst, made.ra);
    share_rows(entry);
    prepare_fast_paths(inst, entry);
    cache_add(st, entry);
    if (zarn_aggregator_debug & 2) {
        char *name = event->n ? zarn_type_name_str(event->types[0]) : NULL;
        fprintf(stderr, "action_event_handler called for %s, new %d\n", name ? name : "?", (int)entry->count);
        zarn_allocator *ta = event->n ? zarn_type_allocator(event->types[0]) : NULL;
        if (name && ta)
            ta->free(ta, name);
    }
    return entry;
}

} // namespace zarn_agg
