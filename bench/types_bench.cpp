// Dict insert and lookup of keyed rows; deep copy of a struct with strings.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <zarn/zarn_lock.h>
#include <zarn/zarn_types.h>

namespace {

struct Env {
    zarn_namespace *ns = nullptr;
    zarn_type *dict = nullptr;
    zarn_type *row = nullptr;
    Env()
    {
        zarn_lib_init();
        zarn_lock();
        zarn_namespace_create(zarn_stdlib_allocator, &ns);
        const char *c = "S[row,k[id,Q]k[name,s]v[count,Q]v[label,s]]D[t[row]]"
                        "S[rec,v[a,s]v[b,s]v[c,s]v[n,q]v[d,s]]";
        zarn_type *t;
        zarn_type_parse2(ns, &c, nullptr, &t);
        dict = zarn_ident_lookup(ns->root, "dict<row>", 9)->type;
        row = zarn_ident_lookup(ns->root, "rec", 3)->type;
        zarn_unlock();
    }
};

Env &env()
{
    static Env e;
    return e;
}

void fill(zarn_dict *d, uint64_t n)
{
    zarn_slot keys[2] = {};
    zarn_slot_set_ptr(&keys[1], 0, "proc");
    for (uint64_t i = 0; i < n; i++) {
        zarn_slot_set_u64(&keys[0], i);
        zarn_dict_get(d, keys);
    }
}

void BM_DictInsert(benchmark::State &state)
{
    uint64_t n = (uint64_t)state.range(0);
    for (auto _ : state) {
        zarn_value *v;
        zarn_value_create2(env().dict, nullptr, &v);
        fill((zarn_dict *)zarn_value_data(v), n);
        state.PauseTiming();
        zarn_value_delete(v);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}
BENCHMARK(BM_DictInsert)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_DictLookup(benchmark::State &state)
{
    uint64_t n = (uint64_t)state.range(0);
    zarn_value *v;
    zarn_value_create2(env().dict, nullptr, &v);
    zarn_dict *d = (zarn_dict *)zarn_value_data(v);
    fill(d, n);
    zarn_slot keys[2] = {};
    zarn_slot_set_ptr(&keys[1], 0, "proc");
    uint64_t i = 0;
    for (auto _ : state) {
        zarn_slot_set_u64(&keys[0], i++ % n);
        benchmark::DoNotOptimize(zarn_dict_lookup(d, keys));
    }
    state.SetItemsProcessed(state.iterations());
    zarn_value_delete(v);
}
BENCHMARK(BM_DictLookup)->Arg(1 << 20);

void BM_ValueCopyStrings(benchmark::State &state)
{
    zarn_type *t = env().row;
    zarn_value *src;
    zarn_value_create2(t, nullptr, &src);
    const char *names[] = {"a", "b", "c", "d"};
    for (const char *n : names) {
        zarn_slot s = {};
        zarn_slot_set_ptr(&s, 0, "a string of moderate length for copying");
        zarn_value_store(t, zarn_value_data(src), n, &s, zarn_stdlib_allocator);
    }
    void *dst = calloc(1, t->size);
    for (auto _ : state) {
        zarn_value_copy(t, dst, zarn_value_data(src), zarn_stdlib_allocator);
        zarn_value_release(t, dst);
    }
    free(dst);
    zarn_value_delete(src);
}
BENCHMARK(BM_ValueCopyStrings);

} // namespace

BENCHMARK_MAIN();
