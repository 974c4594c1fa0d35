// Producers dispatch without any lock while the configuring thread keeps
// replacing, releasing and collecting their lists: long-lived producers,
// readers that count themselves in the slot word, and short-lived threads
// that come and go, so that reader records are given back and taken again.
// ZARN_TEST_DISPATCH_MODE picks how dispatches announce themselves.
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

// This test links the action lists built with their test steps.
#define ZARN_DISPATCH_HOOKS 1
#include "dispatch_test_hook.h"

namespace {

// Freed blocks are poisoned and kept until the end, so a dispatch on a
// freed list meets garbage instead of a reused block.
struct PoisonAllocator {
    zarn_allocator ops;
    std::mutex mu;
    std::vector<void *> graveyard;

    // Each block carries its size in front so that free can poison it all.
    static void *do_alloc(zarn_allocator *, size_t size)
    {
        auto *b = static_cast<size_t *>(malloc(size + 16));
        if (!b)
            return NULL;
        b[0] = size;
        return reinterpret_cast<char *>(b) + 16;
    }
    static void *do_realloc(zarn_allocator *self, void *p, size_t size)
    {
        void *n = do_alloc(self, size);
        if (!n || !p)
            return n;
        size_t old = *reinterpret_cast<size_t *>(static_cast<char *>(p) - 16);
        memcpy(n, p, old < size ? old : size);
        do_free(self, p);
        return n;
    }
    static void do_free(zarn_allocator *self, void *p)
    {
        if (!p)
            return;
        auto *pa = reinterpret_cast<PoisonAllocator *>(self);
        char *b = static_cast<char *>(p) - 16;
        memset(p, 0xdd, *reinterpret_cast<size_t *>(b));
        std::lock_guard<std::mutex> g(pa->mu);
        pa->graveyard.push_back(b);
    }
    PoisonAllocator() : ops{do_alloc, do_realloc, do_free} {}
    ~PoisonAllocator()
    {
        for (void *p : graveyard)
            free(p);
    }
};

struct Sink {
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> alive{1};
};

void count_call(void *ud, void **)
{
    auto *s = static_cast<Sink *>(ud);
    // A handler of a list must never run once its sink is gone.
    if (s->alive.load() != 1)
        abort();
    s->calls.fetch_add(1, std::memory_order_relaxed);
}

// How the configuring thread makes each round's list.
enum class Make {
    // zarn_event_action_list_alloc, filled, swapped in.
    AllocAndSwap,
    // zarn_event_action_list_create, filled, published; every third round
    // the holder is given up instead, as a rebuild without sinks does.
    CreateAndPublish,
};

void stress(Make how)
{
    ASSERT_EQ(zarn_lib_init(), 0);
    const char *want = getenv("ZARN_TEST_DISPATCH_MODE");
    if (want && strcmp(want, "membarrier") == 0 && zarn_dispatch_test_mode() != 1)
        GTEST_SKIP() << "no membarrier here";
    PoisonAllocator pa;
    zarn_ep_inst inst;
    memset(&inst, 0, sizeof inst);
    inst.allocator = &pa.ops;

    const int kThreads = 4;
    // The thread sanitizer is some 20 times slower; with membarrier every
    // collection is a barrier across the machine, and the dispatching
    // threads spin through it, so fewer rounds take as long.
#if defined(__SANITIZE_THREAD__)
    const int kRounds = 4000;
#else
    const int kRounds = zarn_dispatch_test_mode() == 1 ? 4000 : 20000;
#endif
    zarn_event_action_list_handle holders[kThreads] = {};
    Sink sinks[kThreads][3];
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> dispatches{0};

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++) {
        producers.emplace_back([&, t] {
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                zarn_dispatch_event(&holders[t], NULL);
                // Leave the configuring thread a core on small machines.
                if (++n % 64 == 0)
                    std::this_thread::yield();
            }
            dispatches.fetch_add(n);
        });
    }
    // Counted readers, as a dispatch nested deeper than a record holds.
    for (int t = 0; t < 2; t++) {
        producers.emplace_back([&, t] {
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                zarn_event_action_list_handle h;
                zarn_event_action_list *list;
                if (zarn_event_action_list_read_lock(&holders[(t + n) % kThreads], &h, &list) == 0 &&
                    list) {
                    zarn_dispatch_event_unlocked(list, NULL);
                    zarn_event_action_list_read_unlock(h);
                }
                if (++n % 64 == 0)
                    std::this_thread::yield();
            }
            dispatches.fetch_add(n);
        });
    }
    // Threads of a few dispatches each, one after another.
    std::atomic<uint64_t> short_lived{0};
    producers.emplace_back([&] {
        for (uint64_t k = 0; !stop.load(std::memory_order_relaxed); k++) {
            std::thread([&, k] {
                for (int i = 0; i < 16; i++)
                    zarn_dispatch_event(&holders[(k + i) % kThreads], NULL);
            }).join();
            short_lived.fetch_add(1);
        }
    });
    // The rounds go on until every producer has dispatched into a list at
    // least once: a busy machine may leave a thread waiting for a while.
    auto all_dispatched = [&] {
        for (int t = 0; t < kThreads; t++)
            if (sinks[t][0].calls.load() == 0)
                return false;
        return true;
    };
    for (int r = 0; r < kRounds || !all_dispatched(); r++) {
        zarn_lock();
        for (int t = 0; t < kThreads; t++) {
            zarn_event_action_list *list;
            if (how == Make::CreateAndPublish && r % 3 == 2) {
                zarn_event_action_list_release(&holders[t]);
                continue;
            }
            zarn_event_action_list_handle h = 0;
            if (how == Make::AllocAndSwap)
                ASSERT_EQ(zarn_event_action_list_alloc(&inst, NULL, &list, &h), 0);
            else
                ASSERT_EQ(zarn_event_action_list_create(&inst, NULL, &list), 0);
            for (int k = 0; k <= r % 3; k++)
                ASSERT_EQ(zarn_add_event_action(&inst, list, count_call, &sinks[t][k]), 0);
            if (how == Make::AllocAndSwap)
                zarn_event_action_list_swap(&holders[t], h);
            else
                ASSERT_EQ(zarn_event_action_list_publish(&holders[t], list), 0);
        }
        if (r % 64 == 0)
            zarn_event_action_list_gc();
        zarn_unlock();
    }
    zarn_lock();
    for (int t = 0; t < kThreads; t++)
        zarn_event_action_list_release(&holders[t]);
    // Once the waiter returns no dispatch is left on any list the sinks
    // were in, so they may go.
    zarn_event_action_list_wait_readers(NULL);
    for (int t = 0; t < kThreads; t++)
        for (auto &s : sinks[t])
            s.alive.store(0);
    zarn_unlock();
    // The producers keep dispatching on empty holders after the sinks died.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(true);
    for (auto &th : producers)
        th.join();
    zarn_lock();
    zarn_event_action_list_gc();
    zarn_unlock();
    EXPECT_GT(dispatches.load(), 0u);
    EXPECT_GT(short_lived.load(), 0u);
    for (int t = 0; t < kThreads; t++)
        EXPECT_GT(sinks[t][0].calls.load(), 0u) << t;
}

TEST(ActionListStress, DispatchWhileListsAreReplacedAndCollected) { stress(Make::AllocAndSwap); }

TEST(ActionListStress, DispatchWhileListsArePublishedAndGivenUp) { stress(Make::CreateAndPublish); }

} // namespace
