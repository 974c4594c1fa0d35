// The paths users run on N records of {a u64, b i32, c u64} at 100k, 1M
// and 4M records: a replay (script file, instantiation, replay with no
// sink), a re-encode (the same with a file_stream_writer) and a dump; and
// the replay of records of two strings and a nested struct at 100k and 1M.
// Besides the rate each counts the process's CPU time per run (all
// threads) and its read system calls (/proc/self/io) per 64 KiB of stream;
// bench/compare-peer.sh puts the same paths side by side with babeltrace2.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include <zarn/zarn_dump.h>
#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_script.h>
#include <zarn/zarn_stream.h>

#include "bench_stream_file.h"

namespace {

const char k_script[] = "/tmp/zarn-replay-path-bench.zs";
const char k_out[] = "/tmp/zarn-replay-path-bench-out.zlog";

struct ev {
    uint64_t a;
    int32_t b;
    uint64_t c;
};

// The strings-and-nested-struct shape: {name s, path s, pos {x q, y q}, n I}.
struct pt {
    int64_t x, y;
};
struct nest {
    const char *name;
    const char *path;
    pt pos;
    uint32_t n;
};

std::string stream_path(int64_t n, bool nested = false)
{
    return "/tmp/zarn-replay-path-bench-" + std::string(nested ? "nest-" : "") + std::to_string(n) + ".zlog";
}

// The records the peer comparison uses too; false on failure.  The lock held.
bool write_stream(const char *path, int64_t n)
{
    return write_event_file<ev>(
        path, "S[ev,v[a,Q]v[b,i]v[c,Q]]", n,
        [](zarn_type *t) {
            return zarn_type_attr_by_name(t, "b")->offset == offsetof(ev, b) &&
                   zarn_type_attr_by_name(t, "c")->offset == offsetof(ev, c);
        },
        [](int64_t i, ev &v) { v = {(uint64_t)i, (int32_t)(i % 1000 - 500), (uint64_t)i * 2654435761u}; });
}

// The nested shape with the values the peer comparison uses.
bool write_nest_stream(const char *path, int64_t n)
{
    static char name[32], file[96];
    return write_event_file<nest>(
        path, "S[pt,v[x,q]v[y,q]]S[rec,v[name,s]v[path,s]v[pos,t[pt]]v[n,I]]", n,
        [](zarn_type *t) {
            return zarn_type_attr_by_name(t, "pos")->offset == offsetof(nest, pos) &&
                   zarn_type_attr_by_name(t, "n")->offset == offsetof(nest, n);
        },
        [](int64_t i, nest &v) {
            snprintf(name, sizeof name, "task-%lld", (long long)(i % 1000));
            snprintf(file, sizeof file, "/usr/lib/x86_64-linux-gnu/libmod%lld.so.%lld",
                     (long long)(i % 97), (long long)(i % 7));
            v = {name, file, {i, -((i * 7) % 100003)}, (uint32_t)((uint64_t)i * 2654435761u)};
        });
}

// Read system calls of this process so far.
uint64_t read_calls()
{
    FILE *f = fopen("/proc/self/io", "r");
    unsigned long long v = 0;
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "syscr: %llu", &v) == 1)
            break;
    if (f)
        fclose(f);
    return v;
}

// CPU seconds of the process so far, every thread.
double cpu_seconds()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return 0;
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec / 1e6;
}

void quiet(zarn_script_ctx *, void *, const char *, int, const char *, va_list) {}

// The stream of n records, written once; false on failure.
bool have_stream(const std::string &path, int64_t n, bool nested = false)
{
    zarn_lib_init();
    zarn_lock();
    bool ok = (int64_t)file_bytes(path.c_str()) != 0 ||
              (nested ? write_nest_stream(path.c_str(), n) : write_stream(path.c_str(), n));
    zarn_unlock();
    return ok;
}

void counters(benchmark::State &state, int64_t n, const std::string &path, uint64_t reads, double cpu)
{
    double runs = (double)state.iterations();
    double units = (double)file_bytes(path.c_str()) / 65536.0;
    state.counters["events/s"] = benchmark::Counter((double)n * runs, benchmark::Counter::kIsRate);
    state.counters["cpu_ms"] = runs ? cpu * 1e3 / runs : 0;
    state.counters["reads/64KiB"] = runs && units ? (double)reads / runs / units : 0;
}

