// LEB128 encode and decode throughput over random 32- and 64-bit values.
#include <stdint.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <zarn/zarn_leb128.h>

namespace {

// Values spread over every encoded length: a random bit width, then a
// random value of that width.
std::vector<uint64_t> random_values(unsigned bits, size_t n)
{
    std::mt19937_64 rng(42);
    std::vector<uint64_t> v(n);
    for (auto &x : v) {
        unsigned w = 1 + rng() % bits;
        x = rng() & (w == 64 ? ~0ull : ((1ull << w) - 1));
    }
    return v;
}

std::vector<uint8_t> encoded(const std::vector<uint64_t> &values)
{
    std::vector<uint8_t> out(values.size() * 10);
    size_t n = 0;
    for (uint64_t v : values)
        n += zarn_leb128_mwrite_ull(out.data() + n, v);
    out.resize(n);
    return out;
}

void BM_Encode(benchmark::State &state)
{
    auto values = random_values((unsigned)state.range(0), 4096);
    std::vector<uint8_t> buf(values.size() * 10);
    size_t bytes = 0;
    for (auto _ : state) {
        size_t n = 0;
        for (uint64_t v : values)
            n += zarn_leb128_mwrite_ull(buf.data() + n, v);
        benchmark::DoNotOptimize(buf.data());
        bytes += n;
    }
    state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_Encode)->Arg(32)->Arg(64);

void BM_Decode32(benchmark::State &state)
{
    auto data = encoded(random_values(32, 4096));
    for (auto _ : state) {
        const uint8_t *p = data.data(), *end = p + data.size();
        uint32_t v, sum = 0;
        while (p && p < end) {
            p = zarn_leb128_mread_ul(p, end, &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * data.size()));
}
BENCHMARK(BM_Decode32);

void BM_Decode64(benchmark::State &state)
{
    auto data = encoded(random_values(64, 4096));
    for (auto _ : state) {
        const uint8_t *p = data.data(), *end = p + data.size();
        uint64_t v, sum = 0;
        while (p && p < end) {
            p = zarn_leb128_mread_ull(p, end, &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * data.size()));
}
BENCHMARK(BM_Decode64);

} // namespace

BENCHMARK_MAIN();
