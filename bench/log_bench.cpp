// Log ring throughput: a producer thread writes through the log stream, a
// consumer thread drains the ring.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <zarn/zarn_log.h>
#include <zarn/zarn_ostream.h>

namespace {

void BM_LogStreamTwoThreads(benchmark::State &state)
{
    const uint32_t ring = (uint32_t)state.range(0);
    const size_t chunk = (size_t)state.range(1);
    const size_t per_iteration = 1 << 20;
    zarn_log *log = zarn_log_create(ring, zarn_stdlib_allocator);
    zarn_ostream *s = NULL;
    zarn_logstream_open_output(log, zarn_stdlib_allocator, &s, NULL, NULL);
    std::vector<uint8_t> data(chunk, 0x5a);
    std::atomic<uint64_t> wanted{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        uint64_t got = 0;
        while (!stop || got < wanted) {
            uint32_t avail;
            const void *p = zarn_log_read_reserve(log, &avail);
            if (avail == 0) {
                std::this_thread::yield();
                continue;
            }
            benchmark::DoNotOptimize(p);
            zarn_log_read_commit(log, avail);
            got += avail;
        }
    });
    for (auto _ : state) {
        for (size_t n = 0; n < per_iteration; n += chunk)
            s->write(s, data.data(), chunk);
        wanted += per_iteration;
    }
    stop = true;
    consumer.join();
    state.SetBytesProcessed((int64_t)(state.iterations() * per_iteration));
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}
BENCHMARK(BM_LogStreamTwoThreads)
    ->Args({1 << 16, 64})
    ->Args({1 << 16, 1024})
    ->Args({1 << 20, 4096})
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
