#include "tcf_events.h"
#include "test_dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tcftest::sync;

class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_events_queue();
        thread_ = std::thread([] { run_event_loop(); });
    }
    void TearDown() override
    {
        if (thread_.joinable()) {
            post_event([](void *) { cancel_event_loop(); }, nullptr);
            thread_.join();
        }
    }
    std::thread thread_;
};

struct Recorder {
    std::mutex m;
    std::vector<int> seen;
    std::condition_variable cv;
    void add(int v)
    {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(v);
        cv.notify_all();
    }
    bool wait_for(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
    }
};

Recorder *rec;
int values[64];

void record(void *arg)
{
    rec->add(*static_cast<int *>(arg));
}

TEST_F(Loop, RunsEventsInPostingOrderOnTheDispatchThread)
{
    Recorder r;
    rec = &r;
    for (int i = 0; i < 20; i++) {
        values[i] = i;
        post_event(record, &values[i]);
    }
    ASSERT_TRUE(r.wait_for(20));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(r.seen[i], i);
    bool on_dispatch = false;
    sync([&] { on_dispatch = is_dispatch_thread(); });
    EXPECT_TRUE(on_dispatch);
    EXPECT_FALSE(is_dispatch_thread());
}

TEST_F(Loop, EventsPostedFromManyThreadsAllRunInEachThreadsOrder)
{
    struct Item {
        int thread, seq;
    };
    static std::mutex m;
    static std::vector<Item> got;
    got.clear();
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> posters;
    static Item items[kThreads][kEach];
    for (int t = 0; t < kThreads; t++) {
        posters.emplace_back([t] {
            for (int i = 0; i < kEach; i++) {
                items[t][i] = Item{t, i};
                post_event(
                    [](void *arg) {
                        std::lock_guard<std::mutex> g(m);
                        got.push_back(*static_cast<Item *>(arg));
                    },
                    &items[t][i]);
            }
        });
    }
    for (auto &p : posters)
        p.join();
    sync([] {});
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    int next[kThreads] = {};
    for (const Item &it : got)
        EXPECT_EQ(it.seq, next[it.thread]++);
}

TEST_F(Loop, DelayedEventsRunByDueTimeAndNotBefore)
{
    Recorder r;
    rec = &r;
    auto start = std::chrono::steady_clock::now();
    values[0] = 30;
    values[1] = 10;
    values[2] = 20;
    values[3] = 0;
    post_event_with_delay(record, &values[0], 90000);
    post_event_with_delay(record, &values[1], 30000);
    post_event_with_delay(record, &values[2], 60000);
    post_event(record, &values[3]);
    ASSERT_TRUE(r.wait_for(4));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.seen, (std::vector<int>{0, 10, 20, 30}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(90));
}

TEST_F(Loop, CancelRemovesPendingImmediateAndTimedEvents)
{
    Recorder r;
    rec = &r;
    values[0] = 1;
    values[1] = 2;
    values[2] = 3;
    int removed_now = -1, removed_timed = -1, removed_missing = -1;
    // Posting and cancelling on the dispatch thread keeps the immediate
    // event from running in between.
    sync([&] {
        post_event(record, &values[0]);
        post_event_with_delay(record, &values[1], 20000);
        post_event(record, &values[2]);
        removed_now = cancel_event(record, &values[0], 0);
        removed_timed = cancel_event(record, &values[1], 0);
        removed_missing = cancel_event(record, &values[1], 0);
    });
    EXPECT_EQ(removed_now, 1);
    EXPECT_EQ(removed_timed, 1);
    EXPECT_EQ(removed_missing, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    sync([] {});
    std::lock_guard<std::mutex> g(r.m);
    EXPECT_EQ(r.seen, std::vector<int>{3});
}

void slow(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    static_cast<std::atomic<int> *>(arg)->store(2);
}

TEST_F(Loop, CancelWaitBlocksWhileThatEventRuns)
{
    std::atomic<int> state{0};
    post_event(slow, &state);
    while (state.load() != 1)
        std::this_thread::yield();
    EXPECT_EQ(cancel_event(slow, &state, 1), 0);
    EXPECT_EQ(state.load(), 2);
}

TEST_F(Loop, CancelFromAnotherThreadEndsTheLoop)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel_event_loop();
    thread_.join();
    // Events posted now wait for the next run.
    Recorder r;
    rec = &r;
    values[0] = 7;
    post_event(record, &values[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(r.seen.empty());
    thread_ = std::thread([] { run_event_loop(); });
    ASSERT_TRUE(r.wait_for(1));
    EXPECT_EQ(r.seen[0], 7);
}

}  // namespace
