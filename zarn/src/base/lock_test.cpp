#include <zarn/zarn_lock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Lock, OnlyTheHolderSeesItLocked)
{
    EXPECT_EQ(zarn_lock_init(), 0);
    EXPECT_EQ(zarn_islocked(), 0);
    zarn_lock();
    EXPECT_EQ(zarn_islocked(), 1);
    int other = -1;
    std::thread([&] { other = zarn_islocked(); }).join();
    EXPECT_EQ(other, 0);
    zarn_unlock();
    EXPECT_EQ(zarn_islocked(), 0);
}

TEST(Lock, WaitReleasesTheLock)
{
    std::atomic<int> stage{0};
    int waiter_saw_lock_after = -1;
    int helper_saw_lock = -1;
    std::thread waiter([&] {
        zarn_lock();
        stage = 1;
        while (stage != 2)
            zarn_notify_wait();
        waiter_saw_lock_after = zarn_islocked();
        zarn_unlock();
    });
    while (stage != 1)
        std::this_thread::yield();
    // The waiter is in (or about to enter) its wait; we get the lock once it waits.
    zarn_lock();
    helper_saw_lock = zarn_islocked();
    stage = 2;
    zarn_notify_signal();
    zarn_unlock();
    waiter.join();
    EXPECT_EQ(helper_saw_lock, 1);
    EXPECT_EQ(waiter_saw_lock_after, 1);
}

TEST(Lock, SignalWakesEveryWaiter)
{
    bool ready = false;   // guarded by the library lock
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&] {
            zarn_lock();
            waiting++;
            while (!ready)
                zarn_notify_wait();
            zarn_unlock();
            woken++;
        });
    // Every waiter has entered its loop once it counted itself under the lock.
    while (waiting != 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zarn_lock();
    ready = true;
    EXPECT_EQ(zarn_notify_signal(), 0);
    zarn_unlock();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(woken, 3);
}

TEST(Lock, SerialisesCounting)
{
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 2000; j++) {
                zarn_lock();
                counter++;
                zarn_unlock();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
}

} // namespace
