// Resolving one action for one event: its filter, cell and arguments
// resolved against the event's values and the instance's tables into typed
// expressions, and the exact opcode of the operation's variant.
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

// What the value-context callbacks need: the resolution being made.
struct binding {
    zarn_value_context ctx; // first, so the callbacks find the binding
    zarn_ep_inst *inst;
    zarn_event *event;      // event mode
    zarn_event *trigger;
    uint32_t *map;
    zarn_type *row;         // row mode
};

binding *binding_of(zarn_value_context *ctx)
{
    // Child contexts copy the parent; walk up to the binding's own.
    while (ctx->parent)
        ctx = ctx->parent;
    return reinterpret_cast<binding *>(ctx);
}

zarn_expr *type_cb(zarn_value_context *ctx, zarn_expr *e)
{
    binding *b = binding_of(ctx);
    state *st = state_of(b->inst);
    if (!e || e->op != ZARN_EXPR_TYPE || !e->type)
        return e;
    for (table *t = st->tables; t; t = t->next) {
        if (t->removed || !zarn_type_based_on(t->declared, e->type))
            continue;
        // Rewritten in place (both are leaves): nothing to allocate, so
        // nothing to fail.
        e->op = ZARN_EXPR_VAR;
        e->a = (uintptr_t)t->storage();
        e->b = 0;
        e->type = t->wrapped ? t->dict : t->row;
        return e;
    }
    if (ctx->index_mode == 0 && b->event && b->trigger) {
        for (uint32_t k = 0; k < b->trigger->n; k++) {
            if (!zarn_type_based_on(b->trigger->types[k], e->type))
                continue;
            uint32_t pos = b->map ? b->map[k] : k;
            if (pos >= b->event->n)
                return e;
            e->op = ZARN_EXPR_ARG;
            e->a = pos;
            e->b = 0;
            e->type = b->event->types[pos];
            return e;
        }
    }
    return e;
}

zarn_expr *arg_cb(zarn_value_context *ctx, zarn_expr *e)
{
    binding *b = binding_of(ctx);
    if (!e || e->type)
        return e;
    uint32_t n = (uint32_t)e->a;
    if (b->row) {
        if (n == 0)
            e->type = b->row;
        return e;
    }
    if (!b->event || n >= b->event->n)
        return e;
    uint32_t pos = b->map ? b->map[n] : n;
    if (pos >= b->event->n)
        return e;
    e->a = pos;
    e->type = b->event->types[pos];
    return e;
}

const char *k_record_q[] = {"object_address", "symbol_offset", "symbol_index", "lineinfo_index",
                            "stack_index", "original_address", "line_number", "column_number"};
const char *k_record_s[] = {"object_name", "symbol_name", "source_name"};

int sym_cb(zarn_value_context *ctx, zarn_type *type, zarn_expr *, zarn_expr *)
{
    zarn_type *t = type ? zarn_type_look_through(type) : NULL;
    if (!t || t->kind != ZARN_KIND_STRUCT)
        return 0;
    for (uint32_t i = 0; i < t->count; i++) {
        zarn_attr *a = &t->attrs[i];
        if (a->kind != ZARN_ATTR_V || !a->ident)
            return 0;
        zarn_type *at = a->ident->children ? zarn_type_look_through(a->ident->children->type) : NULL;
        bool ok = false;
        for (const char *n : k_record_q)
            ok = ok || (!strcmp(a->ident->name, n) && at && at->kind == ZARN_KIND_U64);
        for (const char *n : k_record_s)
            ok = ok || (!strcmp(a->ident->name, n) && at && at->kind == ZARN_KIND_STRING);
        if (!ok)
            return 0;
    }
    return 1;
}

void bind_init(binding *b, zarn_ep_inst *inst)
{
    memset(b, 0, sizeof *b);
    b->ctx.allocator = inst->allocator;
    b->ctx.ns = inst->instrument->namespace_;
    b->ctx.inst = inst;
    b->ctx.type_cb = type_cb;
    b->ctx.arg_cb = arg_cb;
    b->ctx.sym_cb = sym_cb;
    b->inst = inst;
}

zarn_type *parse_in(zarn_ep_inst *inst, const char *text, size_t len)
{
    char piece[256];
    if (len >= sizeof piece)
        return NULL;
    memcpy(piece, text, len);
    piece[len] = 0;
    const char *cur = piece;
    zarn_type *t = NULL;
    if (zarn_type_parse2(inst->instrument->namespace_, &cur, NULL, &t) != 0)
        return NULL;
    return t;
}

