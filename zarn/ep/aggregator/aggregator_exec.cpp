// The executor: runs the resolved actions of an event against the
// instance's tables, on the emitting thread and without the lock.
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

const zarn_value_print_options k_echo_options = {0, 1, 16, -1, 1};

inline uint64_t ld64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline void st64(void *p, uint64_t v) { memcpy(p, &v, 8); }
inline double ldd(const void *p)
{
    double v;
    memcpy(&v, p, 8);
    return v;
}
inline void std_(void *p, double v) { memcpy(p, &v, 8); }

zarn_attr *attr_named(zarn_type *t, const char *name)
{
    zarn_type *u = t ? zarn_type_look_through(t) : NULL;
    return u ? zarn_type_attr_by_name(u, name) : NULL;
}

zarn_type *attr_type(const zarn_attr *a)
{
    return a && a->ident && a->ident->children ? a->ident->children->type : NULL;
}

// setval and avgval cells: {is_set, value} and {count, total}, laid out by
// their declared types.
struct cell_layout {
    uint32_t first;  // is_set or count
    uint32_t second; // value or total
    zarn_type *second_type;
};

bool layout_of(zarn_type *t, const char *a, const char *b, cell_layout *out)
{
    zarn_attr *x = attr_named(t, a), *y = attr_named(t, b);
    if (!x || !y)
        return false;
    out->first = x->offset;
    out->second = y->offset;
    out->second_type = attr_type(y);
    return true;
}

bool is_set(const void *cell, const cell_layout &l) { return *((const uint8_t *)cell + l.first) != 0; }

void mark_set(void *cell, const cell_layout &l) { *((uint8_t *)cell + l.first) = 1; }

// Stores A into a setval's value, or a plain field: strings and blobs are
// copied before the old value goes, so a cell set from itself keeps it.
void store_into(zarn_type *t, void *m, const zarn_slot *a)
{
    zarn_value_store_type(t, m, a, zarn_type_allocator(t));
}

bool apply_minmax(int op, void *x, const zarn_slot *a0, zarn_type *cell_type)
{
    cell_layout l;
    if (!layout_of(cell_type, "is_set", "value", &l))
        return false;
    bool setval_arg = (op >= 28 && op <= 30) || (op >= 34 && op <= 36);
    const void *arg = NULL;
    uint64_t av = 0;
    if (setval_arg) {
        // A missing row reads as NULL, an unset cell as not set: neither
        // moves the extreme.
        arg = zarn_slot_get_ptr(a0, 0);
        if (!arg || !is_set(arg, l))
            return false;
        av = ld64((const char *)arg + l.second);
    } else {
        av = zarn_slot_get_u64(a0);
    }
    char *xv = (char *)x + l.second;
    bool is_min = op <= 30;
    int family = is_min ? (op >= 28 ? op - 28 : op - 25) : (op >= 34 ? op - 34 : op - 31); // 0 s, 1 u, 2 d
    if (!is_set(x, l)) {
        mark_set(x, l);
        st64(xv, av);
        return true;
    }
    uint64_t cur = ld64(xv);
    bool replace;
    if (family == 0)
        replace = is_min ? (int64_t)av < (int64_t)cur : (int64_t)av > (int64_t)cur;
    else if (family == 1)
        replace = is_min ? av < cur : av > cur;
    else {
        double d, c;
        memcpy(&d, &av, 8);
        memcpy(&c, &cur, 8);
        replace = is_min ? d < c : d > c;
    }
    if (replace)
        st64(xv, av);
    return true;
}

bool apply_avg(int op, void *x, const zarn_slot *a0, zarn_type *cell_type)
{
    cell_layout l;
    if (!layout_of(cell_type, "count", "total", &l))
        return false;
    char *cnt = (char *)x + l.first, *tot = (char *)x + l.second;
    if (op >= 37 && op <= 39) {
        st64(cnt, ld64(cnt) + 1);
        if (op == 39)
            std_(tot, ldd(tot) + zarn_slot_get_double(a0));
        else
            st64(tot, ld64(tot) + zarn_slot_get_u64(a0));
        return true;
    }
    const char *a = (const char *)zarn_slot_get_ptr(a0, 0);
    if (!a || ld64(a + l.first) == 0)
        return false;
    st64(cnt, ld64(cnt) + ld64(a + l.first));
    if (op == 42)
        std_(tot, ldd(tot) + ldd(a + l.second));
    else
        st64(tot, ld64(tot) + ld64(a + l.second));
    return true;
}

