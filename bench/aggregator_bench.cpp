// The aggregator's per-event path: an event through its trigger, a filter
// and a bucket cell (count), and a snapshot of a table of 1024 rows into a
// sink.  Events go straight to the executor, as a source's dispatch hands
// them over.
#include <string.h>

#include <chrono>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace {

uint64_t g_seen;

void sink_handler(zarn_event_action_info *, void **data) { benchmark::DoNotOptimize(g_seen += data[1] != NULL); }

const char *const k_in[] = {"t[zarn.wildcard]"};
const zarn_ep_input k_inputs[] = {{1, k_in, sink_handler}};
zarn_ep_spec g_sink = {.name = "bench_sink", .get_sink_event_actions = zarn_ep_kit::sink_actions,
                       .input_count = 1, .inputs = k_inputs};

struct Setup {
    zarn_instrument *ins = NULL;
    zarn_ep_inst *agg = NULL;
    zarn_event_action_info *info = NULL;
    zarn_value *value = NULL;
    zarn_type *ev_type = NULL;

    // count + sum per key: two actions on the same row of a keyed table.
    enum Shape { BUCKET, BUCKET_SNAPSHOT, PER_KEY };
    explicit Setup(bool snapshot) : Setup(snapshot ? BUCKET_SNAPSHOT : BUCKET) {}
    explicit Setup(Shape shape)
    {
        bool snapshot = shape == BUCKET_SNAPSHOT;
        zarn_lib_init();
        zarn_lock();
        zarn_aggregator_ep_register();
        if (zarn_instrument_create("bench", &ins) != 0)
            abort();
        const char *text = "S[ev,v[x,q]v[b,q]]";
        if (zarn_type_parse2(ins->namespace_, &text, NULL, &ev_type) != 0)
            abort();
        if (zarn_ep_inst_create(ins, zarn_ep_spec_find("zarn_aggregator"), 0, NULL, &agg) != 0)
            abort();
        const char *tt = "S[hist,k[b,q]v[n,Q,n[zarn.SUM]]]";
        zarn_type *t = NULL;
        if (zarn_type_parse2(ins->namespace_, &tt, NULL, &t) != 0 || zarn_aggregator_ep_table_create(agg, t) != 0)
            abort();
        if (shape == PER_KEY) {
            const char *kt = "S[per_key,k[b,q]v[n,Q,n[zarn.SUM]]v[s,Q,n[zarn.SUM]]]";
            zarn_type *t2 = NULL;
            if (zarn_type_parse2(ins->namespace_, &kt, NULL, &t2) != 0 || zarn_aggregator_ep_table_create(agg, t2) != 0 ||
                zarn_aggregator_ep_action_add(agg, "ev", "", "per_key[$1.b].n", "count", "") != 0 ||
                zarn_aggregator_ep_action_add(agg, "ev", "", "per_key[$1.b].s", "sum", "$1.x") != 0)
                abort();
        } else if (zarn_aggregator_ep_action_add(agg, "ev", "$1.x > 0", "hist[bucket($1.x, 16)].n", "count", "") != 0) {
            abort();
        }
        if (snapshot && zarn_aggregator_ep_action_add(agg, "ev", "$1.x == 0", "", "snapshot", "") != 0)
            abort();
        zarn_ep_inst *sink = NULL;
        if (zarn_ep_inst_create(ins, &g_sink, 0, NULL, &sink) != 0 || zarn_ep_inst_connect(agg, sink) != 0 ||
            zarn_instrument_refresh_output_event_actions(ins) != 0)
            abort();
        zarn_event *ev = NULL;
        if (zarn_cfg_get_event(ins, 1, &ev_type, &ev) != 0 || zarn_ep_inst_event_action_info_get(agg, ev, &info) != 0)
            abort();
        if (zarn_value_create2(ev_type, NULL, &value) != 0)
            abort();
        zarn_unlock();
    }
    void fire(uint64_t x, uint64_t b = 0)
    {
        memcpy(zarn_value_data(value), &x, sizeof x);
        memcpy((char *)zarn_value_data(value) + 8, &b, sizeof b);
        void *data[1] = {zarn_value_data(value)};
        zarn_agg::executor(info, data);
    }
    ~Setup()
    {
        zarn_lock();
        zarn_value_delete(value);
        zarn_instrument_delete(ins);
        zarn_unlock();
    }
};

// Trigger, filter and bucket cell: one count per event.
void BM_BucketCount(benchmark::State &state)
{
    Setup s(false);
    uint64_t x = 1;
    for (auto _ : state) {
        s.fire(x);
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        x = (x >> 40) | 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BucketCount);

// A snapshot of 1024 rows after every 1024 counted events.
void BM_CountThenSnapshot(benchmark::State &state)
{
    Setup s(true);
    uint64_t i = 0;
    for (auto _ : state) {
        s.fire((i & 1023) == 1023 ? 0 : (i & 1023) * 16 + 1);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountThenSnapshot);

// count and sum per key over 1000 keys (the prepared row lookup, count
// and sum); the same events into a std::unordered_map of {count, sum} in
// the same run, and the ratio of the two beside its goal of 3.
void BM_CountSumPerKey(benchmark::State &state)
{
    Setup s(Setup::PER_KEY);
    uint64_t x = 1, i = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        s.fire(x & 0xffff, i % 1000);
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        i++;
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                (double)state.iterations();
    struct cell {
        uint64_t n, s;
    };
    std::unordered_map<uint64_t, cell> map;
    x = 1;
    t0 = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < state.iterations(); k++) {
        uint64_t v = x & 0xffff;
        benchmark::DoNotOptimize(v);
        cell &c = map[(uint64_t)k % 1000];
        c.n++;
        c.s += v;
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
    benchmark::DoNotOptimize(map);
    double base = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                  (double)state.iterations();
    state.counters["base_ns"] = base;
    state.counters["ratio"] = base > 0 ? ns / base : 0;
    state.counters["goal"] = 3;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountSumPerKey);

} // namespace

BENCHMARK_MAIN();
