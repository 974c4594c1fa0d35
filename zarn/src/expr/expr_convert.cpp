// Conversions between types, conversion to boolean and unification of
// operand types.
#include "expr_resolve.h"

namespace zarn_expr_detail {

zarn_type *builtin_of(zarn_value_context *ctx, unsigned kind, const zarn_type *hint)
{
    zarn_namespace *ns = ctx ? ctx->ns : nullptr;
    if (!ns && hint && hint->ident)
        ns = hint->ident->ns;
    zarn_type *t = nullptr;
    if (!ns || zarn_builtin_type(ns, kind, &t))
        return nullptr;
    return t;
}

static bool name_is(const zarn_ident *id, const char *s)
{
    size_t n = strlen(s);
    return id && id->name_len == n && memcmp(id->name, s, n) == 0;
}

zarn_attr *cell_value_attr(zarn_type *t, bool with_avgval)
{
    if (!t || t->kind != ZARN_KIND_STRUCT || t->count != 2 || !t->attrs || !t->ident)
        return nullptr;
    const zarn_ident *id = t->ident;
    const zarn_ident *par = id->parent;
    if (!par || par->parent || !name_is(par, "zarn") || id->name_len <= 6)
        return nullptr;
    const char *a0 = t->attrs[0].ident ? t->attrs[0].ident->name : "";
    const char *a1 = t->attrs[1].ident ? t->attrs[1].ident->name : "";
    if (strncmp(id->name, "setval_", 7) == 0 && strcmp(a0, "is_set") == 0 && strcmp(a1, "value") == 0)
        return &t->attrs[1];
    if (with_avgval && strncmp(id->name, "avgval_", 7) == 0 && strcmp(a0, "count") == 0 &&
        strcmp(a1, "total") == 0)
        return &t->attrs[1];
    return nullptr;
}

// An integer literal takes the value a conversion of the same kind would
// give, so ({C})300 is 44 at once.
static uint64_t fold_int(uint64_t v, unsigned k)
{
    switch (k) {
    case 0: return (uint64_t)(int64_t)(int8_t)v;
    case 1: return (uint8_t)v;
    case 2: return (uint64_t)(int64_t)(int16_t)v;
    case 3: return (uint16_t)v;
    case 4:
    case 6: return (uint64_t)(int64_t)(int32_t)v;
    case 5:
    case 7: return (uint32_t)v;
    default: return v;
    }
}

static zarn_expr *wrap_conversion(zarn_value_context *ctx, zarn_expr *x, zarn_type *t)
{
    zarn_expr *n = node_new(ctx->allocator, ZARN_EXPR_CAST);
    if (!n)
        return nullptr;
    set_a(n, x);
    n->type = t;
    return n;
}

int to_bool(zarn_value_context *ctx, zarn_expr *x, zarn_expr **out)
{
    zarn_type *p = look(x->type);
    if (!p)
        return 1;
    unsigned k = p->kind;
    // A cell tests its value.
    if (cell_value_attr(p, true)) {
        zarn_type *b = builtin_of(ctx, ZARN_KIND_BOOL, p);
        return b ? convert(ctx, x, b, out) : 1;
    }
    if (k == ZARN_KIND_BOOL) {
        *out = x;
        return 0;
    }
    if (!k_numeric(k))
        return 1;
    zarn_type *b = builtin_of(ctx, ZARN_KIND_BOOL, p);
    if (!b)
        return 1;
    if (is_int_lit(x)) {
        zarn_expr_lit_set(x, zarn_expr_lit_value(x) != 0);
        x->op = ZARN_EXPR_ULIT;
        x->type = b;
        *out = x;
        return 0;
    }
    zarn_type *q = builtin_of(ctx, ZARN_KIND_U64, p);
    zarn_expr *zero = q ? node_new(ctx->allocator, ZARN_EXPR_ULIT) : nullptr;
    zarn_expr *ne = zero ? node_new(ctx->allocator, ZARN_EXPR_NE) : nullptr;
    if (!ne) {
        node_free(ctx->allocator, zero);
        return 1;
    }
    zero->type = q;
    set_a(ne, x);
    set_b(ne, zero);
    zarn_expr *r = resolve_operator(ctx, ne);
    if (!r->type) {
        // Give X back as it was: drop a conversion wrapped around it.
        zarn_expr *w = A(r);
        if (w != x && w && w->op == ZARN_EXPR_CAST && A(w) == x)
            node_free(ctx->allocator, w);
        r->a = 0;
        zarn_expr_free(ctx->allocator, r);
        return 1;
    }
    *out = r;
    return 0;
}

int convert(zarn_value_context *ctx, zarn_expr *x, zarn_type *t, zarn_expr **out)
{
    if (!x)
        return 1;
    zarn_type *p = look(x->type);
    zarn_type *q = look(t);
    if (p == q) {
        *out = x;
        return 0;
    }
    if (!p || !q)
        return 1;
    // A cell on the source side converts through its value.
    if (zarn_attr *va = cell_value_attr(p, true)) {
        zarn_expr *f = nullptr;
        if (zarn_expr_field(ctx, x, va, &f))
            return 1;
        if (convert(ctx, f, t, out) == 0)
            return 0;
        // Unwrap again so the caller keeps X.
        zarn_expr_free(ctx->allocator, B(f));
        node_free(ctx->allocator, f);
        return 1;
    }
    if (zarn_attr *va = cell_value_attr(q, true))
        return convert(ctx, x, attr_type(va), out);
    if (q->kind == ZARN_KIND_BOOL)
        return to_bool(ctx, x, out);
    if (!k_numeric(p->kind) || !k_numeric(q->kind))
        return 1;
    if (is_int_lit(x) && k_integer(q->kind)) {
        zarn_expr_lit_set(x, fold_int(zarn_expr_lit_value(x), q->kind));
        x->op = k_signed(q->kind) ? ZARN_EXPR_SLIT : ZARN_EXPR_ULIT;
        x->type = q;
        *out = x;
        return 0;
    }
    if (is_int_lit(x) && x->op == ZARN_EXPR_SLIT && k_unsigned(p->kind)) {
        // A negated literal converts to floating as the negative number it is.
        zarn_type *sq = builtin_of(ctx, ZARN_KIND_S64, p);
        if (!sq)
            return 1;
        x->type = sq;
    }
    zarn_expr *n = wrap_conversion(ctx, x, q);
    if (!n)
        return 1;
    *out = n;
    return 0;
}

// Rank for unification: the boolean lowest, then the integers by kind,
// then the floating kinds.
static int rank(unsigned k) { return k == ZARN_KIND_BOOL ? -1 : (int)k; }

zarn_type *unify(zarn_value_context *ctx, zarn_expr *node)
{
    zarn_expr *x = A(node), *y = B(node);
    zarn_type *tx = look(x->type), *ty = look(y->type);
    if (!tx || !ty)
        return nullptr;
    if (tx == ty)
        return tx;
    if (zarn_attr *va = cell_value_attr(tx, true))
        tx = attr_type(va);
    if (zarn_attr *va = cell_value_attr(ty, true))
        ty = attr_type(va);
    if (!tx || !ty || !k_numeric(tx->kind) || !k_numeric(ty->kind))
        return nullptr;
    zarn_type *result;
    unsigned kx = tx->kind, ky = ty->kind;
    // An integer literal meeting a signed operand counts as signed when
    // its value fits, so x < 0 compares signed for a signed x.
    bool lx = is_int_lit(x) && (x->op == ZARN_EXPR_SLIT || (int64_t)zarn_expr_lit_value(x) >= 0);
    bool ly = is_int_lit(y) && (y->op == ZARN_EXPR_SLIT || (int64_t)zarn_expr_lit_value(y) >= 0);
    if (lx && !ly && k_signed(ky))
        kx = ZARN_KIND_S64;
    else if (ly && !lx && k_signed(kx))
        ky = ZARN_KIND_S64;
    if (kx == ky) {
        result = kx == tx->kind ? tx : ty;
    } else {
        bool xwins = rank(kx) > rank(ky);
        unsigned wk = xwins ? kx : ky, ok = xwins ? ky : kx;
        unsigned rk = wk;
        if ((k_signed(wk) || wk == ZARN_KIND_BOOL) && k_unsigned(ok))
            rk = wk + 1;
        if (rk == tx->kind)
            result = tx;
        else if (rk == ty->kind)
            result = ty;
        else
            result = builtin_of(ctx, rk, tx);
    }
    if (!result)
        return nullptr;
    zarn_expr *cx = nullptr, *cy = nullptr;
    if (convert(ctx, x, result, &cx))
        return nullptr;
    set_a(node, cx);
    if (convert(ctx, y, result, &cy))
        return nullptr;
    set_b(node, cy);
    return result;
}

} // namespace zarn_expr_detail

extern "C" int zarn_expr_cast(zarn_value_context *ctx, zarn_expr *tree, zarn_type *type, zarn_expr **out)
{
    using namespace zarn_expr_detail;
    if (!ctx || !tree || !tree->type)
        return 1;
    return convert(ctx, tree, type, out);
}
