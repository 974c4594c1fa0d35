// Resolution: binds a parsed tree to a namespace and to what the caller
// offers, types every node, inserts conversions and rewrites generic
// operators into typed ones.  Works in place; failure is a root left
// without type.
#include "expr_resolve.h"

using namespace zarn_expr_detail;

namespace zarn_expr_detail {

namespace {

zarn_expr *resolve_type_lit(zarn_value_context *ctx, zarn_expr *e)
{
    zarn_ident *id = (zarn_ident *)e->a;
    zarn_type *t = id ? look(id->type) : nullptr;
    if (!t)
        return e;
    e->type = t;
    if (ctx->type_cb)
        return ctx->type_cb(ctx, e);
    return e;
}

// Looks an identifier node up among `first` and its siblings; replaces it
// by a type literal or a level reference.  Returns e when not found.
// *replaced tells whether e was freed: the type callback may hand back a
// node at e's former address, so the result cannot tell.
zarn_expr *resolve_name(zarn_value_context *ctx, zarn_expr *e, zarn_ident *first, bool *replaced)
{
    *replaced = false;
    zarn_ident *id = zarn_ident_lookup(first, text_of(e), text_len(e));
    if (!id)
        return e;
    zarn_expr *n = node_new(ctx->allocator, id->type ? ZARN_EXPR_TYPE : ZARN_EXPR_NSLEVEL);
    if (!n)
        return e;
    set_a(n, id);
    *replaced = true;
    zarn_expr_free(ctx->allocator, e);
    if (n->op == ZARN_EXPR_TYPE)
        return resolve_type_lit(ctx, n);
    return n;
}

zarn_expr *resolve_field(zarn_value_context *ctx, zarn_expr *e)
{
    zarn_allocator *al = ctx->allocator;
    zarn_expr *name = B(e);
    if (!name || name->op != ZARN_EXPR_IDENT)
        return e;
    zarn_expr *l = zarn_expr_resolve(ctx, A(e));
    set_a(e, l);
    if (!l)
        return e;
    if (l->op == ZARN_EXPR_NSLEVEL) {
        zarn_ident *lvl = (zarn_ident *)l->a;
        bool replaced;
        zarn_expr *r = resolve_name(ctx, name, lvl ? lvl->children : nullptr, &replaced);
        if (!replaced)
            return e;
        zarn_expr_free(al, l);
        node_free(al, e);
        return r;
    }
    zarn_type *st = look(l->type);
    if (!st || st->kind != ZARN_KIND_STRUCT)
        return e;
    zarn_attr *at = zarn_type_attr_by_name(st, text_of(name));
    if (!at)
        return e;
    zarn_expr *ref = node_new(al, ZARN_EXPR_ATTR);
    if (!ref)
        return e;
    set_a(ref, at);
    ref->type = attr_type(at);
    zarn_expr_free(al, name);
    if (l->op == ZARN_EXPR_TYPE || l->op == ZARN_EXPR_ATTR) {
        zarn_expr_free(al, l);
        node_free(al, e);
        return ref;
    }
    set_b(e, ref);
    e->type = ref->type;
    return e;
}

zarn_expr *resolve_index(zarn_value_context *ctx, zarn_expr *e)
{
    zarn_allocator *al = ctx->allocator;
    zarn_expr *x = zarn_expr_resolve(ctx, A(e));
    set_a(e, x);
    if (!x || !x->type)
        return e;
    zarn_type *t = look(x->type);
    if (!t)
        return e;
    uint32_t n = chain_count(B(e));
    uint32_t mode = ctx->index_mode;
    if (t->kind == ZARN_KIND_FIXARRAY || t->kind == ZARN_KIND_DYNARRAY) {
        zarn_type *et = t->base ? look(t->base->type) : nullptr;
        if (n != 1 || !et)
            return e;
        zarn_expr *el = B(e);
        ctx->index_mode = 0;
        bool ok = resolve_elem(ctx, el);
        ctx->index_mode = mode;
        if (!ok)
            return e;
        zarn_type *lt = builtin_of(ctx, ZARN_KIND_ULONG, t);
        zarn_expr *idx = nullptr;
        if (!lt || convert(ctx, A(el), lt, &idx)) {
            return e;
        }
        node_free(al, el);
        set_b(e, idx);
        e->op = t->kind == ZARN_KIND_FIXARRAY ? ZARN_EXPR_ARRAY_ELEM : ZARN_EXPR_DYNARRAY_ELEM;
        e->type = et;
        return e;
    }
    if (t->kind == ZARN_KIND_DICT) {
        zarn_type *et = zarn_dict_elem_type(t);
        if (!et || !t->keys || n != t->count || n == 0 || mode > 2)
            return e;
        uint32_t i = 0;
        for (zarn_expr *el = B(e); el; el = B(el), i++) {
            ctx->index_mode = 0;
            bool ok = resolve_elem(ctx, el);
            ctx->index_mode = mode;
            if (!ok)
                return e;
            zarn_type *kt = attr_type(t->keys[i]);
            zarn_expr *k = nullptr;
            if (!kt || convert(ctx, A(el), kt, &k))
                return e;
            set_a(el, k);
        }
        e->op = ZARN_EXPR_DICT_LOOKUP + mode;
        e->type = et;
        return e;
    }
    return e;
}

zarn_expr *resolve_list(zarn_value_context *ctx, zarn_expr *e)
{
    if (!ctx->expected)
        return e;
    zarn_type *t = look(ctx->expected->type);
    if (!t)
        return e;
    zarn_value_context *child = zarn_value_context_add(ctx);
    if (!child)
        return e;
    bool ok = false;
    if (t->kind == ZARN_KIND_FIXARRAY || t->kind == ZARN_KIND_DYNARRAY || t->kind == ZARN_KIND_DICT) {
        child->expected = t->base;
        ok = t->base != nullptr;
        for (zarn_expr *el = A(e); ok && el; el = B(el))
            ok = resolve_elem(child, el);
    } else if (t->kind == ZARN_KIND_STRUCT && t->attrs) {
        ok = chain_count(A(e)) == t->count;
        uint32_t i = 0;
        for (zarn_expr *el = A(e); ok && el; el = B(el), i++) {
            child->expected = t->attrs[i].ident ? t->attrs[i].ident->children : nullptr;
            ok = resolve_elem(child, el);
        }
    }
    zarn_value_context_delete(child);
    if (ok)
        e->type = t;
    return e;
}

zarn_expr *resolve_call(zarn_value_context *ctx, zarn_expr *e)
{
    zarn_expr *callee = A(e);
    if (!callee || callee->op != ZARN_EXPR_IDENT)
        return e;
    for (zarn_expr *el = B(e); el; el = B(el))
        if (!resolve_elem(ctx, el))
            return e;
    return resolve_builtin(ctx, e);
}

zarn_expr *resolve_cast(zarn_value_context *ctx, zarn_expr *e)
{
    zarn_expr *x = zarn_expr_resolve(ctx, A(e));
    set_a(e, x);
    zarn_expr *tl = zarn_expr_resolve(ctx, B(e));
    set_b(e, tl);
    if (!x || !x->type || !tl || !tl->type)
        return e;
    zarn_expr *c = nullptr;
    if (convert(ctx, x, tl->type, &c))
        return e;
    zarn_expr_free(ctx->allocator, tl);
    node_free(ctx->allocator, e);
    return c;
}

zarn_expr *resolve_prefix(zarn_value_context *ctx, zarn_expr *e)
{
    zarn_expr *x = zarn_expr_resolve(ctx, A(e));
    set_a(e, x);
    if (!x || !x->type)
        return e;
    zarn_type *t = look(x->type);
    if (!t)
        return e;
    zarn_expr *c = nullptr;
    switch (e->op) {
    case ZARN_EXPR_NEG:
        if (k_numeric(t->kind))
            e->type = t;
        return e;
    case ZARN_EXPR_NOT:
        if (to_bool(ctx, x, &c))
            return e;
        set_a(e, c);
        e->type = c->type;
        return e;
    default: { // complement
        unsigned k = t->kind;
        zarn_type *to = t;
        if (k == ZARN_KIND_BOOL)
            to = builtin_of(ctx, ZARN_KIND_S32, t);
        else if (k_floating(k))
            to = builtin_of(ctx, ZARN_KIND_S64, t);
        else if (!k_integer(k))
            return e;
        if (!to || convert(ctx, x, to, &c))
            return e;
        set_a(e, c);
        e->type = to;
        return e;
    }
    }
}

} // namespace

zarn_expr *resolve_operator(zarn_value_context *ctx, zarn_expr *e)
{
    zarn_expr *x = zarn_expr_resolve(ctx, A(e));
    set_a(e, x);
    zarn_expr *y = zarn_expr_resolve(ctx, B(e));
    set_b(e, y);
    if (!x || !x->type || !y || !y->type)
        return e;
    uint32_t op = e->op;
    if (op == ZARN_EXPR_LAND || op == ZARN_EXPR_LOR) {
        zarn_expr *cx = nullptr, *cy = nullptr;
        if (to_bool(ctx, x, &cx))
            return e;
        set_a(e, cx);
        if (to_bool(ctx, y, &cy))
            return e;
        set_b(e, cy);
        e->type = cy->type;
        return e;
    }
    if (op == ZARN_EXPR_COND) {
        zarn_expr *cx = nullptr;
        if (y->op != ZARN_EXPR_BRANCHES || to_bool(ctx, x, &cx))
            return e;
        set_a(e, cx);
        e->type = y->type;
        return e;
    }
    zarn_type *u = unify(ctx, e);
    if (!u)
        return e;
    unsigned k = u->kind;
    bool sgn = k_signed(k) || k == ZARN_KIND_BOOL;
    switch (op) {
    case ZARN_EXPR_ADD:
    case ZARN_EXPR_SUB:
        if (k_integer(k))
            e->op = op == ZARN_EXPR_ADD ? ZARN_EXPR_IADD : ZARN_EXPR_ISUB;
        else if (k_floating(k))
            e->op = op == ZARN_EXPR_ADD ? ZARN_EXPR_FADD : ZARN_EXPR_FSUB;
        else
            return e;
        e->type = u;
        return e;
    case ZARN_EXPR_MUL:
    case ZARN_EXPR_DIV:
    case ZARN_EXPR_MOD: {
        int i = op - ZARN_EXPR_MUL;
        if (k_unsigned(k))
            e->op = ZARN_EXPR_UMUL + i;
        else if (sgn)
            e->op = ZARN_EXPR_SMUL + i;
        else if (k_floating(k) && op != ZARN_EXPR_MOD)
            e->op = ZARN_EXPR_FMUL + i;
        else
            return e;
        e->type = u;
        return e;
    }
    case ZARN_EXPR_EQ:
    case ZARN_EXPR_NE: {
        int i = op - ZARN_EXPR_EQ;
        if (k_integer(k))
            e->op = ZARN_EXPR_INT_EQ + i;
        else if (k == ZARN_KIND_STRING)
            e->op = ZARN_EXPR_STR_EQ + i;
        else if (!k_floating(k))
            return e; // blobs, structs and the like have no equality
        e->type = builtin_of(ctx, ZARN_KIND_BOOL, u);
        return e;
    }
    case ZARN_EXPR_LT:
    case ZARN_EXPR_LE:
    case ZARN_EXPR_GT:
    case ZARN_EXPR_GE: {
        int i = op - ZARN_EXPR_LT;
        if (k_unsigned(k))
            e->op = ZARN_EXPR_ULT + i;
        else if (sgn)
            e->op = ZARN_EXPR_SLT + i;
        else if (!k_floating(k))
            return e;
        e->type = builtin_of(ctx, ZARN_KIND_BOOL, u);
        return e;
    }
    case ZARN_EXPR_BAND:
    case ZARN_EXPR_BXOR:
    case ZARN_EXPR_BOR:
        if (k_integer(k))
            e->type = u;
        return e;
    case ZARN_EXPR_BRANCHES:
        e->type = u;
        return e;
    default:
        return e;
    }
}

} // namespace zarn_expr_detail

