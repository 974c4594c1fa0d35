// The ring and the log stream under real concurrency: one producer, one
// consumer, random chunk sizes, every byte checked.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <zarn/zarn_log.h>
#include <zarn/zarn_ostream.h>

namespace {

uint8_t pattern(uint64_t i)
{
    return (uint8_t)(i * 2654435761u >> 13);
}

void consume(zarn_log *log, uint64_t total, unsigned seed, uint64_t *bad)
{
    std::mt19937 rng(seed);
    uint64_t got = 0;
    while (got < total) {
        uint32_t avail;
        const uint8_t *p = (const uint8_t *)zarn_log_read_reserve(log, &avail);
        if (avail == 0) {
            std::this_thread::yield();
            continue;
        }
        uint32_t n = std::min<uint32_t>(avail, 1 + rng() % 64);
        for (uint32_t i = 0; i < n; i++)
            if (p[i] != pattern(got + i))
                (*bad)++;
        zarn_log_read_commit(log, n);
        got += n;
    }
}

struct StressCase {
    uint32_t size;
    uint64_t total;
    uint32_t max_chunk;   // the producer sleeps whenever the ring is full, so
                          // tiny rings get short runs of small writes
};

class LogStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(LogStress, StreamDeliversEveryByteInOrder)
{
    const uint32_t size = GetParam().size;
    const uint64_t total = GetParam().total;
    zarn_log *log = zarn_log_create(size, zarn_stdlib_allocator);
    ASSERT_NE(log, nullptr);
    std::atomic<int> wakes{0};
    zarn_ostream *s = NULL;
    ASSERT_EQ(zarn_logstream_open_output(
                  log, zarn_stdlib_allocator, &s,
                  [](void *arg) { ++*(std::atomic<int> *)arg; }, &wakes),
              0);
    uint64_t bad = 0;
    std::thread consumer(consume, log, total, size, &bad);
    std::mt19937 rng(size * 7);
    uint8_t chunk[300];
    for (uint64_t sent = 0; sent < total;) {
        uint32_t n = (uint32_t)std::min<uint64_t>(total - sent, rng() % (GetParam().max_chunk + 1));
        for (uint32_t i = 0; i < n; i++)
            chunk[i] = pattern(sent + i);
        if (n == 1)
            ASSERT_EQ(s->put(s, chunk[0]), 0);
        else
            ASSERT_EQ(s->write(s, chunk, n), 0);
        sent += n;
    }
    consumer.join();
    EXPECT_EQ(bad, 0u);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogStress,
                         ::testing::Values(StressCase{2, 200, 2}, StressCase{3, 300, 3},
                                           StressCase{7, 1000, 8}, StressCase{8, 1000, 8},
                                           StressCase{4096, 1000000, 300}));

TEST(LogStream, AbandonReleasesAWaitingProducer)
{
    zarn_log *log = zarn_log_create(4, zarn_stdlib_allocator);
    zarn_ostream *s = NULL;
    ASSERT_EQ(zarn_logstream_open_output(log, zarn_stdlib_allocator, &s, NULL, NULL), 0);
    ASSERT_EQ(s->write(s, "abcd", 4), 0);
    std::atomic<int> result{-1};
    std::thread producer([&] { result = s->write(s, "efgh", 4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, -1);   // still waiting: nobody reads
    zarn_logstream_abandon(s);
    producer.join();
    EXPECT_EQ(result, ZARN_ERR_UNAVAILABLE);
    EXPECT_EQ(s->put(s, 'x'), ZARN_ERR_UNAVAILABLE);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

} // namespace