// Applies a cell opcode (1 to 42) to the cell x with argument a[0]; the
// merge form (the column pass of aggregate) skips zero sums and unset
// arguments.  Returns whether the cell was touched.
bool apply_cell(int op, void *x, const zarn_slot *a, zarn_type *ct, bool merge)
{
    switch (op) {
    case 1: {
        uint32_t v;
        memcpy(&v, x, 4);
        v++;
        memcpy(x, &v, 4);
        return true;
    }
    case 2:
        st64(x, ld64(x) + 1);
        return true;
    case 3: case 4: case 5: case 6: case 7: case 8: {
        cell_layout l;
        if (!layout_of(ct, "is_set", "value", &l))
            return false;
        store_into(l.second_type, (char *)x + l.second, &a[0]);
        mark_set(x, l);
        return true;
    }
    case 9: case 10: case 11: case 12: case 13: case 14:
        store_into(ct, x, &a[0]);
        return true;
    case 15: case 16: case 17: case 18: case 19: case 20: {
        cell_layout l;
        const char *src = (const char *)zarn_slot_get_ptr(&a[0], 0);
        if (!src || !layout_of(ct, "is_set", "value", &l) || !is_set(src, l))
            return false;
        zarn_slot v = {};
        zarn_value_load_type(zarn_type_look_through(l.second_type), src + l.second, &v);
        store_into(l.second_type, (char *)x + l.second, &v);
        mark_set(x, l);
        return true;
    }
    case 21: {
        if (merge)
            return false;
        zarn_type *t = zarn_type_look_through(ct);
        const void *src = zarn_slot_get_ptr(&a[0], 0);
        if (!t)
            return false;
        if (t->kind == ZARN_KIND_STRUCT || t->kind == ZARN_KIND_DICT || t->kind == ZARN_KIND_FIXARRAY ||
            t->kind == ZARN_KIND_DYNARRAY) {
            if (t->kind == ZARN_KIND_FIXARRAY)
                src = zarn_slot_get_ptr(&a[0], 1);
            else if (t->kind == ZARN_KIND_DYNARRAY)
                return zarn_value_store_type(t, x, &a[0], zarn_type_allocator(t)) == 0;
            if (!src || src == x)
                return false;
            // A deep copy: dictionaries keep their rows.
            zarn_value_release(t, x);
            memset(x, 0, t->size);
            zarn_value_copy(t, x, src, zarn_type_allocator(t));
        } else {
            store_into(ct, x, &a[0]);
        }
        return true;
    }
    case 22: case 23: {
        uint64_t v = zarn_slot_get_u64(&a[0]);
        if (merge && v == 0)
            return false;
        st64(x, ld64(x) + v);
        return true;
    }
    case 24: {
        double v = zarn_slot_get_double(&a[0]);
        if (merge && v == 0.0)
            return false;
        std_(x, ldd(x) + v);
        return true;
    }
    case 25: case 26: case 27: case 28: case 29: case 30:
    case 31: case 32: case 33: case 34: case 35: case 36:
        return apply_minmax(op, x, &a[0], ct);
    case 37: case 38: case 39: case 40: case 41: case 42:
        return apply_avg(op, x, &a[0], ct);
    default:
        return false;
    }
}

void clear_table(zarn_ep_inst *inst, table *t)
{
    state *st = state_of(inst);
    // The delta list holds strings the memory-map state owns: emptied
    // before the value is cleared.
    if (t == st->delta_table && st->sr && st->ops)
        st->ops->mm_clear_delta(st->sr, zarn_value_data(t->value));
    zarn_value_clear(t->value);
}

// Frees removed tables; clears the others (all: reset; else the ones
// that are not persistent).
void sweep_tables(zarn_ep_inst *inst, bool all)
{
    state *st = state_of(inst);
    for (table *t = st->tables; t;) {
        table *next = t->next;
        if (t->removed) {
            unlink_table(st, t);
            free_table(inst, t);
        } else {
            if (all && t->mm && st->sr && st->ops)
                st->ops->actions_reset(st->sr);
            if (all || !t->persistent)
                clear_table(inst, t);
        }
        t = next;
    }
    st->changed_since_snapshot = 0;
}