extern "C" {

zarn_expr *zarn_expr_resolve(zarn_value_context *ctx, zarn_expr *e)
{
    if (!e || e->type || !ctx)
        return e;
    switch (e->op) {
    case ZARN_EXPR_IDENT: {
        if (!ctx->ns)
            return e;
        bool replaced;
        return resolve_name(ctx, e, ctx->ns->root, &replaced);
    }
    case ZARN_EXPR_TYPE:
        return resolve_type_lit(ctx, e);
    case ZARN_EXPR_ARG:
        return ctx->arg_cb ? ctx->arg_cb(ctx, e) : e;
    case ZARN_EXPR_FIELD:
        return resolve_field(ctx, e);
    case ZARN_EXPR_INDEX:
        return resolve_index(ctx, e);
    case ZARN_EXPR_LIST:
        return resolve_list(ctx, e);
    case ZARN_EXPR_CALL:
        return resolve_call(ctx, e);
    case ZARN_EXPR_CAST:
        return resolve_cast(ctx, e);
    case ZARN_EXPR_NEG:
    case ZARN_EXPR_NOT:
    case ZARN_EXPR_COMPL:
        return resolve_prefix(ctx, e);
    default:
        if ((e->op >= ZARN_EXPR_ADD && e->op <= ZARN_EXPR_MOD) ||
            (e->op >= ZARN_EXPR_EQ && e->op <= ZARN_EXPR_GE) ||
            (e->op >= ZARN_EXPR_BAND && e->op <= ZARN_EXPR_BRANCHES))
            return resolve_operator(ctx, e);
        return e;
    }
}

// Pairs list elements with attributes in order and resolves each for its
// attribute's type.  Only attributes of the wanted kinds take an element.
static bool list_for_attrs(zarn_value_context *ctx, zarn_expr *list, zarn_type *st, bool params)
{
    if (!st || (st->kind != ZARN_KIND_STRUCT && st->kind != ZARN_KIND_NATURE))
        return false;
    zarn_expr *el = A(list);
    for (uint32_t i = 0; i < st->count && el; i++) {
        const zarn_attr *at = &st->attrs[i];
        bool takes = params ? at->kind == ZARN_ATTR_P : (at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K);
        if (!takes)
            continue;
        zarn_type *t = at->ident && at->ident->children ? at->ident->children->type : nullptr;
        if (!t)
            return false;
        zarn_expr *r = zarn_expr_resolve_for_type(ctx, A(el), t);
        set_a(el, r);
        if (!r || !r->type)
            return false;
        el = B(el);
    }
    return el == nullptr;
}

zarn_expr *zarn_expr_resolve_for_type(zarn_value_context *ctx, zarn_expr *x, zarn_type *t)
{
    if (!x || !ctx)
        return x;
    if (!x->type && x->op == ZARN_EXPR_LIST && t) {
        zarn_type *nt = zarn_type_skip_typedefs(t);
        zarn_type *lt = look(t);
        bool ok = false, handled = true;
        if (nt && nt->kind == ZARN_KIND_INSTANCE) {
            ok = list_for_attrs(ctx, x, lt, true);
        } else if (lt && lt->kind == ZARN_KIND_STRUCT) {
            ok = list_for_attrs(ctx, x, lt, false);
        } else if (lt && (lt->kind == ZARN_KIND_FIXARRAY || lt->kind == ZARN_KIND_DYNARRAY ||
                          lt->kind == ZARN_KIND_DICT)) {
            // A dict takes its elements as a list of element structs.
            zarn_type *et = lt->base ? lt->base->type : nullptr;
            ok = et != nullptr;
            for (zarn_expr *el = A(x); ok && el; el = B(el)) {
                zarn_expr *r = zarn_expr_resolve_for_type(ctx, A(el), et);
                set_a(el, r);
                ok = r && r->type;
            }
        } else {
            handled = false;
        }
        if (handled) {
            if (ok)
                x->type = t;
            return x;
        }
    }
    x = zarn_expr_resolve(ctx, x);
    if (!x || !x->type || !t)
        return x;
    zarn_expr *c = nullptr;
    if (convert(ctx, x, t, &c)) {
        zarn_expr_free(ctx->allocator, x);
        return nullptr;
    }
    return c;
}

int zarn_expr_symresolve(zarn_value_context *ctx, zarn_expr *stack, zarn_expr *generation,
                         zarn_expr *address_space, zarn_type *elem_type, zarn_expr **out)
{
    zarn_allocator *al = ctx ? ctx->allocator : nullptr;
    zarn_type *dt = nullptr;
    int st = zarn_type_dynarray(elem_type, &dt);
    if (st)
        return st;
    zarn_expr *n = node_new(al, ZARN_EXPR_MM_SYM_RESOLVE);
    zarn_expr *e1 = node_new(al, ZARN_EXPR_ELEMENT);
    zarn_expr *e2 = node_new(al, ZARN_EXPR_ELEMENT);
    zarn_expr *e3 = node_new(al, ZARN_EXPR_ELEMENT);
    if (!n || !e1 || !e2 || !e3) {
        node_free(al, n);
        node_free(al, e1);
        node_free(al, e2);
        node_free(al, e3);
        return ZARN_ERR_NOMEM;
    }
    set_a(e1, stack);
    set_b(e1, e2);
    set_a(e2, generation);
    set_b(e2, e3);
    set_a(e3, address_space);
    set_b(n, e1);
    n->type = dt;
    *out = n;
    return 0;
}

} // extern "C"