// Runs the script text with the stream (and the output file) as its
// arguments until its reader stops.
void run_script(benchmark::State &state, const char *text, bool with_output, bool nested = false)
{
    const int64_t n = state.range(0);
    std::string path = stream_path(n, nested);
    if (!have_stream(path, n, nested)) {
        state.SkipWithError("cannot write the stream");
        return;
    }
    zarn_lock();
    zarn_fstream_reader_cfg_register();
    zarn_fstream_writer_cfg_register();
    FILE *s = fopen(k_script, "w");
    bool ok = s && fputs(text, s) >= 0;
    if (s && fclose(s) != 0)
        ok = false;
    zarn_unlock();
    if (!ok) {
        state.SkipWithError("cannot write the script");
        return;
    }
    uint64_t reads = 0;
    double cpu = 0;
    for (auto _ : state) {
        uint64_t before = read_calls();
        double c0 = cpu_seconds();
        zarn_lock();
        FILE *script = fopen(k_script, "r");
        char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(k_out), NULL};
        zarn_instrument *ins = NULL;
        int rc = script ? zarn_script_parse_from_file(zarn_stdlib_allocator, script, k_script,
                                                      with_output ? 2 : 1, argv, quiet, NULL, &ins)
                        : 1;
        if (script)
            fclose(script);
        zarn_ep_inst *rd = NULL;
        for (zarn_ep_inst *i = ins ? ins->instances : NULL; i; i = i->inst_next)
            if (i->spec && strcmp(i->spec->name, "file_stream_reader") == 0)
                rd = i;
        if (rc || !rd || zarn_instrument_start(ins)) {
            if (ins)
                zarn_instrument_delete(ins);
            zarn_unlock();
            state.SkipWithError("script");
            break;
        }
        while (rd->state != ZARN_EP_STOPPED)
            zarn_notify_wait();
        zarn_instrument_delete(ins);
        zarn_unlock();
        cpu += cpu_seconds() - c0;
        reads += read_calls() - before;
    }
    zarn_lock();
    zarn_fstream_writer_cfg_unregister();
    zarn_fstream_reader_cfg_unregister();
    zarn_unlock();
    unlink(k_out);
    counters(state, n, path, reads, cpu);
}

void BM_ReplayScript(benchmark::State &state)
{
    run_script(state, "create file_stream_reader as r\nset filename $1\n", false);
}

void BM_ReplayScriptNest(benchmark::State &state)
{
    run_script(state, "create file_stream_reader as r\nset filename $1\n", false, true);
}

void BM_ReencodeScript(benchmark::State &state)
{
    run_script(state,
               "create file_stream_reader as r\nset filename $1\ncreate file_stream_writer as w\n"
               "set filename $2\nconnect r to w\n",
               true);
}

// zarn-log-dump's main with its output to /dev/null.
void BM_Dump(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::string path = stream_path(n);
    if (!have_stream(path, n)) {
        state.SkipWithError("cannot write the stream");
        return;
    }
    fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    char prog[] = "zarn-log-dump";
    char *argv[] = {prog, const_cast<char *>(path.c_str()), NULL};
    int rc = 0;
    uint64_t reads = 0;
    double cpu = 0;
    for (auto _ : state) {
        uint64_t before = read_calls();
        double c0 = cpu_seconds();
        rc |= zarn_log_dump_main(2, argv);
        cpu += cpu_seconds() - c0;
        reads += read_calls() - before;
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    if (rc)
        state.SkipWithError("dump failed");
    counters(state, n, path, reads, cpu);
}

#define PATH_SIZES ->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()
BENCHMARK(BM_ReplayScript) PATH_SIZES;
BENCHMARK(BM_ReplayScriptNest)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReencodeScript) PATH_SIZES;
BENCHMARK(BM_Dump) PATH_SIZES;

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int64_t n : {100000, 1000000, 4000000}) {
        unlink(stream_path(n).c_str());
        unlink(stream_path(n, true).c_str());
    }
    unlink(k_script);
    return 0;
}
