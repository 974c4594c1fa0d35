#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_atomic.h>
#include <zarn/zarn_worker.h>

#include "ep_test_procs.h"

using namespace ep_test;

namespace {

struct Report {
    std::string what;
    pthread_t thread;
};
std::vector<Report> g_reports;
void on_started(zarn_ep_inst *) { g_reports.push_back({"started", pthread_self()}); }
void on_stopped(zarn_ep_inst *) { g_reports.push_back({"stopped", pthread_self()}); }

std::atomic<uint64_t> g_body_calls;
std::atomic<int> g_body_locked;

void body(void *)
{
    if (zarn_islocked())
        g_body_locked = 1;
    g_body_calls++;
    std::this_thread::yield();
}

// A worker that gives up on its own, as a body does after a failure.
void aborting_body(void *arg)
{
    auto *w = *static_cast<zarn_ep_worker **>(arg);
    int taken = zarn_ep_lock_unless_held();
    zarn_ep_worker_abort(w);
    zarn_ep_unlock_if_taken(taken);
}

int count_threads()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

class Worker : public Graph {
protected:
    void SetUp() override
    {
        Graph::SetUp();
        sp_ = counting_sink_spec("t_worker_proc");
        inst_ = make(&sp_);
        ins_->started = on_started;
        ins_->stopped = on_stopped;
        g_reports.clear();
        g_body_calls = 0;
        g_body_locked = 0;
    }
    void TearDown() override
    {
        ins_->started = NULL;
        ins_->stopped = NULL;
        Graph::TearDown();
    }
    zarn_ep_worker *create(zarn_ep_worker_body b = body, void *arg = NULL, const char *name = "w")
    {
        zarn_ep_worker *w = NULL;
        EXPECT_EQ(zarn_ep_worker_create(name, inst_, b, arg, &w), 0);
        return w;
    }
    std::vector<std::string> whats()
    {
        std::vector<std::string> v;
        for (auto &r : g_reports)
            v.push_back(r.what);
        return v;
    }
    zarn_ep_spec sp_;
    zarn_ep_inst *inst_ = NULL;
};

TEST_F(Worker, RestartReportsOnTheWorkerThread)
{
    zarn_ep_worker *w = create();
    ASSERT_EQ(zarn_ep_worker_start(w), 0);
    ASSERT_EQ(zarn_ep_worker_wait(w), 0);
    EXPECT_EQ(inst_->state, ZARN_EP_STARTED);
    EXPECT_EQ(zarn_ep_worker_isrunning(w), 1);
    ASSERT_EQ(zarn_ep_worker_stop(w), 0);
    ASSERT_EQ(zarn_ep_worker_wait(w), 0);
    EXPECT_EQ(inst_->state, ZARN_EP_STOPPED);
    EXPECT_EQ(zarn_ep_worker_isrunning(w), 0);
    uint64_t calls = g_body_calls.load();
    ASSERT_EQ(zarn_ep_worker_start(w), 0);
    ASSERT_EQ(zarn_ep_worker_wait(w), 0);
    EXPECT_EQ(whats(), (std::vector<std::string>{"started", "stopped", "started"}));
    for (auto &r : g_reports)
        EXPECT_TRUE(pthread_equal(r.thread, w->thread));
    // The body ran while started and not in between.
    zarn_unlock();
    while (g_body_calls.load() == calls)
        std::this_thread::yield();
    zarn_lock();
    zarn_ep_worker_stop(w);
    zarn_ep_worker_wait(w);
    calls = g_body_calls.load();
    zarn_unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zarn_lock();
    EXPECT_EQ(g_body_calls.load(), calls);
    EXPECT_EQ(g_body_locked.load(), 0);
    zarn_ep_worker_delete(w);
}

TEST_F(Worker, DeleteReportsStoppedOnlyWhenRunning)
{
    zarn_ep_worker *idle = create();
    zarn_ep_worker_delete(idle);
    EXPECT_TRUE(g_reports.empty());
    zarn_ep_worker *run = create();
    zarn_ep_worker_start(run);
    zarn_ep_worker_wait(run);
    zarn_ep_worker_delete(run);
    EXPECT_EQ(whats(), (std::vector<std::string>{"started", "stopped"}));
}

TEST_F(Worker, RequestRules)
{
    zarn_ep_worker *w = create();
    EXPECT_EQ(zarn_ep_worker_stop(w), 0); // idle
    // The worker cannot take a request while this thread holds the lock.
    ASSERT_EQ(zarn_ep_worker_start(w), 0);
    EXPECT_EQ(zarn_ep_worker_start(w), 0);
    EXPECT_EQ(zarn_ep_worker_stop(w), ZARN_ERR_LOGIC);
    zarn_ep_worker_wait(w);
    EXPECT_EQ(whats(), (std::vector<std::string>{"started"}));
    zarn_ep_worker_abort(w);
    zarn_ep_worker_wait(w);
    EXPECT_EQ(zarn_ep_worker_start(w), ZARN_ERR_LOGIC);
    zarn_ep_worker_delete(w);
    EXPECT_EQ(whats(), (std::vector<std::string>{"started", "stopped"}));
}

TEST_F(Worker, DefaultNameIsTheSpecNameCutToFifteen)
{
    zarn_ep_worker *w = create(body, NULL, NULL);
    EXPECT_STREQ(w->name, "t_worker_proc-worker");
    ASSERT_EQ(zarn_ep_worker_start(w), 0);
    ASSERT_EQ(zarn_ep_worker_wait(w), 0);
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(w->thread, name, sizeof name), 0);
    EXPECT_STREQ(name, "t_worker_proc-w");
    zarn_ep_worker_delete(w);
}

