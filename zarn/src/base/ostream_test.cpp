#include <zarn/zarn_ostream.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <zarn/zarn_leb128.h>

#include "zarn_fault_alloc.h"

namespace {

using zarn_test::FaultAllocator;

TEST(FileStream, WritesThroughToTheFile)
{
    FaultAllocator fa;
    FILE *f = tmpfile();
    zarn_ostream *s = NULL;
    ASSERT_EQ(zarn_filestream_open_output(f, fa.table(), &s), 0);
    EXPECT_EQ(s->put(s, 0x141), 0);   // low 8 bits only
    EXPECT_EQ(s->write(s, "bcd", 3), 0);
    EXPECT_EQ(s->write(s, "zzz", 0), 0);
    EXPECT_EQ(zarn_leb128_swrite_ull(s, 300), 2);
    fa.table()->free(fa.table(), s);
    fflush(f);
    rewind(f);
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
    EXPECT_EQ(std::string(buf, 6), "Abcd\xac\x02");
    fclose(f);
    EXPECT_EQ(fa.leak_report(), "");

    fa.fail_at(1);
    s = NULL;
    EXPECT_EQ(zarn_filestream_open_output(stdout, fa.table(), &s), 2);
    EXPECT_EQ(zarn_filestream_open_output(stdout, NULL, &s), 2);
    EXPECT_EQ(s, nullptr);
}

TEST(FileStream, FullDiskIsReported)
{
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, NULL, _IONBF, 0);
    zarn_ostream *s = NULL;
    ASSERT_EQ(zarn_filestream_open_output(f, zarn_stdlib_allocator, &s), 0);
    ::testing::internal::CaptureStderr();
    int st = s->write(s, "data", 4);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, ZARN_ERR_UNAVAILABLE);
    EXPECT_EQ(err, "Error writing file stream: No space left on device\n");
    EXPECT_EQ(s->put(s, 'x'), ZARN_ERR_UNAVAILABLE);
    EXPECT_EQ(zarn_leb128_swrite_ull(s, 1), -1);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
    fclose(f);
}

TEST(LogStream, OpenFailures)
{
    FaultAllocator fa;
    zarn_log *log = zarn_log_create(8, zarn_stdlib_allocator);
    zarn_ostream *s = NULL;
    EXPECT_EQ(zarn_logstream_open_output(log, NULL, &s, NULL, NULL), 2);
    fa.fail_at(1);
    EXPECT_EQ(zarn_logstream_open_output(log, fa.table(), &s, NULL, NULL), 2);
    EXPECT_EQ(s, nullptr);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

TEST(LogStream, LargeWriteWaitsForTheConsumer)
{
    zarn_log *log = zarn_log_create(16, zarn_stdlib_allocator);
    std::atomic<int> wakes{0};
    zarn_ostream *s = NULL;
    ASSERT_EQ(zarn_logstream_open_output(
                  log, zarn_stdlib_allocator, &s,
                  [](void *arg) { ++*(std::atomic<int> *)arg; }, &wakes),
              0);
    std::string text;
    for (int i = 0; i < 100; i++)
        text += (char)('a' + i % 26);
    std::atomic<bool> done{false};
    std::string got;
    std::thread consumer([&] {
        while (got.size() < text.size()) {
            // Drain only after the producer has asked for room.
            if (wakes == 0) {
                std::this_thread::yield();
                continue;
            }
            uint32_t avail;
            const char *p = (const char *)zarn_log_read_reserve(log, &avail);
            got.append(p, avail);
            zarn_log_read_commit(log, avail);
            if (avail == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        done = true;
    });
    EXPECT_EQ(s->write(s, text.data(), text.size()), 0);
    consumer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(got, text);
    EXPECT_GE(wakes, 1);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

TEST(LogStream, PutAndLeb128IntoTheRing)
{
    zarn_log *log = zarn_log_create(32, zarn_stdlib_allocator);
    zarn_ostream *s = NULL;
    ASSERT_EQ(zarn_logstream_open_output(log, zarn_stdlib_allocator, &s, NULL, NULL), 0);
    EXPECT_EQ(zarn_leb128_swrite_ll(s, -123456), 3);
    EXPECT_EQ(s->put(s, 0x7f), 0);
    uint32_t avail;
    const uint8_t *p = (const uint8_t *)zarn_log_read_reserve(log, &avail);
    ASSERT_EQ(avail, 4u);
    EXPECT_EQ(memcmp(p, "\xc0\xbb\x78\x7f", 4), 0);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, s);
    zarn_stdlib_allocator->free(zarn_stdlib_allocator, log);
}

} // namespace