bool same_text(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

zarn_expr *nth_elem(zarn_expr *list, uint32_t i)
{
    zarn_expr *el = list ? ZARN_EXPR_A(list) : NULL;
    while (el && i--)
        el = ZARN_EXPR_B(el);
    return el;
}

uint32_t list_count(zarn_expr *list)
{
    uint32_t n = 0;
    for (zarn_expr *el = list ? ZARN_EXPR_A(list) : NULL; el; el = ZARN_EXPR_B(el))
        n++;
    return n;
}

table *table_at(state *st, void *storage)
{
    for (table *t = st->tables; t; t = t->next)
        if (t->storage() == storage)
            return t;
    return NULL;
}

// The field a cell writes: through array indexing to a struct field.
zarn_attr *cell_field_of(zarn_expr *cell)
{
    zarn_expr *x = cell;
    while (x && (x->op == ZARN_EXPR_ARRAY_ELEM || x->op == ZARN_EXPR_DYNARRAY_ELEM))
        x = ZARN_EXPR_A(x);
    if (x && x->op == ZARN_EXPR_FIELD && ZARN_EXPR_B(x) && ZARN_EXPR_B(x)->op == ZARN_EXPR_ATTR)
        return reinterpret_cast<zarn_attr *>(ZARN_EXPR_B(x)->a);
    return NULL;
}

// Resolves the argument list against the variants sharing the chosen
// one's cell text; sets the opcode.
int resolve_args(binding *b, action *a, resolved_action *ra, const operation_variant *vars, uint32_t vi,
                 zarn_type *cell_type, zarn_error *err)
{
    zarn_ep_inst *inst = b->inst;
    zarn_allocator *al = inst->allocator;
    uint32_t nargs = list_count(a->args_expr);
    const char *cell_text = vars[vi].cell;
    if (!vars[vi].args) {
        if (nargs) {
            zarn_error_set(err, ZARN_ERR_LOGIC, "%s takes no arguments", a->op_text);
            return ZARN_ERR_LOGIC;
        }
        ra->opcode = vars[vi].opcode;
        return 0;
    }
    if (nargs == 0 || nargs > 8)
        goto count_mismatch;
    for (;;) {
        const char *ts[8];
        size_t tl[8];
        uint32_t nt = split_types(vars[vi].args, ts, tl);
        if (nt != nargs) {
            uint32_t next = vi + 1;
            while (vars[next].opcode && !same_text(vars[next].cell, cell_text))
                next++;
            if (!vars[next].opcode)
                goto count_mismatch;
            vi = next;
            continue;
        }
        zarn_expr *list = zarn_expr_new_list(al);
        if (!list)
            return ZARN_ERR_NOMEM;
        zarn_expr **tail = reinterpret_cast<zarn_expr **>(&list->a);
        zarn_type **types = static_cast<zarn_type **>(xalloc(inst, sizeof(zarn_type *) * nargs));
        if (!types) {
            zarn_expr_free(al, list);
            return ZARN_ERR_NOMEM;
        }
        for (uint32_t i = 0; i < nargs; i++) {
            nt = split_types(vars[vi].args, ts, tl);
            zarn_type *want = tl[i] == 1 && ts[i][0] == '*' ? cell_type : parse_in(inst, ts[i], tl[i]);
            zarn_expr *src = ZARN_EXPR_A(nth_elem(a->args_expr, i));
            zarn_expr *r = NULL;
            zarn_type *got = NULL;
            if (want) {
                b->ctx.index_mode = 0;
                zarn_expr *copy = zarn_expr_copy(al, src);
                r = copy ? zarn_expr_resolve_for_type(&b->ctx, copy, want) : NULL;
                got = r && r->type ? zarn_type_look_through(r->type) : NULL;
            }
            if (!got) {
                zarn_expr_free(al, r);
                zarn_expr_free(al, list);
                xfree(inst, types);
                zarn_error_set(err, ZARN_ERR_LOGIC, "bad argument <%s>", a->args_text);
                return ZARN_ERR_LOGIC;
            }
            // Another variant of the same cell whose texts agree so far may
            // take the type the argument has.
            while (got != zarn_type_look_through(want)) {
                uint32_t next = vi + 1;
                bool found = false;
                for (; vars[next].opcode && !found; next++) {
                    if (!same_text(vars[next].cell, cell_text))
                        continue;
                    const char *s2[8];
                    size_t l2[8];
                    if (split_types(vars[next].args, s2, l2) != nargs)
                        continue;
                    bool agree = true;
                    for (uint32_t k = 0; k < i && agree; k++)
                        agree = l2[k] == tl[k] && !memcmp(s2[k], ts[k], tl[k]);
                    zarn_type *w2 = l2[i] == 1 && s2[i][0] == '*' ? cell_type : parse_in(inst, s2[i], l2[i]);
                    if (agree && w2 && zarn_type_look_through(w2) == got) {
                        found = true;
                        vi = next;
                        want = w2;
                    }
                }
                if (!found) {
                    zarn_expr_free(al, r);
                    zarn_expr_free(al, list);
                    xfree(inst, types);
                    zarn_error_set(err, ZARN_ERR_LOGIC, "no supported operation available <%s>", a->op_text);
                    return ZARN_ERR_LOGIC;
                }
                nt = split_types(vars[vi].args, ts, tl);
            }
            zarn_expr *el = zarn_expr_new_element(al, r); // frees r when it fails
            if (!el) {
                zarn_expr_free(al, list);
                xfree(inst, types);
                return ZARN_ERR_NOMEM;
            }
            *tail = el;
            tail = reinterpret_cast<zarn_expr **>(&el->b);
            types[i] = want;
        }
        ra->args = list;
        ra->arg_types = types;
        ra->nargs = nargs;
        ra->opcode = vars[vi].opcode;
        return 0;
    }
count_mismatch:
    zarn_error_set(err, ZARN_ERR_SYNTAX, "more parameters given than columns (%u found, looking for \"%s\")",
                   nargs, vars[vi].args ? vars[vi].args : "");
    return ZARN_ERR_SYNTAX;
}

// sendtoself: every argument a struct, or a dictionary sent as a table.
int resolve_sendtoself(binding *b, action *a, resolved_action *ra, zarn_error *err)
{
    zarn_ep_inst *inst = b->inst;
    state *st = state_of(inst);
    zarn_allocator *al = inst->allocator;
    uint32_t n = list_count(a->args_expr);
    if (n == 0 || n > ZARN_EP_MAX_TYPES)
        return ZARN_ERR_LOGIC;
    zarn_expr *list = zarn_expr_new_list(al);
    if (!list)
        return ZARN_ERR_NOMEM;
    zarn_expr **tail = reinterpret_cast<zarn_expr **>(&list->a);
    zarn_type *types[ZARN_EP_MAX_TYPES];
    for (uint32_t i = 0; i < n; i++) {
        b->ctx.index_mode = 0;
        zarn_expr *copy = zarn_expr_copy(al, ZARN_EXPR_A(nth_elem(a->args_expr, i)));
        zarn_expr *r = copy ? zarn_expr_resolve(&b->ctx, copy) : NULL;
        zarn_type *t = r && r->type ? zarn_type_look_through(r->type) : NULL;
        zarn_expr *el = t ? zarn_expr_new_element(al, r) : NULL; // frees r when it fails
        if (!el) {
            if (!t)
                zarn_expr_free(al, r);
            zarn_expr_free(al, list);
            return t ? ZARN_ERR_NOMEM : ZARN_ERR_LOGIC;
        }
        *tail = el;
        tail = reinterpret_cast<zarn_expr **>(&el->b);
        if (t->kind == ZARN_KIND_STRUCT) {
            types[i] = r->type;
        } else if (t->kind == ZARN_KIND_DICT) {
            // Only whole tables: the executor sends the wrapper's storage,
            // which a dictionary member of a table row does not have.
            table *tb = r->op == ZARN_EXPR_VAR ? table_at(st, reinterpret_cast<void *>(r->a)) : NULL;
            if (!tb || !tb->wrapped) {
                zarn_expr_free(al, list);
                return ZARN_ERR_SYNTAX;
            }
            types[i] = tb->value->type;
            r->a = (uintptr_t)zarn_value_data(tb->value);
            r->type = tb->value->type;
        } else {
            zarn_expr_free(al, list);
            return ZARN_ERR_SYNTAX;
        }
    }
    zarn_event *ev = NULL;
    int rc = zarn_cfg_get_event(inst->instrument, n, types, &ev);
    if (rc == 0)
        rc = zarn_ep_inst_event_action_info_get2(inst, ev, ev, NULL, &ra->self_info);
    if (rc != 0) {
        zarn_expr_free(al, list);
        return rc;
    }
    ra->args = list;
    ra->nargs = n;
    ra->opcode = OP_SENDTOSELF;
    (void)err;
    return grow_slots(inst, n);
}

// The variant of op's table for a column type, from index from on; -1 when
// none.
int column_variant(zarn_ep_inst *inst, const operation_variant *vars, int from, zarn_type *col)
{
    for (int i = from; vars[i].opcode; i++) {
        const char *ct = vars[i].cell;
        if (!ct)
            continue;
        if (!strcmp(ct, "*"))
            return i;
        zarn_type *vt = parse_in(inst, ct, strlen(ct));
        if (vt && zarn_type_based_on(col, vt))
            return i;
    }
    return -1;
}

// aggregate: key values (or one flatten(x) filling keys from each element
// of x), then one value per value column, each updated by the operation its
// column's nature names.
int resolve_aggregate(binding *b, action *a, resolved_action *ra, zarn_error *err)
{
    zarn_ep_inst *inst = b->inst;
    zarn_allocator *al = inst->allocator;
    table *tb = ra->target;
    zarn_type *row = tb->row;
    uint32_t nargs = list_count(a->args_expr);
    zarn_expr *list = zarn_expr_new_list(al);
    if (!list)
        return ZARN_ERR_NOMEM;
    zarn_expr **tail = reinterpret_cast<zarn_expr **>(&list->a);
    int *cols = static_cast<int *>(xalloc(inst, sizeof(int) * (row->count ? row->count : 1)));
    int *cums = static_cast<int *>(xalloc(inst, sizeof(int) * (row->count ? row->count : 1)));
    ra->args = list;
    ra->column_ops = cols;
    ra->cumulative_ops = cums;
    if (!cols || !cums)
        return ZARN_ERR_NOMEM;
    auto append = [&](zarn_expr *x) -> int {
        zarn_expr *el = zarn_expr_new_element(al, x); // frees x when it fails
        if (!el)
            return ZARN_ERR_NOMEM;
        *tail = el;
        tail = reinterpret_cast<zarn_expr **>(&el->b);
        return 0;
    };
    uint32_t ai = 0;
    if (tb->wrapped) {
        ra->key_dict = tb->dict;
        zarn_attr *keys[ZARN_EP_MAX_TYPES];
        uint32_t nkeys = 0;
        for (uint32_t i = 0; i < row->count && nkeys < ZARN_EP_MAX_TYPES; i++)
            if (row->attrs[i].kind == ZARN_ATTR_K)
                keys[nkeys++] = &row->attrs[i];
        auto key_type = [&](uint32_t k) {
            return keys[k]->ident && keys[k]->ident->children ? keys[k]->ident->children->type : NULL;
        };
        for (uint32_t k = 0; k < nkeys;) {
            if (ai >= nargs) {
                zarn_error_set(err, ZARN_ERR_LOGIC, "aggregate action, missing key argument");
                return ZARN_ERR_LOGIC;
            }
            zarn_type *kt = key_type(k);
            zarn_expr *copy = zarn_expr_copy(al, ZARN_EXPR_A(nth_elem(a->args_expr, ai)));
            zarn_expr *r = copy ? zarn_expr_resolve_for_type(&b->ctx, copy, kt) : NULL;
            ai++;
            if (r && r->type) {
                if (append(r) != 0)
                    return ZARN_ERR_NOMEM;
                k++;
                continue;
            }
            zarn_expr *arr = r && r->op == ZARN_EXPR_FLATTEN ? ZARN_EXPR_A(r) : NULL;
            zarn_type *at = arr && arr->type ? zarn_type_look_through(arr->type) : NULL;
            if (!at || at->kind != ZARN_KIND_DYNARRAY || ra->iter_array) {
                zarn_expr_free(al, r);
                zarn_error_set(err, ZARN_ERR_LOGIC, "aggregate action, bad key argument");
                return ZARN_ERR_LOGIC;
            }
            r->a = 0; // the array now belongs to the resolved action
            zarn_expr_free(al, r);
            ra->iter_array = arr;
            ra->elem_type = at->base ? at->base->type : NULL;
            zarn_type *et = ra->elem_type ? zarn_type_look_through(ra->elem_type) : NULL;
            uint32_t fill = 1;
            if (et && et->kind == ZARN_KIND_STRUCT && et != zarn_type_look_through(kt)) {
                for (uint32_t j = 0; j < et->count; j++)
                    if (et->attrs[j].kind != ZARN_ATTR_V) {
                        zarn_error_set(err, ZARN_ERR_LOGIC, "aggregate action, flattened element has keys");
                        return ZARN_ERR_LOGIC;
                    }
                fill = et->count;
                ra->elem_fields = 1;
            }
            // Placeholders: the executor fills these keys from each element.
            ra->first_iter_arg = k;
            for (uint32_t j = 0; j < fill && k < nkeys; j++, k++) {
                zarn_expr *u = NULL;
                if (zarn_expr_unset(&b->ctx, key_type(k), &u) != 0 || append(u) != 0)
                    return ZARN_ERR_NOMEM;
            }
            ra->end_iter_arg = k;
        }
    }
    bool any_cumulative = false;
    for (uint32_t i = 0; i < row->count; i++) {
        zarn_attr *col = &row->attrs[i];
        cols[i] = cums[i] = OP_NOTHING;
        if (col->kind != ZARN_ATTR_V)
            continue;
        if (ai >= nargs) {
            zarn_error_set(err, ZARN_ERR_LOGIC, "aggregate action, missing column argument");
            return ZARN_ERR_LOGIC;
        }
        static const char *const natures[] = {"t[zarn.SUM]", "t[zarn.SET]", "t[zarn.MIN]", "t[zarn.MAX]",
                                              "t[zarn.AVG]"};
        static const char *const ops[] = {"sum", "set", "min", "max", "avg"};
        const operation *op = NULL;
        for (int n = 0; n < 5 && !op; n++)
            if (zarn_find_nature_str(col->ident, natures[n]))
                op = find_operation(ops[n]);
        zarn_type *ct = col->ident && col->ident->children ? zarn_type_look_through(col->ident->children->type) : NULL;
        int vi = op && ct ? column_variant(inst, op->variants, 0, ct) : -1;
        if (vi < 0) {
            zarn_error_set(err, ZARN_ERR_LOGIC, "aggregate action, no operation for column %s",
                           col->ident ? col->ident->name : "?");
            return ZARN_ERR_LOGIC;
        }
        const char *vt = op->variants[vi].args;
        zarn_type *want = vt && !strcmp(vt, "*") ? ct : vt ? parse_in(inst, vt, strlen(vt)) : NULL;
        zarn_expr *copy = zarn_expr_copy(al, ZARN_EXPR_A(nth_elem(a->args_expr, ai)));
        ai++;
        zarn_expr *r = copy && want ? zarn_expr_resolve_for_type(&b->ctx, copy, want) : copy;
        if (!r || !r->type) {
            // Left alone: an unset value and no operation.
            zarn_expr_free(al, r);
            zarn_expr *u = NULL;
            if (zarn_expr_unset(&b->ctx, ct, &u) != 0 || append(u) != 0)
                return ZARN_ERR_NOMEM;
            continue;
        }
        zarn_type *got = zarn_type_look_through(r->type);
        const char *cell_text = op->variants[vi].cell;
        while (got != zarn_type_look_through(want)) {
            int next = vi + 1;
            while (op->variants[next].opcode && !same_text(op->variants[next].cell, cell_text))
                next++;
            const char *nt = op->variants[next].opcode ? op->variants[next].args : NULL;
            if (!nt) {
                zarn_expr_free(al, r);
                zarn_error_set(err, ZARN_ERR_LOGIC, "aggregate action, argument type for column %s",
                               col->ident ? col->ident->name : "?");
                return ZARN_ERR_LOGIC;
            }
            vi = next;
            want = !strcmp(nt, "*") ? ct : parse_in(inst, nt, strlen(nt));
        }
        if (append(r) != 0)
            return ZARN_ERR_NOMEM;
        cols[i] = op->variants[vi].opcode;
        if (zarn_find_nature_str(col->ident, "t[zarn.CUMULATIVE]")) {
            cums[i] = cols[i];
            any_cumulative = true;
        }
    }
    if (!any_cumulative) {
        xfree(inst, cums);
        ra->cumulative_ops = NULL;
    }
    if (ai < nargs) {
        zarn_error_set(err, ZARN_ERR_SYNTAX,
                       "aggregate action, more parameters given than columns (%u found, looking for \"%s\")", ai,
                       a->args_text);
        return ZARN_ERR_SYNTAX;
    }
    ra->nargs = list_count(list);
    ra->row_type = row;
    ra->opcode = OP_AGGREGATE;
    return 0;
}

zarn_attr *attr_with(zarn_type *row, const char *nature)
{
    for (uint32_t i = 0; i < row->count; i++)
        if (row->attrs[i].ident && zarn_find_nature_str(row->attrs[i].ident, nature))
            return &row->attrs[i];
    return NULL;
}

int field_of_row(zarn_value_context *ctx, zarn_type *row, zarn_attr *at, zarn_expr **out)
{
    zarn_expr *arg = NULL;
    int rc = zarn_expr_arg(ctx, row, 0, &arg);
    if (rc != 0)
        return rc;
    rc = zarn_expr_field(ctx, arg, at, out);
    if (rc != 0)
        zarn_expr_free(ctx->allocator, arg);
    return rc;
}

// address_resolve on the incoming table at position pos: a mirror table
// whose rows carry the call stacks resolved into records, or, for a table
// without memory-map fields, a plain copy.
int resolve_address(binding *b, action *a, resolved_action *ra, zarn_event *event, int32_t pos, zarn_error *err)
{
    zarn_ep_inst *inst = b->inst;
    state *st = state_of(inst);
    zarn_allocator *al = inst->allocator;
    zarn_type *row = b->row;
    if (!row || !row->ident)
        return ZARN_ERR_LOGIC;
    zarn_attr *gen = attr_with(row, "t[zarn.memory_map_generation]");
    zarn_attr *space = attr_with(row, "t[zarn.address_space_id]");
    zarn_attr *stack = attr_with(row, "t[zarn.callstack]");
    zarn_type *mirror_type = NULL;
    zarn_expr *list = zarn_expr_new_list(al);
    if (!list)
        return ZARN_ERR_NOMEM;
    ra->args = list;
    zarn_expr **tail = reinterpret_cast<zarn_expr **>(&list->a);
    auto append = [&](zarn_expr *x) -> int {
        zarn_expr *el = zarn_expr_new_element(al, x); // frees x when it fails
        if (!el)
            return ZARN_ERR_NOMEM;
        *tail = el;
        tail = reinterpret_cast<zarn_expr **>(&el->b);
        return 0;
    };
    if (!gen || !space || !stack) {
        char *name = zarn_ident_full_name(row->ident, al);
        zarn_ep_kit::status(inst, 2, !gen ? "%s lacks memory map generation info, not resolving symbols"
                                     : !space ? "%s lacks address space identifiers, not resolving symbols"
                                              : "%s lacks callstacks, not resolving symbols",
                            name ? name : "?");
        xfree(inst, name);
        zarn_expr *whole = NULL;
        if (zarn_expr_arg(&b->ctx, event->types[pos], (uint32_t)pos, &whole) != 0 || append(whole) != 0)
            return ZARN_ERR_NOMEM;
        table_view(st, event->types[pos], &ra->src_offset);
        ra->table_pos = -1;
        ra->opcode = OP_MIRROR_COPY;
        mirror_type = row;
    } else {
        zarn_expr *first = a->args_expr ? ZARN_EXPR_A(nth_elem(a->args_expr, 0)) : NULL;
        zarn_expr *rec = first ? zarn_expr_copy(al, first) : NULL;
        rec = rec ? zarn_expr_resolve(&b->ctx, rec) : NULL;
        zarn_type *rec_type = rec && rec->type ? rec->type : NULL;
        zarn_expr_free(al, rec);
        if (!rec_type) {
            zarn_error_set(err, ZARN_ERR_LOGIC, "Error parsing resolve argument");
            return ZARN_ERR_LOGIC;
        }
        zarn_type *rec_array = NULL;
        int rc = zarn_type_dynarray(rec_type, &rec_array);
        if (rc != 0) {
            print_failure("Error wrapping resolved types as a dynamic array: %s\n", zarn_strerror(rc));
            zarn_error_set(err, rc, "Error creating resolved structure definition");
            return rc;
        }
        zarn_array attrs;
        zarn_array_init(&attrs, zarn_type_allocator(row), sizeof(zarn_attr));
        for (int pass = 0; pass < 2 && rc == 0; pass++) {
            for (uint32_t i = 0; i < row->count && rc == 0; i++) {
                zarn_attr *at = &row->attrs[i];
                bool key = at->kind == ZARN_ATTR_K;
                if ((pass == 0) != key || at == gen || (at->kind != ZARN_ATTR_V && !key))
                    continue;
                zarn_expr *x = NULL;
                if (at == stack) {
                    zarn_expr *sx = NULL, *gx = NULL, *px = NULL;
                    rc = field_of_row(&b->ctx, row, stack, &sx);
                    if (rc == 0)
                        rc = field_of_row(&b->ctx, row, gen, &gx);
                    if (rc == 0)
                        rc = field_of_row(&b->ctx, row, space, &px);
                    if (rc == 0)
                        rc = zarn_expr_symresolve(&b->ctx, sx, gx, px, rec_type, &x);
                    if (rc != 0) {
                        zarn_expr_free(al, sx);
                        zarn_expr_free(al, gx);
                        zarn_expr_free(al, px);
                        zarn_error_set(err, rc, "Error building resolve lookup key expression");
                        break;
                    }
                } else if ((rc = field_of_row(&b->ctx, row, at, &x)) != 0) {
                    zarn_error_set(err, rc, "Error building resolve lookup key table expression");
                    break;
                }
                if ((rc = append(x)) != 0)
                    break;
            }
        }
        // The mirror row: the incoming row without its generation, the
        // call stack replaced by the resolved records.
        for (uint32_t i = 0; i < row->count && rc == 0; i++) {
            zarn_attr *at = &row->attrs[i];
            if (at == gen)
                continue;
            if (at == stack)
                rc = zarn_value_attr_list_add_ident(at->kind, rec_array->ident, "resolved_stack", NULL, &attrs);
            else
                rc = zarn_value_attr_list_add(at, &attrs);
        }
        char *base = rc == 0 ? zarn_ident_full_name(row->ident, al) : NULL;
        char *name = base ? zarn_mprintf(al, "%s%s", base, a->cell) : NULL;
        xfree(inst, base);
        if (rc == 0 && !name)
            rc = ZARN_ERR_NOMEM;
        if (rc == 0)
            rc = zarn_value_struct_create(name, row->ident->ns, &attrs, row->ident->natures, &mirror_type);
        xfree(inst, name);
        zarn_value_attr_list_release(&attrs);
        if (rc != 0) {
            if (rc == ZARN_ERR_TYPE_STRING)
                zarn_error_set(err, ZARN_ERR_LOGIC, "bad cell <%s>", a->cell);
            print_failure("Error creating resolved structure definition: %s\n", zarn_strerror(rc));
            zarn_error_set(err, rc, "Error creating resolved structure definition");
            return rc;
        }
        ra->opcode = OP_MIRROR_RESOLVE;
    }
    for (table *t = st->tables; t && !ra->target; t = t->next)
        if (!t->removed && zarn_type_based_on(t->declared, mirror_type))
            ra->target = t;
    if (!ra->target) {
        int rc = create_table(inst, mirror_type);
        if (rc != 0) {
            print_failure("error creating table: %s\n", zarn_strerror(rc));
            return rc;
        }
        // The cell is the new table itself; it fails only when the table
        // made is not in the list.
        for (table *t = st->tables; t && !ra->target; t = t->next)
            if (!t->removed && t->declared == mirror_type)
                ra->target = t;
        if (!ra->target) {
            print_failure("error creating generic resolve output expression: %s\n", zarn_strerror(ZARN_ERR_LOGIC));
            return ZARN_ERR_LOGIC;
        }
    }
    ra->row_type = ra->target->row;
    ra->nargs = list_count(list);
    return 0;
}

} // namespace