TEST_F(Worker, NoThreadIsLeftBehind)
{
    // Threads of earlier tests may still be retiring (an emulator is slow
    // to drop joined threads' tasks): take the count once it settles.
    int before = count_threads();
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int now = count_threads();
        if (now == before)
            break;
        before = now;
    }
    zarn_ep_worker *w = NULL;
    ASSERT_EQ(zarn_ep_worker_create("self-abort", inst_, aborting_body, &w, &w), 0);
    ASSERT_EQ(zarn_ep_worker_start(w), 0);
    zarn_ep_worker_wait(w);
    while (zarn_atomic_get(&w->state) != ZARN_WORKER_EXITED)
        zarn_notify_wait();
    zarn_ep_worker_delete(w);
    EXPECT_EQ(whats(), (std::vector<std::string>{"started", "stopped"}));
    for (int i = 0; i < 200; i++) {
        zarn_ep_worker *x = create();
        if (i % 2)
            zarn_ep_worker_start(x);
        zarn_ep_worker_delete(x);
    }
    // Joined threads leave the task list in their own time.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count_threads() > before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(count_threads(), before);
}

// A processor with a worker of its own, started, stopped and deleted the
// way its operations are meant to drive it.
void idle_body(void *) { std::this_thread::yield(); }
int wp_create(zarn_ep_inst *inst)
{
    zarn_ep_worker *w = NULL;
    int rc = zarn_ep_worker_create("t_wp", inst, idle_body, NULL, &w);
    inst->private_ = w;
    return rc;
}
int wp_start(zarn_ep_inst *inst)
{
    auto *w = static_cast<zarn_ep_worker *>(inst->private_);
    int rc = zarn_ep_worker_start(w);
    return rc ? rc : zarn_ep_worker_wait(w);
}
int wp_stop(zarn_ep_inst *inst)
{
    auto *w = static_cast<zarn_ep_worker *>(inst->private_);
    int rc = zarn_ep_worker_stop(w);
    return rc ? rc : zarn_ep_worker_wait(w);
}
std::atomic<int> g_wp_deletes;
void wp_delete(zarn_ep_inst *inst)
{
    auto *w = static_cast<zarn_ep_worker *>(inst->private_);
    zarn_ep_worker_abort(w);
    zarn_ep_worker_delete(w);
    g_wp_deletes.fetch_add(1);
}

// A start or stop waits for the worker with the lock released.  Another
// configuring thread that gets in meanwhile, once the worker has
// reported, may stop the instance and delete it: the delete waits until
// the call still running on the instance has returned, rather than
// freeing the instance and its worker under it.
TEST_F(Graph, AStartOrStopWaitingForItsWorkerOutlivesNoDeleteOfItsInstance)
{
    struct Case {
        const char *what;
        bool started_first;
        int (*call)(zarn_ep_inst *);
    };
    const Case cases[] = {
        {"a stop", true, zarn_ep_inst_stop},
        {"a start", false, zarn_ep_inst_start},
    };
    zarn_ep_spec &sp = spec(zarn_ep_spec{
        .name = "t_wp",
        .create = wp_create,
        .delete_ = wp_delete,
        .start = wp_start,
        .stop = wp_stop,
        .types = "N[zarn.output_inst_thread]",
        .workarea = "S[t.wp_wa,,n[zarn.output_inst_thread]]",
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_wp_deletes.store(0);
        for (int round = 0; round < 200; round++) {
            zarn_ep_inst *inst = make(&sp);
            ASSERT_NE(inst, nullptr);
            if (c.started_first) {
                ASSERT_EQ(zarn_ep_inst_start(inst), 0);
            }
            std::thread rival([&] {
                for (;;) {
                    zarn_lock();
                    if (inst->state == ZARN_EP_STARTED && !c.started_first)
                        zarn_ep_inst_stop(inst);
                    if (inst->state == ZARN_EP_STOPPED) {
                        if (zarn_ep_inst_delete(inst) == 0) {
                            zarn_unlock();
                            return;
                        }
                    }
                    zarn_error_clear(NULL);
                    zarn_unlock();
                    std::this_thread::yield();
                }
            });
            EXPECT_EQ(c.call(inst), 0);
            zarn_unlock();
            rival.join();
            zarn_lock();
            ASSERT_EQ(g_wp_deletes.load(), round + 1);
        }
        EXPECT_EQ(ins_->instances, nullptr);
    }
}

} // namespace
