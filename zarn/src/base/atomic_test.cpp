#include <zarn/zarn_atomic.h>

#include <stdint.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Atomic, OperationsReturnTheValueBefore)
{
    volatile uint32_t w = 10;
    EXPECT_EQ(zarn_atomic_val_inc(&w), 10u);
    EXPECT_EQ(zarn_atomic_val_add(&w, 5u), 11u);
    EXPECT_EQ(zarn_atomic_val_dec(&w), 16u);
    EXPECT_EQ(zarn_atomic_val_sub(&w, 3u), 15u);
    EXPECT_EQ(zarn_atomic_get(&w), 12u);
    EXPECT_EQ(zarn_atomic_set(&w, 40u), 12u);
    EXPECT_EQ(w, 40u);
    EXPECT_EQ(zarn_atomic_cas(&w, 39u, 1u), 0);
    EXPECT_EQ(w, 40u);
    EXPECT_EQ(zarn_atomic_cas(&w, 40u, 1u), 1);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(zarn_atomic_val_sub(&w, 2u), 1u);
    EXPECT_EQ(w, UINT32_MAX);

    volatile int32_t s = 0;
    EXPECT_EQ(zarn_atomic_val_dec(&s), 0);
    EXPECT_EQ(zarn_atomic_get(&s), -1);
    EXPECT_EQ(zarn_atomic_cas(&s, -1, 7), 1);
    EXPECT_EQ(s, 7);

    int a, b;
    void *volatile p = &a;
    EXPECT_EQ(zarn_atomic_swap_ptr(&p, &b), (void *)&a);
    EXPECT_EQ(p, (void *)&b);
}

TEST(Atomic, ConcurrentIncrementsAreNotLost)
{
    volatile uint32_t counter = 0;
    volatile uint32_t cas_counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 100000; j++) {
                zarn_atomic_val_inc(&counter);
                uint32_t v;
                do
                    v = zarn_atomic_get(&cas_counter);
                while (!zarn_atomic_cas(&cas_counter, v, v + 1));
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 400000u);
    EXPECT_EQ(cas_counter, 400000u);
}

} // namespace
