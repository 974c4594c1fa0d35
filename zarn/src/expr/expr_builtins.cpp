// The built-in functions of the expression language, recognised at
// resolution by name and argument count.
#include <zarn/zarn_ep.h>

#include "expr_resolve.h"

namespace zarn_expr_detail {

namespace {

bool name_eq(const zarn_expr *callee, const char *s)
{
    size_t n = strlen(s);
    return text_len(callee) == n && memcmp(text_of(callee), s, n) == 0;
}

// Frees the call, its callee and its element nodes; the argument
// expressions survive (the caller has moved them elsewhere).
void dismantle(zarn_allocator *al, zarn_expr *call)
{
    for (zarn_expr *el = B(call); el; el = B(el))
        el->a = 0;
    chain_free(al, B(call));
    zarn_expr_free(al, A(call));
    node_free(al, call);
}

zarn_expr *make_pair(zarn_value_context *ctx, zarn_expr *call, uint32_t op, zarn_expr *x, zarn_expr *y,
                     zarn_type *t)
{
    zarn_expr *n = node_new(ctx->allocator, op);
    if (!n)
        return call;
    set_a(n, x);
    set_b(n, y);
    n->type = t;
    dismantle(ctx->allocator, call);
    return n;
}

zarn_expr *make_unary(zarn_value_context *ctx, zarn_expr *call, uint32_t op, zarn_expr *x, zarn_type *t)
{
    return make_pair(ctx, call, op, x, nullptr, t);
}

zarn_expr *typename_call(zarn_value_context *ctx, zarn_expr *call, zarn_expr *arg)
{
    zarn_allocator *al = ctx->allocator;
    zarn_type *s = builtin_of(ctx, ZARN_KIND_STRING, arg->type);
    if (!s)
        return call;
    zarn_ep_inst *inst = ctx->inst;
    zarn_type *wild = inst && inst->instrument ? inst->instrument->wildcard : nullptr;
    if (inst && look(arg->type) != look(wild)) {
        char *name = zarn_type_name_str(arg->type);
        if (!name)
            return call;
        size_t len = strlen(name);
        char *buf = (char *)ex_alloc(al, len + 1);
        zarn_expr *n = buf ? node_new(al, ZARN_EXPR_STRING) : nullptr;
        zarn_allocator *nsal = zarn_type_allocator(arg->type);
        if (!n) {
            ex_free(al, buf);
            ex_free(nsal, name);
            return call;
        }
        memcpy(buf, name, len + 1);
        ex_free(nsal, name);
        n->a = len;
        set_b(n, buf);
        n->type = s;
        zarn_expr_free(al, call);
        return n;
    }
    if (arg->op == ZARN_EXPR_ARG) {
        zarn_expr *n = node_new(al, ZARN_EXPR_TYPENAME);
        if (!n)
            return call;
        n->a = arg->a;
        n->type = s;
        zarn_expr_free(al, call);
        return n;
    }
    return call;
}

} // namespace

zarn_expr *resolve_builtin(zarn_value_context *ctx, zarn_expr *call)
{
    zarn_allocator *al = ctx->allocator;
    zarn_expr *callee = A(call);
    zarn_expr *el[4] = {nullptr, nullptr, nullptr, nullptr};
    uint32_t n = 0;
    for (zarn_expr *e = B(call); e; e = B(e)) {
        if (n == 4)
            return call;
        el[n++] = e;
    }
    zarn_expr *x = n ? A(el[0]) : nullptr;
    zarn_type *tx = x ? look(x->type) : nullptr;
    if (n >= 1 && !tx)
        return call;

    if (name_eq(callee, "typename") && n == 1)
        return typename_call(ctx, call, x);

    bool b2 = name_eq(callee, "bucket_log2"), b10 = name_eq(callee, "bucket_log10");
    if ((name_eq(callee, "bucket") || b2 || b10) && n == 2) {
        if (!k_integer(tx->kind))
            return call;
        zarn_type *to = tx;
        if (b2 || b10)
            to = builtin_of(ctx, ZARN_KIND_LONG, tx);
        zarn_expr *y = nullptr;
        if (!to || convert(ctx, A(el[1]), to, &y))
            return call;
        set_a(el[1], y);
        uint32_t op = b2 ? ZARN_EXPR_BUCKET_LOG2_U : b10 ? ZARN_EXPR_BUCKET_LOG10_U : ZARN_EXPR_BUCKET_U;
        if (!k_unsigned(tx->kind))
            op++;
        return make_pair(ctx, call, op, x, y, tx);
    }

    if (name_eq(callee, "minmax") && n == 3) {
        if (!k_integer(tx->kind))
            return call;
        for (int i = 1; i < 3; i++) {
            zarn_expr *c = nullptr;
            if (convert(ctx, A(el[i]), tx, &c))
                return call;
            set_a(el[i], c);
        }
        zarn_expr_free(al, callee);
        call->a = 0;
        call->op = ZARN_EXPR_MINMAX;
        call->type = tx;
        return call;
    }

    if (name_eq(callee, "mm_gen") && n == 1) {
        zarn_type *q = builtin_of(ctx, ZARN_KIND_U64, tx);
        zarn_expr *c = nullptr;
        if (!q || convert(ctx, x, q, &c))
            return call;
        set_a(el[0], c);
        return make_unary(ctx, call, ZARN_EXPR_MM_GEN, c, q);
    }

    if (name_eq(callee, "mm_sym_resolve") && n == 4) {
        zarn_type *et = tx->kind == ZARN_KIND_DYNARRAY && tx->base ? look(tx->base->type) : nullptr;
        zarn_type *q = builtin_of(ctx, ZARN_KIND_U64, tx);
        if (!et || et->kind != ZARN_KIND_U64 || !q)
            return call;
        zarn_expr *lit = A(el[3]);
        if (lit->op != ZARN_EXPR_TYPE || !lit->type || !ctx->sym_cb)
            return call;
        for (int i = 1; i < 3; i++) {
            zarn_expr *c = nullptr;
            if (convert(ctx, A(el[i]), q, &c))
                return call;
            set_a(el[i], c);
        }
        zarn_type *rt = nullptr;
        if (zarn_type_dynarray(lit->type, &rt) || !rt)
            return call;
        if (!ctx->sym_cb(ctx, lit->type, el[2], nullptr))
            return call;
        chain_free(al, el[3]);
        el[2]->b = 0;
        zarn_expr_free(al, callee);
        call->a = 0;
        call->op = ZARN_EXPR_MM_SYM_RESOLVE;
        call->type = rt;
        return call;
    }

    if (name_eq(callee, "mod") && n == 2) {
        zarn_expr *m = node_new(al, ZARN_EXPR_MOD);
        if (!m)
            return call;
        set_a(m, x);
        set_b(m, A(el[1]));
        dismantle(al, call);
        return resolve_operator(ctx, m);
    }

    if (name_eq(callee, "flatten") && n == 1) {
        if (tx->kind != ZARN_KIND_DYNARRAY)
            return call;
        return make_unary(ctx, call, ZARN_EXPR_FLATTEN, x, nullptr);
    }

    if (name_eq(callee, "normalize_stack") && n == 1) {
        zarn_type *et = tx->kind == ZARN_KIND_DYNARRAY && tx->base ? look(tx->base->type) : nullptr;
        if (!et || !k_integer(et->kind))
            return call;
        if (et->kind == ZARN_KIND_U64) {
            el[0]->a = 0;
            zarn_expr_free(al, call);
            return x;
        }
        zarn_type *q = builtin_of(ctx, ZARN_KIND_U64, tx), *aq = nullptr;
        if (!q || zarn_type_dynarray(q, &aq) || !aq)
            return call;
        return make_unary(ctx, call, ZARN_EXPR_NORMALIZE_STACK, x, aq);
    }
    return call;
}

} // namespace zarn_expr_detail