void free_resolved(zarn_ep_inst *inst, resolved_action *ra)
{
    zarn_allocator *al = inst->allocator;
    zarn_expr_free(al, ra->filter);
    zarn_expr_free(al, ra->cell);
    zarn_expr_free(al, ra->args);
    zarn_expr_free(al, ra->iter_array);
    xfree(inst, ra->arg_types);
    xfree(inst, ra->column_ops);
    xfree(inst, ra->cumulative_ops);
    memset(ra, 0, sizeof *ra);
}

// Room for one more resolved action in an entry.
int reserve_resolved(zarn_ep_inst *inst, event_resolution *entry)
{
    zarn_allocator *al = inst->allocator;
    if (entry->count < entry->capacity)
        return 0;
    uint32_t cap = entry->capacity ? entry->capacity * 2 : 1;
    void *p = al->realloc(al, entry->ra, sizeof(resolved_action) * (size_t)cap);
    if (!p)
        return ZARN_ERR_NOMEM;
    entry->ra = static_cast<resolved_action *>(p);
    entry->capacity = cap;
    return 0;
}

// Resolves one action for an event; on success one resolved action is
// appended to the entry.
int resolve_action(zarn_ep_inst *inst, action *a, zarn_event *event, uint32_t *map, int32_t pos,
                   event_resolution *entry, zarn_error *err)
{
    zarn_allocator *al = inst->allocator;
    if (reserve_resolved(inst, entry) != 0)
        return ZARN_ERR_NOMEM;
    resolved_action *ra = &entry->ra[entry->count];
    memset(ra, 0, sizeof *ra);
    ra->act = a;
    ra->table_pos = pos;
    binding b;
    bind_init(&b, inst);
    state *st = state_of(inst);
    if (pos >= 0) {
        zarn_type *t = table_view(st, event->types[pos], NULL);
        if (t && t->kind == ZARN_KIND_DICT) {
            ra->incoming_dict = t;
            t = zarn_dict_elem_type(t);
        }
        if (!t || t->kind != ZARN_KIND_STRUCT)
            return ZARN_ERR_LOGIC;
        b.row = t;
        ra->row_type = t;
    } else {
        b.event = event;
        b.trigger = a->trigger_event;
        b.map = map;
    }
    op_kind kind = a->op->kind;
    int rc = 0;
    if (a->filter_expr) {
        zarn_expr *copy = zarn_expr_copy(al, a->filter_expr);
        ra->filter = copy ? zarn_expr_resolve_for_type(&b.ctx, copy, st->t_bool) : NULL;
        if (!ra->filter || !ra->filter->type) {
            zarn_error_set(err, ZARN_ERR_LOGIC, "bad filter <%s>", a->filter);
            free_resolved(inst, ra);
            return ZARN_ERR_LOGIC;
        }
    }
    zarn_type *cell_type = NULL;
    if (a->cell_expr && kind != K_ADDRESS_RESOLVE) {
        b.ctx.index_mode = kind == K_CLEAR ? 2 : kind == K_DELETE ? 0 : 1;
        zarn_expr *copy = zarn_expr_copy(al, a->cell_expr);
        ra->cell = copy ? zarn_expr_resolve(&b.ctx, copy) : NULL;
        b.ctx.index_mode = 0;
        if (!ra->cell || !ra->cell->type) {
            zarn_error_set(err, ZARN_ERR_LOGIC, "bad cell <%s>", a->cell);
            free_resolved(inst, ra);
            return ZARN_ERR_LOGIC;
        }
        cell_type = zarn_type_look_through(ra->cell->type);
        switch (kind) {
        case K_CLEAR:
            if (ra->cell->op != ZARN_EXPR_DICT_DELETE)
                rc = ZARN_ERR_LOGIC;
            break;
        case K_DELETE:
            if (!cell_type || cell_type->kind != ZARN_KIND_DICT) {
                rc = ZARN_ERR_LOGIC;
                break;
            }
            ra->row_type = zarn_dict_elem_type(cell_type);
            b.row = ra->row_type;
            b.event = NULL;
            b.trigger = NULL;
            b.map = NULL;
            break;
        case K_AGGREGATE:
        case K_MM_UPDATE:
        case K_MM_DELTA:
        case K_MM_CLONE:
        case K_MM_CLEAR:
        case K_MM_DELETE:
            ra->target = ra->cell->op == ZARN_EXPR_VAR ? table_at(st, reinterpret_cast<void *>(ra->cell->a)) : NULL;
            if (!ra->target) {
                zarn_error_set(err, ZARN_ERR_LOGIC, "output field doesn't reference a declared table <%s> (%u)",
                               a->cell, ra->cell->op);
                rc = ZARN_ERR_LOGIC;
            } else {
                cell_type = ra->target->row;
            }
            break;
        default:
            ra->cell_field = cell_field_of(ra->cell);
            if (!ra->cell_field || (a->op->nature && !zarn_find_nature_str(ra->cell_field->ident, a->op->nature))) {
                zarn_error_set(err, ZARN_ERR_LOGIC, "bad cell <%s>", a->cell);
                rc = ZARN_ERR_LOGIC;
            }
            break;
        }
        if (rc != 0) {
            free_resolved(inst, ra);
            return rc;
        }
    }
    ra->cell_type = cell_type;
    // The variant by the cell's type.
    const operation_variant *vars = a->op->variants;
    uint32_t vi = 0;
    // address_resolve's cell is a name suffix, not a cell: the incoming
    // table chooses between resolving and copying.
    bool found = kind == K_ADDRESS_RESOLVE;
    for (; !found && vars[vi].opcode; vi++) {
        const char *ct = vars[vi].cell;
        if (!ct) {
            found = !ra->cell;
            break;
        }
        if (!ra->cell)
            continue;
        if (!strcmp(ct, "*")) {
            found = true;
            break;
        }
        zarn_type *vt = parse_in(inst, ct, strlen(ct));
        if (vt && cell_type && zarn_type_based_on(cell_type, vt)) {
            found = true;
            break;
        }
    }
    if (!found) {
        zarn_error_set(err, ZARN_ERR_LOGIC, "no supported operation available <%s>", a->op_text);
        free_resolved(inst, ra);
        return ZARN_ERR_LOGIC;
    }
    switch (kind) {
    case K_SENDTOSELF:
        rc = resolve_sendtoself(&b, a, ra, err);
        break;
    case K_AGGREGATE:
        rc = resolve_aggregate(&b, a, ra, err);
        break;
    case K_ADDRESS_RESOLVE:
        rc = resolve_address(&b, a, ra, event, pos, err);
        break;
    default:
        rc = resolve_args(&b, a, ra, vars, vi, cell_type, err);
        break;
    }
    if (rc == 0)
        rc = grow_slots(inst, ra->nargs ? ra->nargs : 1);
    if (rc != 0) {
        free_resolved(inst, ra);
        return rc;
    }
    entry->count++;
    return 0;
}

} // namespace zarn_agg
