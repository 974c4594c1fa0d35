// Expression trees: shapes, freeing, copying, comparing and the
// constructors other parts use to build trees without text.
#include "expr_internal.h"

using namespace zarn_expr_detail;

namespace zarn_expr_detail {

shape op_shape(uint32_t op)
{
    switch (op) {
    case ZARN_EXPR_ULIT:
    case ZARN_EXPR_SLIT:
    case ZARN_EXPR_TYPE:
    case ZARN_EXPR_ATTR:
    case ZARN_EXPR_NSLEVEL:
    case ZARN_EXPR_VAR:
    case ZARN_EXPR_ARG:
    case ZARN_EXPR_TYPENAME:
    case ZARN_EXPR_UNSET:
        return SHAPE_LEAF;
    case ZARN_EXPR_STRING:
    case ZARN_EXPR_IDENT:
        return SHAPE_TEXT;
    case ZARN_EXPR_NEG:
    case ZARN_EXPR_NOT:
    case ZARN_EXPR_COMPL:
    case ZARN_EXPR_ELEMENT:
    case ZARN_EXPR_MM_GEN:
    case ZARN_EXPR_FLATTEN:
    case ZARN_EXPR_NORMALIZE_STACK:
        return SHAPE_UNARY;
    case ZARN_EXPR_LIST:
        return SHAPE_LIST;
    case ZARN_EXPR_CALL:
    case ZARN_EXPR_INDEX:
    case ZARN_EXPR_DICT_LOOKUP:
    case ZARN_EXPR_DICT_GET:
    case ZARN_EXPR_DICT_DELETE:
    case ZARN_EXPR_MM_SYM_RESOLVE:
    case ZARN_EXPR_MINMAX:
        return SHAPE_CALL;
    default:
        return SHAPE_PAIR;
    }
}

zarn_expr *node_new(zarn_allocator *a, uint32_t op)
{
    zarn_expr *e = (zarn_expr *)ex_alloc(a, sizeof(zarn_expr));
    if (e) {
        memset(e, 0, sizeof *e);
        e->op = op;
    }
    return e;
}

void chain_free(zarn_allocator *a, zarn_expr *el)
{
    while (el) {
        zarn_expr *next = B(el);
        zarn_expr_free(a, A(el));
        node_free(a, el);
        el = next;
    }
}

uint32_t chain_count(const zarn_expr *el)
{
    uint32_t n = 0;
    for (; el; el = B(el))
        n++;
    return n;
}

} // namespace zarn_expr_detail

namespace {

zarn_expr *copy_chain(zarn_allocator *al, const zarn_expr *el, bool *ok)
{
    zarn_expr *first = nullptr, **tail = &first;
    for (; el; el = B(el)) {
        zarn_expr *sub = nullptr;
        if (A(el)) {
            sub = zarn_expr_copy(al, A(el));
            if (!sub) {
                *ok = false;
                break;
            }
        }
        zarn_expr *n = node_new(al, ZARN_EXPR_ELEMENT);
        if (!n) {
            zarn_expr_free(al, sub);
            *ok = false;
            break;
        }
        n->type = el->type;
        set_a(n, sub);
        *tail = n;
        tail = (zarn_expr **)&n->b;
    }
    if (!*ok) {
        chain_free(al, first);
        return nullptr;
    }
    return first;
}

int chains_same(const zarn_expr *x, const zarn_expr *y)
{
    for (; x && y; x = B(x), y = B(y))
        if (!zarn_expr_same(A(x), A(y)))
            return 0;
    return x == nullptr && y == nullptr;
}

} // namespace