void snapshot(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    const zarn_event_action_list_handle *h = st->changed_since_snapshot ? &st->full_h : &st->live_h;
    if (st->delta_table && st->sr && st->ops)
        st->ops->mm_gen_delta(st->sr, zarn_value_data(st->delta_table->value));
    uint32_t n = 1;
    for (table *t = st->tables; t; t = t->next)
        n += !t->priv;
    // Its own array: a sink may send an event back into this instance.
    void *local[ZARN_EP_MAX_TYPES + 1];
    void **values = n <= ZARN_EP_MAX_TYPES ? local : NULL;
    if (values) {
        uint32_t i = 0;
        values[i++] = NULL;
        for (table *t = st->tables; t; t = t->next)
            if (!t->priv)
                values[i++] = zarn_value_data(t->value);
        zarn_dispatch_event(h, values);
    }
    if (st->delta_table && st->sr && st->ops)
        st->ops->mm_clear_delta(st->sr, zarn_value_data(st->delta_table->value));
    // No cached resolution refers to a removed table (resolution skips
    // them), so they go without touching the running cache entry.
    sweep_tables(inst, false);
}

void echo(zarn_event *event, void **data)
{
    flockfile(stdout);
    for (uint32_t i = 0; i < event->n; i++) {
        if (i)
            fputs_unlocked(", ", stdout);
        zarn_value_print(stdout, NULL, event->types[i], data ? data[i] : NULL, &k_echo_options);
    }
    fputc_unlocked('\n', stdout);
    funlockfile(stdout);
}

struct run_flags {
    bool mm_delta;
    bool stop_dispatch;
    resolved_action *first; // the entry's actions
    uint64_t stamp;         // this event's number
};

void mm_op(zarn_ep_inst *inst, int op, const zarn_slot *s)
{
    state *st = state_of(inst);
    if (!st->sr || !st->ops)
        return;
    static const char *const names[] = {"update", "delta", "clone", "clear", "clear", "delete"};
    const char *name = names[op - 50];
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "memory map %s operation\n", name);
    int rc = 0;
    switch (op) {
    case 50:
        rc = st->ops->mm_update(st->sr, zarn_slot_get_u64(&s[0]), zarn_slot_get_u64(&s[1]),
                                zarn_slot_get_u64(&s[2]), zarn_slot_get_u64(&s[3]),
                                (const char *)zarn_slot_get_ptr(&s[5], 0));
        break;
    case 51:
        if (zarn_slot_get_ptr(&s[0], 0))
            rc = st->ops->mm_delta(st->sr, zarn_slot_get_ptr(&s[0], 0));
        break;
    case 52:
        rc = st->ops->address_space_clone(st->sr, zarn_slot_get_u64(&s[0]), zarn_slot_get_u64(&s[1]));
        break;
    case 53:
        rc = st->ops->address_space_clear(st->sr, zarn_slot_get_u64(&s[0]), 0);
        break;
    case 54:
        rc = st->ops->address_space_clear(st->sr, zarn_slot_get_u64(&s[0]), zarn_slot_get_u64(&s[1]));
        break;
    case 55:
        rc = st->ops->address_space_delete(st->sr, zarn_slot_get_u64(&s[0]));
        break;
    }
    if (rc != 0 && (zarn_aggregator_debug & 1))
        fprintf(stderr, "memory map %s operation error %d\n", name, rc);
}

int eval_args(zarn_expr_eval_context *ctx, state *st, resolved_action *ra)
{
    uint32_t i = 0;
    for (zarn_expr *el = ra->args ? ZARN_EXPR_A(ra->args) : NULL; el; el = ZARN_EXPR_B(el), i++) {
        zarn_expr *x = ZARN_EXPR_A(el);
        st->slots[i] = zarn_slot{};
        if (x->op == ZARN_EXPR_TYPE)
            continue;
        int rc = zarn_expr_eval_value(ctx, x, &st->slots[i]);
        if (rc != 0)
            return rc;
    }
    return 0;
}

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
bool aggregate_pass(resolved_action *ra, void *row, zarn_slot *slots, bool cumulative)
{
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
        bool t = apply_cell(op, (char *)row + at->offset, &slots[vi], attr_type(at), true);
        if (t && ra->cumulative_ops && ra->cumulative_ops[i] != OP_NOTHING)
            touched_cum = true;
        vi++;
    }
    return touched_cum;
}

