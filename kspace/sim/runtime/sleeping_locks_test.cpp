// Semaphores, mutexes and completions: blocking, signals, injection.
#include "runtime_test_util.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class SleepingLocks : public ksim_test::Runtime {};

TEST_F(SleepingLocks, SemaphoreBlocksUntilUp)
{
    static struct semaphore sem;
    sema_init(&sem, 1);
    down(&sem);
    std::atomic<bool> got{false};
    std::thread t([&] {
        down(&sem);
        got = true;
        up(&sem);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    up(&sem);
    t.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
    up(&sem);
}

TEST_F(SleepingLocks, InterruptibleWaitsFail)
{
    static struct semaphore sem;
    sema_init(&sem, 1);
    // An injected failure needs no contention.
    sim_fail("down_interruptible", 0, 1);
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    EXPECT_EQ(down_interruptible(&sem), 0);
    // A pending signal interrupts only a wait.
    sim_task_signal(nullptr, 1);
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    up(&sem);
    EXPECT_EQ(down_interruptible(&sem), 0);
    sim_task_signal(nullptr, 0);
    // A signal sent to a blocked task wakes it with -EINTR.
    std::atomic<task_struct *> waiter{nullptr};
    std::atomic<int> rc{1};
    std::thread t([&] {
        waiter = sim_task_self();
        rc = down_interruptible(&sem);
    });
    while (!waiter.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim_task_signal(waiter.load(), 1);
    t.join();
    EXPECT_EQ(rc.load(), -EINTR);
    up(&sem);
}

TEST_F(SleepingLocks, MutexAndCompletion)
{
    static DEFINE_MUTEX(m);
    mutex_lock(&m);
    EXPECT_EQ(mutex_trylock(&m), 0);
    mutex_unlock(&m);
    EXPECT_EQ(mutex_trylock(&m), 1);
    mutex_unlock(&m);
    struct completion c;
    init_completion(&c);
    std::thread t([&] { complete(&c); });
    wait_for_completion(&c);
    t.join();
    EXPECT_EQ(sim_violation_count(), 0u);
}

} // namespace