extern "C" {

void zarn_expr_free(zarn_allocator *al, zarn_expr *e)
{
    if (!e || !al)
        return;
    // Walk the right spine of pairs iteratively so long left- or
    // right-grown chains do not cost a frame per node on that side.
    while (e) {
        zarn_expr *next = nullptr;
        switch (op_shape(e->op)) {
        case SHAPE_LEAF:
            break;
        case SHAPE_TEXT:
            ex_free(al, (void *)e->b);
            break;
        case SHAPE_UNARY:
            next = A(e);
            break;
        case SHAPE_PAIR:
            zarn_expr_free(al, B(e));
            next = A(e);
            break;
        case SHAPE_LIST:
            chain_free(al, A(e));
            break;
        case SHAPE_CALL:
            zarn_expr_free(al, A(e));
            chain_free(al, B(e));
            break;
        }
        node_free(al, e);
        e = next;
    }
}

zarn_expr *zarn_expr_copy(zarn_allocator *al, const zarn_expr *e)
{
    if (!e || !al)
        return nullptr;
    zarn_expr *n = node_new(al, e->op);
    if (!n)
        return nullptr;
    *n = *e;
    bool ok = true;
    switch (op_shape(e->op)) {
    case SHAPE_LEAF:
        break;
    case SHAPE_TEXT: {
        size_t len = text_len(e);
        char *t = (char *)ex_alloc(al, len + 1);
        if (!t) {
            node_free(al, n);
            return nullptr;
        }
        if (e->b)
            memcpy(t, text_of(e), len);
        t[len] = 0;
        set_b(n, t);
        break;
    }
    case SHAPE_UNARY:
        // An element copied on its own does not take its chain along.
        n->a = n->b = 0;
        if (A(e) && !(n->a = (uintptr_t)zarn_expr_copy(al, A(e))))
            ok = false;
        if (e->op != ZARN_EXPR_ELEMENT)
            n->b = e->b;
        break;
    case SHAPE_PAIR:
        n->a = n->b = 0;
        if (A(e) && !(n->a = (uintptr_t)zarn_expr_copy(al, A(e))))
            ok = false;
        else if (B(e) && !(n->b = (uintptr_t)zarn_expr_copy(al, B(e))))
            ok = false;
        break;
    case SHAPE_LIST:
        n->a = 0;
        set_a(n, copy_chain(al, A(e), &ok));
        break;
    case SHAPE_CALL:
        n->a = n->b = 0;
        if (A(e) && !(n->a = (uintptr_t)zarn_expr_copy(al, A(e))))
            ok = false;
        else
            set_b(n, copy_chain(al, B(e), &ok));
        break;
    }
    if (!ok) {
        zarn_expr_free(al, n);
        return nullptr;
    }
    return n;
}

int zarn_expr_same(const zarn_expr *x, const zarn_expr *y)
{
    if (x == y)
        return 1;
    if (!x || !y || x->op != y->op)
        return 0;
    switch (x->op) {
    case ZARN_EXPR_ULIT:
    case ZARN_EXPR_SLIT:
        return zarn_expr_lit_value(x) == zarn_expr_lit_value(y);
    case ZARN_EXPR_STRING:
    case ZARN_EXPR_IDENT:
        return text_len(x) == text_len(y) && memcmp(text_of(x), text_of(y), text_len(x)) == 0;
    // References compare by what they refer to.
    case ZARN_EXPR_TYPE:
    case ZARN_EXPR_ATTR:
    case ZARN_EXPR_NSLEVEL:
    case ZARN_EXPR_TYPENAME:
        return x->a == y->a;
    case ZARN_EXPR_VAR:
    case ZARN_EXPR_ARG:
        return x->a == y->a && x->b == y->b && x->type == y->type;
    case ZARN_EXPR_UNSET:
        return x->type == y->type;
    default:
        break;
    }
    switch (op_shape(x->op)) {
    case SHAPE_LEAF:
    case SHAPE_TEXT:
        return 0;
    case SHAPE_UNARY:
        return zarn_expr_same(A(x), A(y));
    case SHAPE_PAIR:
        return zarn_expr_same(A(x), A(y)) && zarn_expr_same(B(x), B(y));
    case SHAPE_LIST:
        return chains_same(A(x), A(y));
    case SHAPE_CALL:
        return zarn_expr_same(A(x), A(y)) && chains_same(B(x), B(y));
    }
    return 0;
}

zarn_expr *zarn_expr_new_list(zarn_allocator *al) { return node_new(al, ZARN_EXPR_LIST); }

zarn_expr *zarn_expr_new_element(zarn_allocator *al, zarn_expr *e)
{
    zarn_expr *n = node_new(al, ZARN_EXPR_ELEMENT);
    if (!n) {
        zarn_expr_free(al, e);
        return nullptr;
    }
    set_a(n, e);
    return n;
}

static int make_leaf(zarn_value_context *ctx, uint32_t op, zarn_type *type, uintptr_t a, zarn_expr **out)
{
    zarn_expr *n = node_new(ctx ? ctx->allocator : nullptr, op);
    if (!n)
        return ZARN_ERR_NOMEM;
    n->type = look(type);
    n->a = a;
    *out = n;
    return 0;
}

int zarn_expr_var(zarn_value_context *ctx, zarn_type *type, void *addr, zarn_expr **out)
{
    return make_leaf(ctx, ZARN_EXPR_VAR, type, (uintptr_t)addr, out);
}

int zarn_expr_arg(zarn_value_context *ctx, zarn_type *type, uint32_t index, zarn_expr **out)
{
    return make_leaf(ctx, ZARN_EXPR_ARG, type, index, out);
}

int zarn_expr_unset(zarn_value_context *ctx, zarn_type *type, zarn_expr **out)
{
    return make_leaf(ctx, ZARN_EXPR_UNSET, type, 0, out);
}

int zarn_expr_field(zarn_value_context *ctx, zarn_expr *e, zarn_attr *attr, zarn_expr **out)
{
    if (!e || !e->type || !attr)
        return 1;
    zarn_type *st = look(e->type);
    if (!st || st != attr->owner)
        return 1;
    zarn_allocator *al = ctx ? ctx->allocator : nullptr;
    zarn_expr *ref = node_new(al, ZARN_EXPR_ATTR);
    zarn_expr *f = node_new(al, ZARN_EXPR_FIELD);
    if (!ref || !f) {
        node_free(al, ref);
        node_free(al, f);
        return ZARN_ERR_NOMEM;
    }
    ref->type = attr_type(attr);
    set_a(ref, attr);
    f->type = ref->type;
    set_a(f, e);
    set_b(f, ref);
    *out = f;
    return 0;
}

} // extern "C"
