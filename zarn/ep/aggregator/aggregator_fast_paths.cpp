// Preparing the fast forms of resolved actions: which argument is a
// $N.field read of an integer, which row cell t[key].f names a keyed table
// of one 32- or 64-bit integer key read that way, and which cell updates
// are counts and sums on such rows.  Anything else is left to the general
// evaluation.
#include "aggregator_fast_paths.h"

namespace zarn_agg {

namespace {

// Integer kinds by themselves (a typedef loads as nothing in general).
bool int_kind(const zarn_type *t) { return t && t->kind <= ZARN_KIND_U64; }

bool prepare_read(const zarn_expr *e, int_read *r)
{
    memset(r, 0, sizeof *r);
    if (!e || !int_kind(e->type))
        return false;
    unsigned to = e->type->kind;
    if (e->op == ZARN_EXPR_CAST) {
        e = ZARN_EXPR_A(e);
        if (!e || !int_kind(e->type))
            return false;
    }
    const zarn_expr *base = ZARN_EXPR_A(e), *ref = ZARN_EXPR_B(e);
    if (e->op != ZARN_EXPR_FIELD || !base || base->op != ZARN_EXPR_ARG || !ref || ref->op != ZARN_EXPR_ATTR)
        return false;
    r->arg = (uint32_t)base->a;
    r->offset = reinterpret_cast<const zarn_attr *>(ref->a)->offset;
    r->from = (uint8_t)e->type->kind;
    r->to = (uint8_t)to;
    r->active = 1;
    return true;
}

// t[key] with one key: the dictionary is a keyed table's own (a variable).
void prepare_lookup(const zarn_expr *row, row_lookup *l)
{
    memset(l, 0, sizeof *l);
    if (!row || row->op != ZARN_EXPR_DICT_GET)
        return;
    const zarn_expr *var = ZARN_EXPR_A(row), *keys = ZARN_EXPR_B(row);
    if (!var || var->op != ZARN_EXPR_VAR || !var->a || !keys || ZARN_EXPR_B(keys))
        return;
    zarn_dict *d = reinterpret_cast<zarn_dict *>(var->a);
    zarn_type *dt = zarn_type_look_through(var->type);
    if (!dt || dt->kind != ZARN_KIND_DICT || d->type != dt || dt->count != 1 || !dt->keys || !dt->keys[0] ||
        !dt->keys[0]->ident)
        return;
    const zarn_attr *key = dt->keys[0];
    zarn_type *kt = zarn_type_look_through(attr_type(key));
    if (!kt || kt->kind < ZARN_KIND_S32 || kt->kind > ZARN_KIND_U64)
        return;
    if (!prepare_read(ZARN_EXPR_A(keys), &l->key))
        return;
    l->key_offset = key->offset;
    l->wide = kt->kind >= ZARN_KIND_S64;
    l->dict = d;
}

// A read of a 64-bit field without a cast at a position of the event: the
// event's entry knows its positions, so only a missing value is left to
// check per event.
bool plain_read(const int_read &r, uint32_t n)
{
    return r.active && r.arg < n && r.from >= ZARN_KIND_S64 && r.from <= ZARN_KIND_U64 && r.to >= ZARN_KIND_S64 &&
           r.to <= ZARN_KIND_U64;
}

} // namespace

bool fast_paths_enabled = true;

void prepare_fast_paths(zarn_ep_inst *inst, event_resolution *entry)
{
    entry->all_updates = entry->count > 0 && fast_paths_enabled;
    entry->one_row = false;
    for (uint32_t i = 0; i < entry->count; i++) {
        resolved_action *ra = &entry->ra[i];
        ra->apply = apply_of(ra->opcode);
        if (!fast_paths_enabled) {
            memset(&ra->lookup, 0, sizeof ra->lookup);
            memset(ra->arg_reads, 0, sizeof ra->arg_reads);
            ra->update = FAST_NONE;
            continue;
        }
        prepare_lookup(ra->row_expr, &ra->lookup);
        uint32_t k = 0;
        for (zarn_expr *el = ra->args ? ZARN_EXPR_A(ra->args) : NULL; el && k < FAST_ARGS; el = ZARN_EXPR_B(el), k++)
            prepare_read(ZARN_EXPR_A(el), &ra->arg_reads[k]);
        for (; k < FAST_ARGS; k++)
            memset(&ra->arg_reads[k], 0, sizeof ra->arg_reads[k]);
        ra->update = FAST_NONE;
        if (ra->lookup.dict && ra->table_pos < 0) {
            if (ra->opcode == OP_COUNT32 && ra->nargs == 0)
                ra->update = FAST_COUNT32;
            else if (ra->opcode == OP_COUNT64 && ra->nargs == 0)
                ra->update = FAST_COUNT64;
            else if ((ra->opcode == OP_SUM_S64 || ra->opcode == OP_SUM_U64) && ra->nargs == 1 &&
                     ra->arg_reads[0].active)
                ra->update = FAST_SUM64;
        }
        if (ra->update == FAST_NONE || ra->filter)
            entry->all_updates = false;
    }
    if (!entry->all_updates)
        return;
    entry->steps = static_cast<update_step *>(xalloc(inst, sizeof(update_step) * entry->count));
    if (!entry->steps) {
        entry->all_updates = false;
        return;
    }
    uint32_t n = entry->event ? entry->event->n : 0;
    for (uint32_t i = 0; i < entry->count; i++) {
        const resolved_action *ra = &entry->ra[i];
        bool plain = plain_read(ra->lookup.key, n) && (ra->update != FAST_SUM64 || plain_read(ra->arg_reads[0], n));
        entry->steps[i] =
            update_step{ra->lookup, ra->arg_reads[0], ra->field_offset, ra->row_from, ra->update, plain, NULL};
    }
    entry->one_row = true;
    for (uint32_t i = 0; i < entry->count; i++)
        if (!entry->steps[i].plain || entry->steps[i].row_from != (i ? 0 : -1))
            entry->one_row = false;
}

void *new_row(zarn_dict *d, uint64_t key)
{
    zarn_slot s = {};
    zarn_slot_set_u64(&s, key);
    zarn_value *v = zarn_dict_get(d, &s);
    return v ? zarn_value_data(v) : NULL;
}

} // namespace zarn_agg
