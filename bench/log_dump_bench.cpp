// The log dump of streams of N distinct events, each described by its own
// metadata record and followed by one data record: what binding metadata
// costs as the number of distinct events grows (reported as a complexity).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include <zarn/zarn_dump.h>

namespace {

const char k_path[] = "/tmp/zarn-log-dump-bench.bin";

void uleb(std::string &out, uint64_t n)
{
    do {
        unsigned char c = n & 0x7f;
        n >>= 7;
        out += (char)(n ? c | 0x80 : c);
    } while (n);
}

void record(std::string &out, uint64_t id, const std::string &payload)
{
    uleb(out, id);
    uleb(out, payload.size());
    out += payload;
}

bool write_stream(int n)
{
    std::string s("\177Zarn 0\0", 8);
    for (int i = 0; i < n; i++) {
        std::string text = "S[bench.e" + std::to_string(i) + ",v[x,i]]", md;
        uleb(md, (uint64_t)i + 1);
        uleb(md, 1);
        uleb(md, text.size());
        md += text;
        record(s, 0, md);
        std::string value;
        uleb(value, (uint64_t)i & 0x3f);
        record(s, (uint64_t)i + 1, value);
    }
    FILE *f = fopen(k_path, "wb");
    bool ok = f && fwrite(s.data(), 1, s.size(), f) == s.size();
    return f && fclose(f) == 0 && ok;
}

void BM_DumpDistinctEvents(benchmark::State &state)
{
    int n = (int)state.range(0);
    if (!write_stream(n)) {
        state.SkipWithError("cannot write the stream file");
        return;
    }
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    char prog[] = "zarn-log-dump", *path = const_cast<char *>(k_path);
    char *argv[] = {prog, path, nullptr};
    int rc = 0;
    for (auto _ : state) {
        dup2(null, 1);
        rc |= zarn_log_dump_main(2, argv);
        fflush(stdout);
        dup2(saved, 1);
    }
    close(null);
    close(saved);
    unlink(k_path);
    if (rc)
        state.SkipWithError("the dump failed");
    state.SetComplexityN(n);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DumpDistinctEvents)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

BENCHMARK_MAIN();
