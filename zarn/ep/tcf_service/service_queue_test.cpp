// The service queue: FIFO order, cancel of queued and not yet posted
// events, and a loop that ends on cancel with its mutexes released.
#include "service_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Rec {
    zarn_queue_event ev;
    int id;
    std::vector<int> *log;
};

void note(zarn_queue_event *e)
{
    Rec *r = reinterpret_cast<Rec *>(e);
    r->log->push_back(r->id);
}

TEST(ServiceQueue, RunsInPostOrderAndCancelUnlinksQueued)
{
    zarn_event_queue *q = event_queue_create();
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(is_event_queue_thread(q));
    std::vector<int> log;
    Rec r[4];
    for (int i = 0; i < 4; i++) {
        r[i] = Rec{{nullptr, nullptr, note}, i, &log};
        event_queue_post_event(q, &r[i].ev);
    }
    EXPECT_EQ(event_queue_cancel_event(q, &r[2].ev, 0), 1);
    EXPECT_EQ(event_queue_cancel_event(q, &r[2].ev, 0), 0);
    zarn_event_queue *qq = q;
    std::thread t([qq] { event_loop_run(qq); });
    // The cancel after the three runs ends the loop.
    struct Ender {
        zarn_queue_event ev;
        zarn_event_queue *q;
    } ender{{nullptr, nullptr, [](zarn_queue_event *e) { event_loop_cancel(reinterpret_cast<Ender *>(e)->q); }}, q};
    event_queue_post_event(q, &ender.ev);
    t.join();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 3}));
    event_queue_destroy(q);
}

TEST(ServiceQueue, WaitingCancelReturnsWhenPostedAndEventDoesNotRun)
{
    zarn_event_queue *q = event_queue_create();
    ASSERT_NE(q, nullptr);
    std::vector<int> log;
    Rec r{{nullptr, nullptr, note}, 7, &log};
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        EXPECT_EQ(event_queue_cancel_event(q, &r.ev, 1), 1);
        returned = true;
    });
    // Post until the canceller has become the target; a post before that
    // queues the event, which is then unlinked by the canceller itself.
    for (;;) {
        pthread_mutex_lock(&q->mutex);
        bool waiting = q->cancel_target == &r.ev;
        pthread_mutex_unlock(&q->mutex);
        if (waiting)
            break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(returned);
    event_queue_post_event(q, &r.ev);
    canceller.join();
    EXPECT_TRUE(returned);
    pthread_mutex_lock(&q->mutex);
    EXPECT_EQ(q->head.next, &q->head);
    pthread_mutex_unlock(&q->mutex);
    event_loop_cancel(q);
    event_loop_run(q);
    EXPECT_TRUE(log.empty());
    event_queue_destroy(q);
}

TEST(ServiceQueue, CancelFromAnotherThreadEndsAWaitingLoopWithMutexesFree)
{
    zarn_event_queue *q = event_queue_create();
    ASSERT_NE(q, nullptr);
    std::atomic<bool> done{false};
    std::thread t([&] {
        event_loop_run(q);
        done = true;
    });
    // The loop holds the run mutex while it runs.
    while (pthread_mutex_trylock(&q->run_mutex) == 0) {
        pthread_mutex_unlock(&q->run_mutex);
        std::this_thread::yield();
    }
    event_loop_cancel(q);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(pthread_mutex_trylock(&q->run_mutex), 0);
    pthread_mutex_unlock(&q->run_mutex);
    EXPECT_EQ(pthread_mutex_trylock(&q->mutex), 0);
    pthread_mutex_unlock(&q->mutex);
    event_queue_destroy(q);
}

}  // namespace
