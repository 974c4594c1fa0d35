// Event-stream throughput on files of 1M records of a 3-field event:
// encoding to a file, the same through the writer processor, replay by file_stream_reader into a counting sink,
// and the log dump to /dev/null.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include <zarn/zarn_dump.h>
#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_stream.h>
#include <zarn/zarn_worker.h>

#include "bench_stream_file.h"

namespace {

const int k_events = 1000000;
const char k_path[] = "/tmp/zarn-stream-bench.bin";

struct three {
    int64_t ts;
    uint32_t cpu;
    char *name;
};

// Writes the file; false on failure.
bool write_file(const char *path)
{
    static char name[] = "task-17";
    return write_event_file<three>(
        path, "S[bench.ev,v[ts,q]v[cpu,I]v[name,s]]", k_events,
        [](zarn_type *t) {
            return zarn_type_attr_by_name(t, "ts")->offset == offsetof(three, ts) &&
                   zarn_type_attr_by_name(t, "name")->offset == offsetof(three, name);
        },
        [](int64_t i, three &v) { v = {1000000000LL + i * 1000LL, (uint32_t)(i & 7), name}; });
}

void BM_Write(benchmark::State &state)
{
    zarn_lib_init();
    zarn_lock();
    for (auto _ : state)
        if (!write_file(k_path))
            state.SkipWithError("write failed");
    zarn_unlock();
    state.counters["events/s"] = benchmark::Counter((double)k_events * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(
        (double)file_bytes(k_path) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->Iterations(2);

// A source with its own thread context whose one output feeds the writer
// processor under test.
const zarn_ep_output wsrc_outputs[] = {{"t[zarn.wildcard]", 0, 0}};
zarn_ep_spec g_wsrc = {
    .name = "bench_wsrc",
    .types = "N[zarn.output_inst_thread]S[zarn.wildcard]",
    .workarea = "S[bench_wsrc.wa,,n[zarn.output_inst_thread]]",
    .output_count = 1,
    .outputs = wsrc_outputs,
};

// Events of two strings and a nested struct, as the side-by-side scripts'
// nested shape has them.
struct pt {
    int64_t x, y;
};
struct nest {
    const char *name, *path;
    pt pos;
    uint32_t n;
};

// The same records through the file_stream_writer processor, as a
// re-encode feeds it: dispatch, encoding into its block, whole-block
// writes (state.range(0): the `unbuffered` setting; state.range(1): 0 the
// three-field event, 1 the nested one).
void BM_WriterProcessor(benchmark::State &state)
{
    static char name[] = "task-17";
    static const char *const names[] = {"task-1", "task-22", "task-333"};
    static const char *const paths[] = {"/usr/lib/x86_64-linux-gnu/libmod1.so.2",
                                        "/usr/lib/x86_64-linux-gnu/libmod45.so.6"};
    bool nested = state.range(1) != 0;
    zarn_lib_init();
    zarn_lock();
    zarn_fstream_writer_cfg_register();
    for (auto _ : state) {
        zarn_instrument *ins;
        zarn_instrument_create("bench-fsw", &ins);
        zarn_ep_setting s[2];
        memset(s, 0, sizeof s);
        s[0].name = "filename";
        zarn_slot_set_ptr(&s[0].value, 0, k_path);
        s[1].name = "unbuffered";
        zarn_slot_set_i64(&s[1].value, state.range(0));
        zarn_ep_inst *src = NULL, *w = NULL;
        zarn_event *e = NULL;
        zarn_event_action_list_handle h = 0;
        const char *types = nested ? "S[bench.pt,v[x,q]v[y,q]]S[bench.nest,v[name,s]v[path,s]"
                                     "v[pos,t[bench.pt]]v[n,I]]"
                                   : "S[bench.ev,v[ts,q]v[cpu,I]v[name,s]]";
        if (zarn_ep_inst_create(ins, &g_wsrc, 0, NULL, &src) ||
            zarn_ep_inst_create(ins, zarn_ep_spec_find("file_stream_writer"), 2, s, &w) ||
            zarn_ep_inst_connect(src, w) || zarn_type_list_parse(ins, types, &e) ||
            (nested &&
             zarn_type_attr_by_name(e->types[e->n - 1], "n")->offset != offsetof(nest, n)) ||
            zarn_ep_inst_rebuild_output(src, e, &h) || zarn_instrument_start(ins)) {
            state.SkipWithError("graph");
            zarn_instrument_delete(ins);
            break;
        }
        zarn_unlock();
        if (nested) {
            // The nested event's values are its last type's.
            void *vals[2] = {NULL, NULL};
            for (int i = 0; i < k_events; i++) {
                nest v = {names[i % 3], paths[i & 1], {i, -((i * 7) % 100003)},
                          (uint32_t)(i * 2654435761u)};
                vals[e->n - 1] = &v;
                zarn_dispatch_event(&h, vals);
            }
        } else {
            for (int i = 0; i < k_events; i++) {
                three v = {1000000000LL + i * 1000LL, (uint32_t)(i & 7), name};
                void *vals[1] = {&v};
                zarn_dispatch_event(&h, vals);
            }
        }
        zarn_lock();
        zarn_event_action_list_release(&h);
        zarn_instrument_stop(ins);
        zarn_instrument_delete(ins);
    }
    zarn_fstream_writer_cfg_unregister();
    zarn_unlock();
    state.counters["events/s"] = benchmark::Counter((double)k_events * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(
        (double)file_bytes(k_path) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterProcessor)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

std::atomic<uint64_t> g_count{0};
void count_handler(zarn_event_action_info *, void **) { g_count.fetch_add(1, std::memory_order_relaxed); }
const char *const wild[] = {"t[zarn.wildcard]"};
const zarn_ep_input count_inputs[] = {{1, wild, count_handler}};
zarn_ep_spec g_count_sink = {
    .name = "bench_count",
    .get_sink_event_actions = zarn_ep_kit::sink_actions,
    .input_count = 1,
    .inputs = count_inputs,
};

void BM_Replay(benchmark::State &state)
{
    zarn_lib_init();
    zarn_lock();
    if (file_bytes(k_path) == 0 && !write_file(k_path)) {
        zarn_unlock();
        state.SkipWithError("no file");
        return;
    }
    zarn_fstream_reader_cfg_register();
    for (auto _ : state) {
        zarn_instrument *ins;
        zarn_instrument_create("bench-r", &ins);
        zarn_ep_setting s;
        memset(&s, 0, sizeof s);
        s.name = "filename";
        zarn_slot_set_ptr(&s.value, 0, k_path);
        zarn_ep_inst *rd = NULL, *sk = NULL;
        if (zarn_ep_inst_create(ins, zarn_ep_spec_find("file_stream_reader"), 1, &s, &rd) ||
            zarn_ep_inst_create(ins, &g_count_sink, 0, NULL, &sk) || zarn_ep_inst_connect(rd, sk) ||
            zarn_inst_enable_all_output_events(rd) ||
            zarn_instrument_refresh_output_event_actions(ins)) {
            state.SkipWithError("graph");
            zarn_instrument_delete(ins);
            break;
        }
        g_count = 0;
        zarn_ep_inst_start(rd);
        while (rd->state != ZARN_EP_STOPPED)
            zarn_notify_wait();
        if (g_count.load() != (uint64_t)k_events)
            state.SkipWithError("lost events");
        zarn_instrument_delete(ins);
    }
    zarn_fstream_reader_cfg_unregister();
    zarn_unlock();
    state.counters["events/s"] = benchmark::Counter((double)k_events * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(
        (double)file_bytes(k_path) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_Dump(benchmark::State &state)
{
    zarn_lib_init();
    zarn_lock();
    bool have = file_bytes(k_path) != 0 || write_file(k_path);
    zarn_unlock();
    if (!have) {
        state.SkipWithError("no file");
        return;
    }
    fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    char prog[] = "zarn-log-dump";
    char path[sizeof k_path];
    memcpy(path, k_path, sizeof k_path);
    char *argv[] = {prog, path, NULL};
    int rc = 0;
    for (auto _ : state)
        rc |= zarn_log_dump_main(2, argv);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (rc)
        state.SkipWithError("dump failed");
    state.counters["events/s"] = benchmark::Counter((double)k_events * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(
        (double)file_bytes(k_path) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    unlink(k_path);
    return 0;
}
