// Evaluation cost of a filter and of a bucket cell expression, per event.
// The "allocs" counter must stay 0: evaluation allocates nothing.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <zarn/zarn_event.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_types.h>

namespace {

struct counting {
    zarn_allocator table;
    long allocs = 0;
    static void *a(zarn_allocator *s, size_t n)
    {
        reinterpret_cast<counting *>(s)->allocs++;
        return malloc(n ? n : 1);
    }
    static void *r(zarn_allocator *s, void *p, size_t n)
    {
        reinterpret_cast<counting *>(s)->allocs++;
        return realloc(p, n ? n : 1);
    }
    static void f(zarn_allocator *, void *p) { free(p); }
    counting() { table = {a, r, f}; }
};

zarn_expr *bind_arg(zarn_value_context *c, zarn_expr *e)
{
    if (c->args && e->a < c->args->count)
        e->type = zarn_type_look_through(c->args->types[e->a]);
    return e;
}

struct setup {
    zarn_namespace *ns = nullptr;
    zarn_type *types[2] = {};
    zarn_value *values[2] = {};
    void *data[2] = {};
    zarn_event *event = nullptr;
    zarn_type_list args{};
    zarn_value_context ctx{};

    setup()
    {
        zarn_namespace_create(zarn_stdlib_allocator, &ns);
        const char *cur = "S[ev,v[pid,i]v[comm,s]v[bytes,Q]]";
        zarn_type_parse2(ns, &cur, nullptr, &types[0]);
        cur = "q";
        zarn_type_parse2(ns, &cur, nullptr, &types[1]);
        event = (zarn_event *)calloc(1, sizeof(zarn_event) + 2 * sizeof(zarn_type *));
        event->n = 2;
        for (int i = 0; i < 2; i++) {
            zarn_value_create2(types[i], nullptr, &values[i]);
            data[i] = zarn_value_data(values[i]);
            event->types[i] = types[i];
        }
        zarn_attr *comm = zarn_type_attr_by_name(types[0], "comm");
        zarn_value_store_string((char **)((char *)data[0] + comm->offset), "worker", zarn_stdlib_allocator);
        args.count = 2;
        args.types = types;
        ctx.allocator = zarn_stdlib_allocator;
        ctx.ns = ns;
        ctx.args = &args;
        ctx.arg_cb = bind_arg;
    }
    ~setup()
    {
        for (zarn_value *v : values)
            zarn_value_delete(v);
        free(event);
        zarn_namespace_delete(ns);
    }
    zarn_expr *compile(const char *text)
    {
        const char *cur = text;
        zarn_expr *e = nullptr;
        if (zarn_expr_parse(&ctx, &cur, &e))
            return nullptr;
        return zarn_expr_resolve(&ctx, e);
    }
};

void run(benchmark::State &state, const char *text)
{
    setup s;
    zarn_expr *e = s.compile(text);
    if (!e || !e->type) {
        state.SkipWithError("expression did not resolve");
        return;
    }
    counting ca;
    zarn_expr_eval_context ec{};
    ec.allocator = &ca.table;
    ec.event_types = s.event;
    ec.args = s.data;
    int64_t x = 0;
    for (auto _ : state) {
        // A new value per event, as a producer would hand over.
        *(int32_t *)s.data[0] = (int32_t)(x & 1023);
        *(int64_t *)s.data[1] = x++;
        zarn_slot slot{};
        int st = zarn_expr_eval_value(&ec, e, &slot);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(slot);
    }
    zarn_expr_eval_context_delete(&ec);
    zarn_expr_free(zarn_stdlib_allocator, e);
    state.counters["allocs"] = (double)ca.allocs;
}

void BM_Filter(benchmark::State &state) { run(state, "$1.pid > 100 && $1.comm == \"worker\" && $1.bytes < 4096"); }
void BM_BucketCell(benchmark::State &state) { run(state, "bucket($2, 10)"); }
void BM_BucketLog2Cell(benchmark::State &state) { run(state, "bucket_log2($2, 4)"); }

BENCHMARK(BM_Filter);
BENCHMARK(BM_BucketCell);
BENCHMARK(BM_BucketLog2Cell);

} // namespace

BENCHMARK_MAIN();