void aggregate(zarn_ep_inst *inst, zarn_expr_eval_context *ctx, resolved_action *ra, void *storage)
{
    state *st = state_of(inst);
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "aggregate operation\n");
    zarn_dynarray arr = {0, 0, NULL};
    zarn_type *dyn = NULL;
    if (ra->iter_array) {
        zarn_slot s = {};
        if (zarn_expr_eval_value(ctx, ra->iter_array, &s) != 0)
            return;
        arr.count = arr.capacity = (uint32_t)s.w[1];
        arr.elements = zarn_slot_get_ptr(&s, 2);
        dyn = ra->iter_array->type;
        if (arr.count == 0 || !arr.elements)
            return;
    }
    if (eval_args(ctx, st, ra) != 0)
        return;
    zarn_slot *slots = st->slots;
    void *elem = NULL;
    if (ra->iter_array) {
        if (zarn_vm_dynarray_elem_get(&arr, dyn, 0, &elem) != 0 || !elem)
            return;
        load_element_keys(ra, elem, slots);
    }
    void *row = aggregate_row(ra, storage, slots);
    if (!row)
        return;
    if (!aggregate_pass(ra, row, slots, false) || !ra->iter_array || !ra->cumulative_ops)
        return;
    distinct_reset(st, ra->elem_type);
    if (distinct_insert(st, inst, elem) < 0)
        return;
    for (uint32_t k = 1; k < arr.count; k++) {
        if (zarn_vm_dynarray_elem_get(&arr, dyn, k, &elem) != 0 || !elem)
            return;
        int fresh = distinct_insert(st, inst, elem);
        if (fresh < 0)
            return;
        if (fresh == 0)
            continue;
        load_element_keys(ra, elem, slots);
        row = aggregate_row(ra, storage, slots);
        if (!row)
            return;
        aggregate_pass(ra, row, slots, true);
    }
}

void mirror_copy(resolved_action *ra, const zarn_slot *a0)
{
    table *t = ra->target;
    const char *src = static_cast<const char *>(zarn_slot_get_ptr(a0, 0));
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "mirroring into %s\n", t->row->ident ? t->row->ident->name : "?");
    if (!src)
        return;
    // The rows themselves: a plain store would leave a dictionary empty.
    zarn_type *ty = t->wrapped ? t->dict : t->row;
    void *dst = t->storage();
    if (src + (t->wrapped ? ra->src_offset : 0) == dst)
        return;
    zarn_value_release(ty, dst);
    memset(dst, 0, ty->size);
    if (!zarn_value_copy(ty, dst, src + (t->wrapped ? ra->src_offset : 0), zarn_type_allocator(ty)))
        fprintf(stderr, "Error copying data into mirrored data: %s\n", zarn_strerror(ZARN_ERR_NOMEM));
}

void mirror_resolve(resolved_action *ra, zarn_slot *slots)
{
    table *t = ra->target;
    zarn_type *rt = t->row;
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "resolve operation: %s\n", rt->ident ? rt->ident->name : "?");
    void *row = t->storage();
    if (t->wrapped) {
        zarn_value *v = zarn_dict_get(static_cast<zarn_dict *>(row), slots);
        if (!v) {
            fprintf(stderr, "Failed to get table row when resolving symbols\n");
            return;
        }
        row = zarn_value_data(v);
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < rt->count; i++)
        k += rt->attrs[i].kind == ZARN_ATTR_K;
    for (uint32_t i = 0; i < rt->count && k < ra->nargs; i++) {
        zarn_attr *at = &rt->attrs[i];
        if (at->kind != ZARN_ATTR_V)
            continue;
        zarn_type *ft = attr_type(at);
        int rc = zarn_value_store_type(ft, static_cast<char *>(row) + at->offset, &slots[k++], zarn_type_allocator(ft));
        if (rc != 0)
            fprintf(stderr, "Error copying data into symresolved row: %s\n", zarn_strerror(rc));
    }
}

