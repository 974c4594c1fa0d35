// Spin locks and rwlocks: exclusion, atomic depth, misuse.
#include "runtime_test_util.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class SpinLocks : public ksim_test::Runtime {};

TEST_F(SpinLocks, ExcludesAndCountsAtomicDepth)
{
    static DEFINE_SPINLOCK(lock);
    long counter = 0;
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                unsigned long flags;
                spin_lock_irqsave(&lock, flags);
                EXPECT_EQ(sim_atomic_depth(), 2);
                counter++;
                spin_unlock_irqrestore(&lock, flags);
            }
        });
    for (auto &t : th)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(sim_atomic_depth(), 0);
    spin_lock_bh(&lock);
    EXPECT_TRUE(in_softirq());
    spin_unlock_bh(&lock);
    EXPECT_EQ(sim_violation_count(), 0u);
}

TEST_F(SpinLocks, MisuseIsReported)
{
    static DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    spin_lock(&lock);
    EXPECT_TRUE(violated("taken again"));
    spin_unlock(&lock);
    spin_unlock(&lock);
    EXPECT_TRUE(violated("does not hold"));
    // A lock taken in an interrupt handler must be taken with interrupts off.
    sim_violation_clear();
    static DEFINE_SPINLOCK(irqlock);
    sim_enter_hardirq();
    spin_lock(&irqlock);
    spin_unlock(&irqlock);
    sim_leave_hardirq();
    spin_lock(&irqlock);
    spin_unlock(&irqlock);
    EXPECT_TRUE(violated("interrupts on"));
}

TEST_F(SpinLocks, RwlockReadersShareWritersExclude)
{
    static DEFINE_RWLOCK(tbl);
    read_lock(&tbl);
    std::atomic<bool> reader{false}, writer{false};
    std::thread r([&] {
        read_lock(&tbl); // a second reader gets in
        reader = true;
        read_unlock(&tbl);
    });
    r.join();
    EXPECT_TRUE(reader.load());
    std::thread w([&] {
        unsigned long flags;
        write_lock_irqsave(&tbl, flags);
        writer = true;
        write_unlock_irqrestore(&tbl, flags);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writer.load());
    read_unlock(&tbl);
    w.join();
    EXPECT_TRUE(writer.load());
    write_lock_bh(&tbl);
    EXPECT_EQ(sim_atomic_depth(), 2);
    write_unlock_bh(&tbl);
    EXPECT_EQ(sim_atomic_depth(), 0);
    EXPECT_EQ(sim_violation_count(), 0u);
}

} // namespace
