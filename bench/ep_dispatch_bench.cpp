// Cost of one handler in zarn_dispatch_event: 1, 4 and 16 handlers on one
// list, from one thread, and from 4 threads each on a list of its own.
// Each run also times the same handlers called through a plain array of
// function pointers (no list, no slot table, one call a turn) and reports
// the ratio; dispatch runs four actions a turn, so with many handlers the
// ratio can fall below 1.
#include <string.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

namespace {

std::atomic<uint64_t> g_allocs{0};

void *count_alloc(zarn_allocator *, size_t n)
{
    g_allocs++;
    return malloc(n);
}
void *count_realloc(zarn_allocator *, void *p, size_t n)
{
    g_allocs++;
    return realloc(p, n);
}
void count_free(zarn_allocator *, void *p) { free(p); }
zarn_allocator g_counting = {count_alloc, count_realloc, count_free};

void handler(void *ud, void **)
{
    benchmark::DoNotOptimize(ud);
}

const int kMaxThreads = 4;
zarn_event_action_list_handle g_holders[kMaxThreads];

void build_lists(int handlers)
{
    zarn_ep_inst inst;
    memset(&inst, 0, sizeof inst);
    inst.allocator = &g_counting;
    zarn_lock();
    for (auto &h : g_holders) {
        zarn_event_action_list *list;
        zarn_event_action_list_handle nh;
        if (zarn_event_action_list_alloc(&inst, NULL, &list, &nh) != 0)
            abort();
        for (int i = 0; i < handlers; i++)
            zarn_add_event_action(&inst, list, handler, &h);
        zarn_event_action_list_swap(&h, nh);
    }
    zarn_unlock();
}

void drop_lists()
{
    zarn_lock();
    for (auto &h : g_holders)
        zarn_event_action_list_release(&h);
    zarn_event_action_list_gc();
    zarn_unlock();
}

void BM_Dispatch(benchmark::State &state)
{
    int handlers = (int)state.range(0);
    if (state.thread_index() == 0) {
        zarn_lib_init();
        build_lists(handlers);
    }
    zarn_event_action_list_handle *holder = &g_holders[state.thread_index() % kMaxThreads];
    void *data[1] = {NULL};
    uint64_t before = g_allocs.load();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        zarn_dispatch_event(holder, data);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                (double)state.iterations();
    state.counters["ns_per_handler"] = benchmark::Counter(
        (double)state.iterations() * handlers,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The baseline: the same handlers through an array the compiler cannot
    // see into, as many iterations.
    zarn_event_action plain[16];
    for (int i = 0; i < handlers; i++)
        plain[i] = {handler, holder};
    zarn_event_action *volatile pv = plain;
    volatile int nv = handlers;
    int64_t iters = state.iterations();
    t0 = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < iters; k++) {
        zarn_event_action *p = pv;
        for (int i = 0, n = nv; i < n; i++)
            p[i].callback(p[i].user_data, data);
    }
    double base = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                  (double)iters;
    state.counters["base_ns"] = benchmark::Counter(base, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(base > 0 ? ns / base : 0, benchmark::Counter::kAvgThreads);
    // Only the first thread's count is meaningful: it read it after building.
    if (state.thread_index() == 0) {
        state.counters["allocs"] = (double)(g_allocs.load() - before);
        drop_lists();
    }
}

BENCHMARK(BM_Dispatch)->Arg(1)->Arg(4)->Arg(16)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
