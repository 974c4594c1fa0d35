// Several threads make the process's first reports at the same moment.
#include "wopa.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// A fork made while another thread reports: the child still reports, for
// the report in progress is not the child's.
std::atomic<bool> fork_begun{false};
std::atomic<bool> holding{false};

void *hold_reports(void *) {
    pthread_mutex_lock(&rl_mutex);
    holding = true;
    while (!fork_begun)
        usleep(1000);
    // Still held a little into the fork, as a report in progress would be.
    usleep(100000);
    pthread_mutex_unlock(&rl_mutex);
    return nullptr;
}

extern "C" __attribute__((noinline)) int wopa_mt_child_report(void) {
    int r = data_inconsistency_error("from the child %d", 2);
    asm volatile("" ::: "memory");
    return r;
}

TEST(WopaThreads, ChildForkedDuringAReportCanReport) {
    // Registered after libwopa's own, so it runs before them.
    static bool registered = false;
    if (!registered) {
        pthread_atfork([] { fork_begun = true; }, nullptr, nullptr);
        registered = true;
    }
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, hold_reports, nullptr), 0);
    while (!holding)
        usleep(1000);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The answer goes through the pipe: a sanitizer may own the exit
        // status of a child of a threaded process.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        int r = wopa_mt_child_report();
        ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == sizeof r ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    pthread_join(t, nullptr);
    int r = -1;
    EXPECT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    close(fds[0]);
    EXPECT_EQ(r, 0) << "the child's report was dropped";
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

}  // namespace