// Steps b to f for one row (or the event).
void run_row(zarn_ep_inst *inst, zarn_expr_eval_context *ctx, resolved_action *ra, run_flags *flags)
{
    state *st = state_of(inst);
    zarn_slot s = {};
    if (ra->filter) {
        if (zarn_expr_eval_value(ctx, ra->filter, &s) != 0 || (s.w[0] & 0xff) == 0)
            return;
    }
    void *x = NULL;
    int op = ra->opcode;
    if (ra->row_expr) {
        void *row = NULL;
        if (ra->row_from >= 0 && flags->first[ra->row_from].row_stamp == flags->stamp) {
            row = flags->first[ra->row_from].row_cache;
        } else {
            zarn_slot c = {};
            if (zarn_expr_eval_addr(ctx, ra->row_expr, &c) != 0)
                return;
            row = zarn_slot_get_ptr(&c, 0);
            ra->row_cache = row;
            ra->row_stamp = flags->stamp;
        }
        if (!row)
            return;
        x = static_cast<char *>(row) + ra->field_offset;
    } else if (ra->cell) {
        zarn_slot c = {};
        if (zarn_expr_eval_addr(ctx, ra->cell, &c) != 0)
            return;
        x = zarn_slot_get_ptr(&c, 0);
        if (!x && op != 43 && op != 47)
            return;
    }
    if (op == 44) {
        zarn_dict *d = static_cast<zarn_dict *>(x);
        zarn_expr *pred = ra->args ? ZARN_EXPR_A(ZARN_EXPR_A(ra->args)) : NULL;
        if (!pred)
            return;
        void **saved_args = ctx->args;
        const zarn_event *saved_ev = ctx->event_types;
        void *row[1];
        ctx->args = row;
        ctx->event_types = NULL;
        zarn_dict_iter it;
        for (zarn_value *v = zarn_dict_first(d, &it); v;) {
            zarn_value *next = zarn_dict_next(d, &it);
            row[0] = zarn_value_data(v);
            zarn_slot r = {};
            if (zarn_expr_eval_value(ctx, pred, &r) != 0)
                break;
            if (r.w[0] & 0xff)
                zarn_dict_remove(d, v);
            v = next;
        }
        ctx->args = saved_args;
        ctx->event_types = saved_ev;
        return;
    }
    if (op == OP_AGGREGATE) {
        aggregate(inst, ctx, ra, x);
        return;
    }
    if (op != 46 && eval_args(ctx, st, ra) != 0)
        return;
    zarn_slot *a = st->slots;
    if (op <= 42) {
        apply_cell(op, x, a, ra->cell_type, false);
        return;
    }
    switch (op) {
    case 45:
        sweep_tables(inst, true);
        break;
    case 46: {
        // The values live on this call's stack: a nested self event has
        // its own, and the outer one's stay intact.
        uint32_t n = ra->nargs;
        void *vals[ZARN_EP_MAX_TYPES];
        uint32_t i = 0;
        for (zarn_expr *el = ra->args ? ZARN_EXPR_A(ra->args) : NULL; el && i < n; el = ZARN_EXPR_B(el), i++) {
            zarn_slot v = {};
            if (zarn_expr_eval_value(ctx, ZARN_EXPR_A(el), &v) != 0)
                return;
            vals[i] = zarn_slot_get_ptr(&v, 0);
        }
        executor(ra->self_info, vals);
        break;
    }
    case 47:
        snapshot(inst);
        break;
    case 49:
        flags->stop_dispatch = true;
        break;
    case 50: case 51: case 52: case 53: case 54: case 55:
        if (op == 51)
            flags->mm_delta = true;
        mm_op(inst, op, a);
        break;
    case OP_MIRROR_COPY:
        mirror_copy(ra, &a[0]);
        break;
    case OP_MIRROR_RESOLVE:
        mirror_resolve(ra, a);
        break;
    case 59:
        echo(ctx->event_types ? const_cast<zarn_event *>(ctx->event_types) : NULL, ctx->args);
        break;
    default:
        break;
    }
}

int mm_gen_cb(zarn_expr_eval_context *ctx, uint64_t space, zarn_slot *slot)
{
    zarn_ep_inst *inst = static_cast<zarn_ep_inst *>(ctx->cb_data);
    state *st = state_of(inst);
    uint64_t gen = 0;
    int rc = st->ops->mm_current_gen(st->sr, space, &gen);
    if (rc != 0) {
        if (zarn_aggregator_debug & 1)
            fprintf(stderr, "memory map current generation error %d\n", rc);
        return rc;
    }
    zarn_slot_set_u64(slot, gen);
    return 0;
}

