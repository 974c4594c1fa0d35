// Fuzz target: parse one expression (and the same text as a list), copy
// and compare it, resolve it against a fixed namespace and event, and
// evaluate what resolves.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zarn/zarn_event.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_types.h>

namespace {

// Drives one fuzz input through parsing, copying, resolution and evaluation, against a world built
// on the first call and reused by later ones. The first byte chooses the index mode and the rest
// is the text, parsed first as a list and then as a single expression. The single expression is
// copied and compared before resolution, and evaluated if resolution gives it a type. Callbacks
// bind $N to the fixed argument types and supply generated values.
const char *kDecls = "S[x,v[a,q]v[b,s]v[c,a[q,3]]]"
                     "S[zarn.setval_q,v[is_set,?]v[value,q]]"
                     "S[zarn.avgval_d,v[count,Q]v[total,d]]"
                     "S[row,k[k1,q]k[k2,s]v[v,Q,,7]]";
// Order matters: the constructor stores values by position, so index 0 must stay q, 2 d, 3 s, and
// 5 and 8 arrays. The text $1 refers to index 0.
const char *kArgs[] = {"q", "Q", "d", "s", "t[x]", "a[q]", "D[t[row]]", "t[zarn.setval_q]", "a[L]", "i"};
constexpr unsigned kNargs = sizeof kArgs / sizeof kArgs[0];

struct world {
    zarn_namespace *ns = nullptr;
    zarn_type *types[kNargs] = {};
    zarn_value *values[kNargs] = {};
    void *data[kNargs] = {};
    zarn_event *event = nullptr;
    zarn_type_list args{};
    zarn_type *x = nullptr;

    world()
    {
        zarn_namespace_create(zarn_stdlib_allocator, &ns);
        const char *cur = kDecls;
        zarn_type_parse2(ns, &cur, nullptr, &x);
        cur = "t[x]";
        zarn_type_parse2(ns, &cur, nullptr, &x);
        event = (zarn_event *)calloc(1, sizeof(zarn_event) + kNargs * sizeof(zarn_type *));
        event->n = kNargs;
        for (unsigned i = 0; i < kNargs; i++) {
            cur = kArgs[i];
            zarn_type_parse2(ns, &cur, nullptr, &types[i]);
            zarn_value_create2(types[i], nullptr, &values[i]);
            data[i] = zarn_value_data(values[i]);
            event->types[i] = types[i];
        }
        zarn_slot s{};
        zarn_slot_set_i64(&s, -3);
        zarn_value_store_type(types[0], data[0], &s, zarn_stdlib_allocator);
        zarn_slot_set_double(&s, 2.5);
        zarn_value_store_type(types[2], data[2], &s, zarn_stdlib_allocator);
        zarn_value_store_string((char **)data[3], "abc", zarn_stdlib_allocator);
        zarn_vm_dynarray_set_size((zarn_dynarray *)data[5], 3, types[5]);
        zarn_vm_dynarray_set_size((zarn_dynarray *)data[8], 2, types[8]);
        args.count = kNargs;
        args.types = types;
    }
};

zarn_expr *bind_arg(zarn_value_context *c, zarn_expr *e)
{
    // $10 arrives as index 9 and is bound; $11 arrives as 10, which is not below the count, and
    // stays untyped.
    if (c->args && e->a < c->args->count)
        e->type = zarn_type_look_through(c->args->types[e->a]);
    return e;
}

int accept_sym(zarn_value_context *, zarn_type *, zarn_expr *, zarn_expr *) { return 1; }

int gen_cb(zarn_expr_eval_context *, uint64_t operand, zarn_slot *slot)
{
    zarn_slot_set_u64(slot, operand + 1);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static world w;
    // Must come before data[0] is read and before size - 1, which would wrap to a huge length.
    if (size == 0)
        return 0;
    // The first byte picks the dict index mode: look up or delete (never
    // create, so the fixed event does not grow from run to run).
    unsigned mode = data[0] & 1 ? 2 : 0;
    // The copy adds the terminating zero at which the lexer stops. A zero byte inside the input
    // ends the text early.
    std::string text((const char *)data + 1, size - 1);

    zarn_value_context ctx{};
    ctx.allocator = zarn_stdlib_allocator;
    ctx.ns = w.ns;
    ctx.args = &w.args;
    ctx.arg_cb = bind_arg;
    ctx.sym_cb = accept_sym;
    ctx.index_mode = mode;

    const char *cur = text.c_str();
    zarn_expr *list = nullptr;
    if (zarn_expr_list_parse(&ctx, &cur, &list) == 0) {
        // Resolution hands back the tree to free, so the result is released here and not list.
        zarn_expr *r = zarn_expr_resolve_for_type(&ctx, list, w.x);
        zarn_expr_free(ctx.allocator, r);
    }

    cur = text.c_str();
    zarn_expr *e = nullptr;
    if (zarn_expr_parse(&ctx, &cur, &e) != 0)
        return 0;
    zarn_expr *c = zarn_expr_copy(ctx.allocator, e);
    // A null copy is tolerated; a copy that differs from its source aborts, so the fuzzer records
    // the input.
    if (c && !zarn_expr_same(c, e))
        abort();
    zarn_expr_free(ctx.allocator, c);

    e = zarn_expr_resolve(&ctx, e);
    if (e && e->type) {
        zarn_expr_eval_context ec{};
        ec.allocator = zarn_stdlib_allocator;
        ec.event_types = w.event;
        ec.args = w.data;
        ec.mm_gen_cb = gen_cb;
        zarn_slot s{};
        zarn_expr_eval_value(&ec, e, &s);
        zarn_expr_eval_context_delete(&ec);
    }
    zarn_expr_free(ctx.allocator, e);
    return 0;
}
