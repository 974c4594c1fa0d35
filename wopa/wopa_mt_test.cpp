// Several threads make the process's first reports at the same moment.
#include "wopa.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kThreads = 8;
pthread_barrier_t barrier;
int results[kThreads];

extern "C" __attribute__((noinline)) int wopa_mt_report(void) {
    int r = data_inconsistency_error("concurrent %d", 1);
    asm volatile("" ::: "memory");
    return r;
}

void *reporter(void *arg) {
    int *out = static_cast<int *>(arg);
    pthread_barrier_wait(&barrier);
    *out = wopa_mt_report();
    return nullptr;
}

TEST(WopaThreads, ConcurrentFirstReportsGiveOneLine) {
    fflush(stderr);
    int saved = dup(2);
    FILE *cap = tmpfile();
    ASSERT_NE(cap, nullptr);
    dup2(fileno(cap), 2);

    pthread_barrier_init(&barrier, nullptr, kThreads);
    pthread_t t[kThreads];
    for (int i = 0; i < kThreads; i++)
        ASSERT_EQ(pthread_create(&t[i], nullptr, reporter, &results[i]), 0);
    for (int i = 0; i < kThreads; i++)
        pthread_join(t[i], nullptr);
    pthread_barrier_destroy(&barrier);

    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(cap);
    std::string err;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, cap)) > 0)
        err.append(chunk, n);
    fclose(cap);

    // Same trace from every thread: one report; the others are
    // suppressed (0) or found a report in progress (EBUSY).
    int done = 0;
    for (int r : results) {
        EXPECT_TRUE(r == 0 || r == EBUSY) << r;
        done += r == 0;
    }
    EXPECT_GE(done, 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.compare(0, 46, "DATACORRUPTION-DATAINCONSISTENCY: concurrent 1"), 0) << err;
}

}  // namespace
