// The replay as users run it: a script read from a file, parsed and
// instantiated, then a file_stream_reader replaying N records of
// {a u64, b i32, c u64} with no sink, at 100k, 1M and 4M records.  Besides
// the rate it counts the read system calls of the process (/proc/self/io)
// per record and the stream bytes each one brought.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include <zarn/zarn_file_stream.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_script.h>
#include <zarn/zarn_stream.h>

namespace {

const char k_script[] = "/tmp/zarn-replay-path-bench.zs";

struct ev {
    uint64_t a;
    int32_t b;
    uint64_t c;
};

uint64_t file_bytes(const char *path)
{
    struct stat sb;
    return stat(path, &sb) == 0 ? (uint64_t)sb.st_size : 0;
}

std::string stream_path(int64_t n) { return "/tmp/zarn-replay-path-bench-" + std::to_string(n) + ".zlog"; }

// The records the peer comparison uses too; false on failure.  The lock held.
bool write_stream(const char *path, int64_t n)
{
    zarn_instrument *ins;
    if (zarn_instrument_create("bench-w", &ins))
        return false;
    FILE *f = fopen(path, "wb");
    zarn_ostream *os = NULL;
    zarn_slog_encoded *w = NULL;
    zarn_event *e = NULL;
    bool ok = f && zarn_filestream_open_output(f, zarn_stdlib_allocator, &os) == 0 &&
              zarn_slog_encoded_create(ins, os, &w) == 0 &&
              zarn_type_list_parse(ins, "S[ev,v[a,Q]v[b,i]v[c,Q]]", &e) == 0;
    zarn_type *t = ok ? e->types[0] : NULL;
    if (ok && (zarn_type_attr_by_name(t, "b")->offset != offsetof(ev, b) ||
               zarn_type_attr_by_name(t, "c")->offset != offsetof(ev, c)))
        ok = false;
    for (int64_t i = 0; ok && i < n; i++) {
        ev v = {(uint64_t)i, (int32_t)(i % 1000 - 500), (uint64_t)i * 2654435761u};
        void *vals[1] = {&v};
        ok = zarn_slog_encoded_write(w, e, vals) > 0;
    }
    if (w)
        zarn_slog_encoded_delete(w);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, os);
    if (f && fclose(f) != 0)
        ok = false;
    zarn_instrument_delete(ins);
    return ok;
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

void quiet(zarn_script_ctx *, void *, const char *, int, const char *, va_list) {}

void BM_ReplayScript(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::string path = stream_path(n);
    zarn_lib_init();
    zarn_lock();
    zarn_fstream_reader_cfg_register();
    FILE *s = fopen(k_script, "w");
    bool ok = s && fputs("create file_stream_reader as r\nset filename $1\n", s) >= 0;
    if (s && fclose(s) != 0)
        ok = false;
    if (!ok || ((int64_t)file_bytes(path.c_str()) == 0 && !write_stream(path.c_str(), n))) {
        zarn_unlock();
        state.SkipWithError("cannot write the script or the stream");
        return;
    }
    zarn_unlock();
    uint64_t reads = 0;
    for (auto _ : state) {
        uint64_t before = read_calls();
        zarn_lock();
        FILE *script = fopen(k_script, "r");
        char *argv[] = {const_cast<char *>(path.c_str()), NULL};
        zarn_instrument *ins = NULL;
        int rc = script ? zarn_script_parse_from_file(zarn_stdlib_allocator, script, k_script, 1,
                                                      argv, quiet, NULL, &ins)
                        : 1;
        if (script)
            fclose(script);
        zarn_ep_inst *rd = ins ? ins->instances : NULL;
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
        reads += read_calls() - before;
    }
    zarn_lock();
    zarn_fstream_reader_cfg_unregister();
    zarn_unlock();
    double runs = (double)state.iterations();
    state.counters["events/s"] =
        benchmark::Counter((double)n * runs, benchmark::Counter::kIsRate);
    state.counters["reads/event"] = runs ? (double)reads / runs / (double)n : 0;
    state.counters["KiB/read"] =
        reads ? (double)file_bytes(path.c_str()) * runs / 1024.0 / (double)reads : 0;
}
BENCHMARK(BM_ReplayScript)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(4000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int64_t n : {100000, 1000000, 4000000})
        unlink(stream_path(n).c_str());
    unlink(k_script);
    return 0;
}