int mm_sym_resolve_cb(zarn_expr_eval_context *ctx, zarn_dynarray *stack, uint64_t generation, uint64_t space,
                      zarn_type *result_type, zarn_dynarray *result)
{
    zarn_ep_inst *inst = static_cast<zarn_ep_inst *>(ctx->cb_data);
    state *st = state_of(inst);
    // The table takes the record type, the element of the result array.
    zarn_type *arr = zarn_type_look_through(result_type);
    zarn_type *rec = arr && arr->kind == ZARN_KIND_DYNARRAY && arr->base ? arr->base->type : NULL;
    if (!rec || !stack)
        return ZARN_ERR_LOGIC;
    int rc = st->ops->callstack(st->sr, generation, space, stack, zarn_type_skip_typedefs(rec), result);
    if (rc != 0)
        fprintf(stderr, "symbol resolve error %d\n", rc);
    return rc;
}

} // namespace

void distinct_release(zarn_ep_inst *inst)
{
    state *st = state_of(inst);
    xfree(inst, st->ds_slots);
    st->ds_slots = NULL;
    st->ds_capacity = st->ds_count = 0;
}

void run_executor(void *ud, void **data) { executor(static_cast<zarn_event_action_info *>(ud), data); }

void executor(zarn_event_action_info *info, void **data)
{
    zarn_ep_inst *inst = info->inst;
    state *st = state_of(inst);
    zarn_event *event = info->event;
    event_resolution *entry = find_entry(st, event);
    if (entry && entry->running)
        return;
    if (!entry) {
        // Resolution reads and declares types of the shared namespace.
        int taken = zarn_ep_lock_unless_held();
        entry = build_entry(inst, event);
        zarn_ep_unlock_if_taken(taken);
        if (!entry)
            return;
    }
    // Start and stop carry no data: their values read as unset.
    void *none[ZARN_EP_MAX_TYPES];
    if (!data) {
        memset(none, 0, sizeof none);
        data = none;
    }
    entry->running = 1;
    zarn_expr_eval_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.allocator = inst->allocator;
    if (st->sr && st->ops) {
        ctx.cb_data = inst;
        ctx.mm_gen_cb = mm_gen_cb;
        ctx.mm_sym_resolve_cb = mm_sym_resolve_cb;
    }
    run_flags flags = {false, false, entry->ra, ++entry->stamp};
    for (uint32_t i = 0; i < entry->count; i++) {
        resolved_action *ra = &entry->ra[i];
        if (ra->table_pos < 0) {
            ctx.event_types = event;
            ctx.args = data;
            run_row(inst, &ctx, ra, &flags);
            continue;
        }
        void *row[1];
        ctx.event_types = NULL;
        ctx.args = row;
        void *value = data[ra->table_pos];
        if (!value)
            continue;
        if (ra->incoming_dict && ra->opcode != OP_MM_DELTA) {
            uint32_t off = 0;
            table_view(st, event->types[ra->table_pos], &off);
            zarn_dict *d = reinterpret_cast<zarn_dict *>(static_cast<char *>(value) + off);
            zarn_dict_iter it;
            for (zarn_value *v = zarn_dict_first(d, &it); v; v = zarn_dict_next(d, &it)) {
                row[0] = zarn_value_data(v);
                run_row(inst, &ctx, ra, &flags);
            }
        } else {
            row[0] = value;
            run_row(inst, &ctx, ra, &flags);
        }
    }
    if (flags.mm_delta && st->sr && st->ops)
        st->ops->mm_flush(st->sr);
    if (flags.stop_dispatch) {
        zarn_thread_ctx c = inst->input_ctx;
        if (c != ZARN_CTX_UNKNOWN && c != ZARN_CTX_NONE && c != ZARN_CTX_SESSION) {
            zarn_ep_inst *src = reinterpret_cast<zarn_ep_inst *>(c);
            if (src->spec->stop_dispatch)
                src->spec->stop_dispatch(src);
        }
    }
    zarn_expr_eval_context_delete(&ctx);
    entry->running = 0;
}

} // namespace zarn_agg
