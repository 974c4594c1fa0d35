// The aggregate operation: one row of a table per event (keys, then one
// value per column, each updated by the operation its column's nature
// names) and, with a flattened array key, the cumulative columns of every
// further distinct element's row; and the distinct-element set it keeps.
#include <stdio.h>
#include <string.h>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

// The distinct-element set: 1 when elem was not yet in it (and is now),
// 0 when it was, -1 when the set cannot grow.
int distinct_insert(state *st, zarn_ep_inst *inst, const void *elem)
{
    uint32_t h = zarn_hash_value(st->ds_type, elem);
    if (st->ds_capacity) {
        for (uint32_t i = 0, p = h % st->ds_capacity; i < st->ds_capacity; i++, p = (p + 1) % st->ds_capacity) {
            distinct_slot *sl = &st->ds_slots[p];
            if (!sl->element)
                break; // an empty slot ends the probe
            if (sl->hash == h && zarn_same_value(st->ds_type, sl->element, elem))
                return 0;
        }
    }
    if (2 * (st->ds_count + 1) > st->ds_capacity) {
        uint32_t cap = 2 * st->ds_capacity + 5;
        auto *slots = static_cast<distinct_slot *>(xalloc(inst, sizeof(distinct_slot) * cap));
        if (!slots)
            return -1;
        memset(slots, 0, sizeof(distinct_slot) * cap);
        for (uint32_t i = 0; i < st->ds_capacity; i++) {
            distinct_slot *old = &st->ds_slots[i];
            if (!old->element)
                continue;
            uint32_t p = old->hash % cap;
            while (slots[p].element)
                p = (p + 1) % cap;
            slots[p] = *old;
        }
        xfree(inst, st->ds_slots);
        st->ds_slots = slots;
        st->ds_capacity = cap;
    }
    uint32_t p = h % st->ds_capacity;
    while (st->ds_slots[p].element)
        p = (p + 1) % st->ds_capacity;
    st->ds_slots[p].hash = h;
    st->ds_slots[p].element = elem;
    st->ds_count++;
    return 1;
}

void distinct_reset(state *st, zarn_type *type)
{
    if (st->ds_slots)
        memset(st->ds_slots, 0, sizeof(distinct_slot) * st->ds_capacity);
    st->ds_count = 0;
    st->ds_type = type;
}

// Fills the flattened keys from one element of the iterated array.
void load_element_keys(resolved_action *ra, const void *elem, zarn_slot *slots)
{
    zarn_type *et = zarn_type_look_through(ra->elem_type);
    uint32_t first = ra->first_iter_arg, end = ra->end_iter_arg;
    if (ra->elem_fields && et) {
        for (uint32_t j = 0; j < et->count && first + j < end; j++) {
            zarn_attr *at = &et->attrs[j];
            slots[first + j] = zarn_slot{};
            zarn_value_load_key(attr_type(at), (const char *)elem + at->offset, &slots[first + j]);
        }
        return;
    }
    slots[first] = zarn_slot{};
    zarn_value_load_key(et, elem, &slots[first]);
}

void *aggregate_row(resolved_action *ra, void *storage, zarn_slot *slots)
{
    if (!ra->key_dict)
        return storage;
    zarn_value *v = zarn_dict_get(static_cast<zarn_dict *>(storage), slots);
    return v ? zarn_value_data(v) : NULL;
}

// One column pass (cumulative: the cumulative opcodes); true when a
// cumulative column was touched.
bool aggregate_pass(const op_call &c, void *row, zarn_slot *slots, bool cumulative)
{
    resolved_action *ra = c.ra;
    zarn_type *rt = ra->row_type;
    uint32_t vi = 0;
    for (uint32_t i = 0; i < rt->count; i++)
        vi += rt->attrs[i].kind == ZARN_ATTR_K;
    bool touched_cum = false;
    for (uint32_t i = 0; i < rt->count; i++) {
        zarn_attr *at = &rt->attrs[i];
        if (at->kind != ZARN_ATTR_V)
            continue;
        int op = cumulative ? ra->cumulative_ops[i] : ra->column_ops[i];
        op_call col = {c.inst, c.ctx, ra, c.flags, (char *)row + at->offset, attr_type(at), &slots[vi], op, true};
        bool t = apply_of(op)(col);
        if (t && ra->cumulative_ops && ra->cumulative_ops[i] != OP_NOTHING)
            touched_cum = true;
        vi++;
    }
    return touched_cum;
}

} // namespace

bool apply_aggregate(const op_call &c)
{
    zarn_ep_inst *inst = c.inst;
    zarn_expr_eval_context *ctx = c.ctx;
    resolved_action *ra = c.ra;
    void *storage = c.cell;
    state *st = state_of(inst);
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "aggregate operation\n");
    zarn_dynarray arr = {0, 0, NULL};
    zarn_type *dyn = NULL;
    if (ra->iter_array) {
        zarn_slot s = {};
        if (zarn_expr_eval_value(ctx, ra->iter_array, &s) != 0)
            return false;
        arr.count = arr.capacity = (uint32_t)s.w[1];
        arr.elements = zarn_slot_get_ptr(&s, 2);
        dyn = ra->iter_array->type;
        if (arr.count == 0 || !arr.elements)
            return false;
    }
    if (eval_args(ctx, st, ra) != 0)
        return false;
    zarn_slot *slots = st->slots;
    void *elem = NULL;
    if (ra->iter_array) {
        if (zarn_vm_dynarray_elem_get(&arr, dyn, 0, &elem) != 0 || !elem)
            return false;
        load_element_keys(ra, elem, slots);
    }
    void *row = aggregate_row(ra, storage, slots);
    if (!row)
        return false;
    if (!aggregate_pass(c, row, slots, false) || !ra->iter_array || !ra->cumulative_ops)
        return false;
    distinct_reset(st, ra->elem_type);
    if (distinct_insert(st, inst, elem) < 0)
        return false;
    for (uint32_t k = 1; k < arr.count; k++) {
        if (zarn_vm_dynarray_elem_get(&arr, dyn, k, &elem) != 0 || !elem)
            return false;
        int fresh = distinct_insert(st, inst, elem);
        if (fresh < 0)
            return false;
        if (fresh == 0)
            continue;
        load_element_keys(ra, elem, slots);
        row = aggregate_row(ra, storage, slots);
        if (!row)
            return false;
        aggregate_pass(c, row, slots, true);
    }
    return false;
}

void distinct_release(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    xfree(inst, st->ds_slots);
    st->ds_slots = NULL;
    st->ds_capacity = st->ds_count = 0;
}

} // namespace zarn_agg
