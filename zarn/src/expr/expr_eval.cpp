// Evaluation of resolved trees into slots, and address evaluation of
// assignable expressions.
#include "expr_eval.h"

#include <zarn/zarn_event.h>

using namespace zarn_expr_detail;

namespace {

constexpr uint32_t kKeyBuffer = 10;

int eval(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s);
int addr(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s, bool grow);

bool addressable(uint32_t op)
{
    return (op >= ZARN_EXPR_ARRAY_ELEM && op <= ZARN_EXPR_FIELD) || op == ZARN_EXPR_VAR || op == ZARN_EXPR_ARG;
}

// The storage an aggregate operand lives in: its address when it has
// one, else its value (structs and dicts load as a pointer to storage).
int base_addr(zarn_expr_eval_context *ctx, const zarn_expr *e, void **out, bool grow)
{
    zarn_slot s{};
    if (addressable(e->op)) {
        int st = addr(ctx, e, &s, grow);
        *out = st ? nullptr : zarn_slot_get_ptr(&s, 0);
        return st;
    }
    int st = eval(ctx, e, &s);
    zarn_type *t = look(e->type);
    // A fixed array loads as {count, first element}.
    int word = t && t->kind == ZARN_KIND_FIXARRAY ? 1 : 0;
    *out = st ? nullptr : zarn_slot_get_ptr(&s, word);
    return st;
}

void unset(const zarn_type *t, zarn_slot *s)
{
    // Every kind starts from zero words, so a missing aggregate reads as
    // empty rather than as whatever the slot held before.
    s->w[0] = s->w[1] = s->w[2] = 0;
    if (t && k_floating(t->kind))
        zarn_slot_set_double(s, 0.0);
}

// The largest key of a key chain, in bytes (at least one).
size_t max_key_size(const zarn_expr *chain)
{
    size_t n = 1;
    for (const zarn_expr *el = chain; el; el = B(el)) {
        zarn_type *kt = look(A(el)->type);
        if (kt && kt->size > n)
            n = kt->size;
    }
    return n;
}

int eval_dict(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s, bool grow)
{
    void *d = nullptr;
    int st = base_addr(ctx, A(e), &d, grow);
    if (st)
        return st;
    zarn_slot_set_ptr(s, 0, nullptr);
    if (!d)
        return 0;
    zarn_dict *dict = (zarn_dict *)d;
    uint32_t n = chain_count(B(e));
    zarn_slot local[kKeyBuffer];
    zarn_slot *keys = local;
    if (n > kKeyBuffer) {
        keys = (zarn_slot *)ex_alloc(ctx->allocator, n * sizeof(zarn_slot));
        if (!keys)
            return ZARN_ERR_NOMEM;
    }
    uint32_t i = 0;
    void *empty = nullptr; // the storage of missing aggregate keys
    for (const zarn_expr *el = B(e); el && st == 0; el = B(el), i++) {
        keys[i] = zarn_slot{};
        st = eval(ctx, A(el), &keys[i]);
        // Fixed-array keys are looked up by their first element.
        zarn_type *kt = look(A(el)->type);
        if (st == 0 && kt && kt->kind == ZARN_KIND_FIXARRAY)
            keys[i].w[0] = keys[i].w[1];
        // A struct or array key from nowhere (a missing row's member) is
        // the empty value: zero bytes, as every kind starts.
        if (st == 0 && kt && (kt->kind == ZARN_KIND_STRUCT || kt->kind == ZARN_KIND_FIXARRAY ||
                              kt->kind == ZARN_KIND_DYNARRAY) && !zarn_slot_get_ptr(&keys[i], 0)) {
            if (!empty) {
                size_t size = max_key_size(B(e));
                empty = ex_alloc(ctx->allocator, size);
                if (!empty) {
                    st = ZARN_ERR_NOMEM;
                    break;
                }
                memset(empty, 0, size);
            }
            zarn_slot_set_ptr(&keys[i], 0, empty);
        }
    }
    if (st == 0) {
        zarn_value *v = nullptr;
        if (e->op == ZARN_EXPR_DICT_LOOKUP)
            v = zarn_dict_lookup(dict, keys);
        else if (e->op == ZARN_EXPR_DICT_GET) {
            v = zarn_dict_get(dict, keys);
            if (!v)
                st = ZARN_ERR_NOMEM;
        } else
            zarn_dict_clear(dict, keys);
        if (v)
            zarn_slot_set_ptr(s, 0, zarn_value_data(v));
    }
    if (keys != local)
        ex_free(ctx->allocator, keys);
    if (empty)
        ex_free(ctx->allocator, empty);
    return st;
}

int addr(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s, bool grow)
{
    switch (e->op) {
    case ZARN_EXPR_VAR:
        zarn_slot_set_ptr(s, 0, (void *)e->a);
        return 0;
    case ZARN_EXPR_ARG: {
        // Positions outside the event have no storage.
        void *p = nullptr;
        uint32_t i = (uint32_t)e->a;
        if (ctx->args && (!ctx->event_types || i < ctx->event_types->n))
            p = ctx->args[i];
        zarn_slot_set_ptr(s, 0, p);
        return 0;
    }
    case ZARN_EXPR_FIELD: {
        void *base = nullptr;
        int st = base_addr(ctx, A(e), &base, grow);
        if (st)
            return st;
        const zarn_expr *ref = B(e);
        if (!ref || ref->op != ZARN_EXPR_ATTR)
            return ZARN_ERR_LOGIC;
        const zarn_attr *at = (const zarn_attr *)ref->a;
        zarn_slot_set_ptr(s, 0, base ? (char *)base + at->offset : nullptr);
        return 0;
    }
    case ZARN_EXPR_ARRAY_ELEM:
    case ZARN_EXPR_DYNARRAY_ELEM: {
        void *base = nullptr;
        int st = base_addr(ctx, A(e), &base, grow);
        if (st)
            return st;
        zarn_slot is{};
        st = eval(ctx, B(e), &is);
        if (st)
            return st;
        uint64_t idx = zarn_slot_get_u64(&is);
        zarn_type *at = look(A(e)->type);
        size_t es = e->type ? e->type->size : 0;
        if (!at)
            return ZARN_ERR_LOGIC;
        if (e->op == ZARN_EXPR_ARRAY_ELEM) {
            if (idx >= 0x100000000ull || idx >= at->count)
                return ZARN_ERR_LOGIC;
            zarn_slot_set_ptr(s, 0, base ? (char *)base + (size_t)idx * es : nullptr);
            return 0;
        }
        zarn_slot_set_ptr(s, 0, nullptr);
        if (!base)
            return 0;
        zarn_dynarray *arr = (zarn_dynarray *)base;
        if (idx >= arr->count) {
            // Reading past the end sees the unset value; only a write
            // through the address lengthens the array.
            if (!grow)
                return 0;
            if (idx >= 0xffffffffull)
                return ZARN_ERR_NOMEM;
            st = zarn_vm_dynarray_set_size(arr, (uint32_t)idx + 1, at);
            if (st)
                return st;
        }
        zarn_slot_set_ptr(s, 0, (char *)arr->elements + (size_t)idx * es);
        return 0;
    }
    case ZARN_EXPR_DICT_LOOKUP:
    case ZARN_EXPR_DICT_GET:
    case ZARN_EXPR_DICT_DELETE:
        return eval_dict(ctx, e, s, grow);
    default:
        return ZARN_ERR_LOGIC;
    }
}

int eval_typename(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s)
{
    zarn_slot_set_ptr(s, 0, nullptr);
    const zarn_event *ev = ctx->event_types;
    uint32_t i = (uint32_t)e->a;
    if (!ev || i >= ev->n || !ev->types[i])
        return 0;
    zarn_type *t = ev->types[i];
    char *name = zarn_type_name_str(t);
    if (!name)
        return 0;
    // The name comes from the namespace; the temporary from the context.
    size_t n = strlen(name) + 1;
    char *copy = (char *)ex_alloc(ctx->allocator, n);
    if (copy)
        memcpy(copy, name, n);
    zarn_allocator *nsal = zarn_type_allocator(t);
    ex_free(nsal, name);
    if (!copy)
        return ZARN_ERR_NOMEM;
    int st = zarn_tmp_string_new(ctx, copy);
    if (st) {
        ex_free(ctx->allocator, copy);
        return st;
    }
    zarn_slot_set_ptr(s, 0, copy);
    return 0;
}

int eval_normalize(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s)
{
    zarn_slot in{};
    int st = eval(ctx, A(e), &in);
    if (st)
        return st;
    zarn_type *src = look(A(e)->type);
    zarn_type *et = src && src->base ? look(src->base->type) : nullptr;
    if (!et || !e->type)
        return ZARN_ERR_LOGIC;
    uint32_t n = (uint32_t)in.w[1];
    const char *elems = (const char *)zarn_slot_get_ptr(&in, 2);
    zarn_dynarray *out = nullptr;
    st = zarn_tmp_dynarray_new(ctx, e->type, &out);
    if (st)
        return st;
    if (n && elems) {
        st = zarn_vm_dynarray_set_size(out, n, e->type);
        if (st)
            return st;
        for (uint32_t i = 0; i < n; i++) {
            zarn_slot v{};
            zarn_value_load_type(et, elems + (size_t)i * et->size, &v);
            uint64_t x = zarn_slot_get_u64(&v);
            // The 32-bit context markers of a call chain widen to their
            // 64-bit forms.
            if (et->size == 4 && x == 0xFFFFFF80ull)
                x = 0xFFFFFFFFFFFFFF80ull;
            else if (et->size == 4 && x == 0xFFFFFE00ull)
                x = 0xFFFFFFFFFFFFFE00ull;
            memcpy((char *)out->elements + (size_t)i * 8, &x, 8);
        }
    }
    zarn_slot_set_ptr(s, 0, out);
    s->w[1] = out->count;
    zarn_slot_set_ptr(s, 2, out->elements);
    return 0;
}

int eval_call_args(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *args, uint32_t max)
{
    uint32_t i = 0;
    for (const zarn_expr *el = B(e); el; el = B(el), i++) {
        if (i == max)
            return ZARN_ERR_LOGIC;
        args[i] = zarn_slot{};
        int st = eval(ctx, A(el), &args[i]);
        if (st)
            return st;
    }
    return i == max ? 0 : ZARN_ERR_LOGIC;
}

int eval_sym_resolve(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s)
{
    zarn_slot a[3];
    int st = eval_call_args(ctx, e, a, 3);
    if (st)
        return st;
    if (!ctx->mm_sym_resolve_cb || !e->type)
        return ZARN_ERR_LOGIC;
    zarn_dynarray *out = nullptr;
    st = zarn_tmp_dynarray_new(ctx, e->type, &out);
    if (st)
        return st;
    st = ctx->mm_sym_resolve_cb(ctx, (zarn_dynarray *)zarn_slot_get_ptr(&a[0], 0), zarn_slot_get_u64(&a[1]),
                                zarn_slot_get_u64(&a[2]), e->type, out);
    zarn_slot_set_ptr(s, 0, out);
    s->w[1] = out->count;
    zarn_slot_set_ptr(s, 2, out->elements);
    return st;
}

bool is_signed_type(const zarn_type *t) { return t && (k_signed(t->kind) || t->kind == ZARN_KIND_BOOL); }

int eval_pair(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s)
{
    zarn_slot r{};
    int st = eval(ctx, A(e), s);
    if (st)
        return st;
    st = eval(ctx, B(e), &r);
    if (st)
        return st;
    uint64_t x = zarn_slot_get_u64(s), y = zarn_slot_get_u64(&r);
    int64_t sx = (int64_t)x, sy = (int64_t)y;
    double dx = zarn_slot_get_double(s), dy = zarn_slot_get_double(&r);
    switch (e->op) {
    case ZARN_EXPR_IADD: zarn_slot_set_u64(s, x + y); return 0;
    case ZARN_EXPR_ISUB: zarn_slot_set_u64(s, x - y); return 0;
    case ZARN_EXPR_FADD: zarn_slot_set_double(s, dx + dy); return 0;
    case ZARN_EXPR_FSUB: zarn_slot_set_double(s, dx - dy); return 0;
    case ZARN_EXPR_FMUL: zarn_slot_set_double(s, dx * dy); return 0;
    case ZARN_EXPR_FDIV: zarn_slot_set_double(s, dx / dy); return 0;
    case ZARN_EXPR_UMUL:
    case ZARN_EXPR_SMUL: zarn_slot_set_u64(s, x * y); return 0;
    case ZARN_EXPR_UDIV: zarn_slot_set_u64(s, udiv(x, y)); return 0;
    case ZARN_EXPR_SDIV: zarn_slot_set_i64(s, sdiv(sx, sy)); return 0;
    case ZARN_EXPR_UMOD: zarn_slot_set_u64(s, umod(x, y)); return 0;
    case ZARN_EXPR_SMOD: zarn_slot_set_i64(s, smod(sx, sy)); return 0;
    case ZARN_EXPR_STR_EQ:
    case ZARN_EXPR_STR_NE: {
        const char *a = (const char *)zarn_slot_get_ptr(s, 0), *b = (const char *)zarn_slot_get_ptr(&r, 0);
        bool eq = (a && b) ? strcmp(a, b) == 0 : a == b;
        zarn_slot_set_u64(s, e->op == ZARN_EXPR_STR_EQ ? eq : !eq);
        return 0;
    }
    case ZARN_EXPR_INT_EQ: zarn_slot_set_u64(s, x == y); return 0;
    case ZARN_EXPR_INT_NE: zarn_slot_set_u64(s, x != y); return 0;
    case ZARN_EXPR_ULT: zarn_slot_set_u64(s, x < y); return 0;
    case ZARN_EXPR_ULE: zarn_slot_set_u64(s, x <= y); return 0;
    case ZARN_EXPR_UGT: zarn_slot_set_u64(s, x > y); return 0;
    case ZARN_EXPR_UGE: zarn_slot_set_u64(s, x >= y); return 0;
    case ZARN_EXPR_SLT: zarn_slot_set_u64(s, sx < sy); return 0;
    case ZARN_EXPR_SLE: zarn_slot_set_u64(s, sx <= sy); return 0;
    case ZARN_EXPR_SGT: zarn_slot_set_u64(s, sx > sy); return 0;
    case ZARN_EXPR_SGE: zarn_slot_set_u64(s, sx >= sy); return 0;
    case ZARN_EXPR_BAND: zarn_slot_set_u64(s, x & y); return 0;
    case ZARN_EXPR_BXOR: zarn_slot_set_u64(s, x ^ y); return 0;
    case ZARN_EXPR_BOR: zarn_slot_set_u64(s, x | y); return 0;
    case ZARN_EXPR_LAND: zarn_slot_set_u64(s, x != 0 && y != 0); return 0;
    case ZARN_EXPR_LOR: zarn_slot_set_u64(s, x != 0 || y != 0); return 0;
    case ZARN_EXPR_BUCKET_U: zarn_slot_set_u64(s, bucket_u(x, y)); return 0;
    case ZARN_EXPR_BUCKET_S: zarn_slot_set_i64(s, bucket_s(sx, sy)); return 0;
    case ZARN_EXPR_BUCKET_LOG2_U:
    case ZARN_EXPR_BUCKET_LOG2_S:
    case ZARN_EXPR_BUCKET_LOG10_U:
    case ZARN_EXPR_BUCKET_LOG10_S: {
        bool sgn = e->op == ZARN_EXPR_BUCKET_LOG2_S || e->op == ZARN_EXPR_BUCKET_LOG10_S;
        bool l2 = e->op <= ZARN_EXPR_BUCKET_LOG2_S;
        zarn_slot_set_u64(s, bucket_log(x, (int32_t)(uint32_t)y, sgn, l2));
        return 0;
    }
    default:
        break;
    }
    // Floating comparisons; operands not yet unified are refused.
    zarn_type *ta = look(A(e)->type);
    if (!ta || !k_floating(ta->kind))
        return ZARN_ERR_LOGIC;
    switch (e->op) {
    case ZARN_EXPR_EQ: zarn_slot_set_u64(s, dx == dy); return 0;
    case ZARN_EXPR_NE: zarn_slot_set_u64(s, dx != dy); return 0;
    case ZARN_EXPR_LT: zarn_slot_set_u64(s, dx < dy); return 0;
    case ZARN_EXPR_LE: zarn_slot_set_u64(s, dx <= dy); return 0;
    case ZARN_EXPR_GT: zarn_slot_set_u64(s, dx > dy); return 0;
    case ZARN_EXPR_GE: zarn_slot_set_u64(s, dx >= dy); return 0;
    default: return ZARN_ERR_LOGIC;
    }
}

int eval(zarn_expr_eval_context *ctx, const zarn_expr *e, zarn_slot *s)
{
    if (!e || (!e->type && e->op != ZARN_EXPR_ULIT && e->op != ZARN_EXPR_SLIT))
        return ZARN_ERR_LOGIC;
    switch (e->op) {
    case ZARN_EXPR_ULIT:
    case ZARN_EXPR_SLIT:
        zarn_slot_set_u64(s, zarn_expr_lit_value(e));
        return 0;
    case ZARN_EXPR_STRING:
        zarn_slot_set_ptr(s, 0, (const void *)e->b);
        return 0;
    case ZARN_EXPR_ARRAY_ELEM:
    case ZARN_EXPR_DYNARRAY_ELEM:
    case ZARN_EXPR_DICT_LOOKUP:
    case ZARN_EXPR_DICT_GET:
    case ZARN_EXPR_DICT_DELETE:
    case ZARN_EXPR_FIELD:
    case ZARN_EXPR_VAR:
    case ZARN_EXPR_ARG: {
        zarn_slot as{};
        int st = addr(ctx, e, &as, false);
        if (st)
            return st;
        void *p = zarn_slot_get_ptr(&as, 0);
        if (!p) {
            unset(e->type, s);
            return 0;
        }
        zarn_value_load_type(e->type, p, s);
        // A dynamic array travels with the address of its record.
        if (e->type->kind == ZARN_KIND_DYNARRAY)
            zarn_slot_set_ptr(s, 0, p);
        return 0;
    }
    case ZARN_EXPR_CAST: {
        int st = eval(ctx, A(e), s);
        if (st)
            return st;
        zarn_type *from = look(A(e)->type);
        if (from)
            convert_slot(s, from->kind, e->type->kind);
        return 0;
    }
    case ZARN_EXPR_COND: {
        zarn_slot c{};
        int st = eval(ctx, A(e), &c);
        if (st)
            return st;
        const zarn_expr *br = B(e);
        if (!br || br->op != ZARN_EXPR_BRANCHES)
            return ZARN_ERR_LOGIC;
        return eval(ctx, zarn_slot_get_u64(&c) ? A(br) : B(br), s);
    }
    case ZARN_EXPR_NEG: {
        int st = eval(ctx, A(e), s);
        if (st)
            return st;
        if (k_floating(e->type->kind))
            zarn_slot_set_double(s, -zarn_slot_get_double(s));
        else
            zarn_slot_set_u64(s, 0 - zarn_slot_get_u64(s));
        return 0;
    }
    case ZARN_EXPR_NOT:
    case ZARN_EXPR_COMPL: {
        int st = eval(ctx, A(e), s);
        if (st)
            return st;
        uint64_t v = zarn_slot_get_u64(s);
        zarn_slot_set_u64(s, e->op == ZARN_EXPR_NOT ? (uint64_t)(v == 0) : ~v);
        return 0;
    }
    case ZARN_EXPR_TYPENAME:
        return eval_typename(ctx, e, s);
    case ZARN_EXPR_MM_GEN: {
        if (!ctx->mm_gen_cb)
            return ZARN_ERR_LOGIC;
        zarn_slot g{};
        int st = eval(ctx, A(e), &g);
        if (st)
            return st;
        return ctx->mm_gen_cb(ctx, zarn_slot_get_u64(&g), s);
    }
    case ZARN_EXPR_MM_SYM_RESOLVE:
        return eval_sym_resolve(ctx, e, s);
    case ZARN_EXPR_UNSET:
        unset(e->type, s);
        return 0;
    case ZARN_EXPR_NORMALIZE_STACK:
        return eval_normalize(ctx, e, s);
    case ZARN_EXPR_MINMAX: {
        zarn_slot a[3];
        int st = eval_call_args(ctx, e, a, 3);
        if (st)
            return st;
        uint64_t v = zarn_slot_get_u64(&a[0]), lo = zarn_slot_get_u64(&a[1]), hi = zarn_slot_get_u64(&a[2]);
        bool sgn = is_signed_type(e->type);
        bool below = sgn ? (int64_t)v < (int64_t)lo : v < lo;
        bool above = sgn ? (int64_t)v > (int64_t)hi : v > hi;
        zarn_slot_set_u64(s, below ? lo : above ? hi : v);
        return 0;
    }
    case ZARN_EXPR_IADD: case ZARN_EXPR_ISUB: case ZARN_EXPR_FADD: case ZARN_EXPR_FSUB:
    case ZARN_EXPR_UMUL: case ZARN_EXPR_UDIV: case ZARN_EXPR_UMOD: case ZARN_EXPR_SMUL:
    case ZARN_EXPR_SDIV: case ZARN_EXPR_SMOD: case ZARN_EXPR_FMUL: case ZARN_EXPR_FDIV:
    case ZARN_EXPR_EQ: case ZARN_EXPR_NE: case ZARN_EXPR_LT: case ZARN_EXPR_LE:
    case ZARN_EXPR_GT: case ZARN_EXPR_GE:
    case ZARN_EXPR_STR_EQ: case ZARN_EXPR_STR_NE: case ZARN_EXPR_INT_EQ: case ZARN_EXPR_INT_NE:
    case ZARN_EXPR_ULT: case ZARN_EXPR_ULE: case ZARN_EXPR_UGT: case ZARN_EXPR_UGE:
    case ZARN_EXPR_SLT: case ZARN_EXPR_SLE: case ZARN_EXPR_SGT: case ZARN_EXPR_SGE:
    case ZARN_EXPR_BAND: case ZARN_EXPR_BXOR: case ZARN_EXPR_BOR:
    case ZARN_EXPR_LAND: case ZARN_EXPR_LOR:
    case ZARN_EXPR_BUCKET_U: case ZARN_EXPR_BUCKET_S: case ZARN_EXPR_BUCKET_LOG2_U:
    case ZARN_EXPR_BUCKET_LOG2_S: case ZARN_EXPR_BUCKET_LOG10_U: case ZARN_EXPR_BUCKET_LOG10_S:
        return eval_pair(ctx, e, s);
    default:
        return ZARN_ERR_LOGIC;
    }
}

} // namespace

extern "C" {

int zarn_expr_eval_value(zarn_expr_eval_context *ctx, const zarn_expr *tree, zarn_slot *slot)
{
    if (!ctx || !slot)
        return ZARN_ERR_LOGIC;
    return eval(ctx, tree, slot);
}

int zarn_expr_eval_addr(zarn_expr_eval_context *ctx, const zarn_expr *tree, zarn_slot *slot)
{
    if (!ctx || !slot || !tree)
        return ZARN_ERR_LOGIC;
    return addr(ctx, tree, slot, true);
}

} // extern "C"
