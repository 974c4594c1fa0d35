#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_status.h>

#include "zarn_fault_alloc.h"

namespace {

struct Locked {
    Locked() { zarn_lock(); }
    ~Locked() { zarn_unlock(); }
};

class ActionList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zarn_lib_init(), 0);
        memset(&inst_, 0, sizeof inst_);
        inst_.allocator = fa_.table();
    }
    void TearDown() override
    {
        {
            Locked l;
            zarn_event_action_list_gc();
        }
        EXPECT_EQ(fa_.leak_report(), "");
    }
    zarn_test::FaultAllocator fa_;
    zarn_ep_inst inst_;
};

void record(void *ud, void **data)
{
    auto *v = static_cast<std::vector<int> *>(data[0]);
    v->push_back((int)(intptr_t)ud);
}

TEST_F(ActionList, DispatchOnEmptyHolderRunsNothing)
{
    zarn_event_action_list_handle holder = 0;
    std::vector<int> seen;
    void *data[1] = {&seen};
    zarn_dispatch_event(&holder, data);
    EXPECT_TRUE(seen.empty());
    zarn_dispatch_event_unlocked(NULL, data);
}

TEST_F(ActionList, HandlersRunInListOrderWithTheirData)
{
    zarn_event_action_list_handle holder = 0;
    {
        Locked l;
        zarn_event_action_list *list;
        zarn_event_action_list_handle h;
        ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
        EXPECT_NE(h & ZARN_EAL_SLOT_MASK, 0u);
        for (int i = 1; i <= 3; i++)
            ASSERT_EQ(zarn_add_event_action(&inst_, list, record, (void *)(intptr_t)i), 0);
        EXPECT_EQ(list->count, 3u);
        EXPECT_EQ(list->capacity, 4u);
        zarn_event_action_list_swap(&holder, h);
    }
    std::vector<int> seen;
    void *data[1] = {&seen};
    zarn_dispatch_event(&holder, data);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    Locked l;
    zarn_event_action_list_release(&holder);
    EXPECT_EQ(holder, 0u);
}

// Every count of actions, through both ways of running a list.
TEST_F(ActionList, HandlersRunInListOrderForAnyCount)
{
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17}) {
        zarn_event_action_list_handle holder = 0;
        zarn_event_action_list *list;
        {
            Locked l;
            zarn_event_action_list_handle h;
            ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
            for (int i = 1; i <= n; i++)
                ASSERT_EQ(zarn_add_event_action(&inst_, list, record, (void *)(intptr_t)i), 0);
            zarn_event_action_list_swap(&holder, h);
        }
        std::vector<int> want;
        for (int i = 1; i <= n; i++)
            want.push_back(i);
        std::vector<int> seen;
        void *data[1] = {&seen};
        zarn_dispatch_event(&holder, data);
        EXPECT_EQ(seen, want) << n << " actions";
        seen.clear();
        zarn_dispatch_event_unlocked(list, data);
        EXPECT_EQ(seen, want) << n << " actions, unlocked";
        Locked l;
        zarn_event_action_list_release(&holder);
    }
}

// A new list takes the lowest free slot: one whose last reader has left
// though its list is still parked there, or one already collected.
TEST_F(ActionList, ANewListTakesTheLowestFreeSlot)
{
    Locked l;
    zarn_event_action_list_gc();
    zarn_event_action_list *list;
    zarn_event_action_list_handle a, b, c, d, e;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &a), 0);
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &b), 0);
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &c), 0);
    const uint32_t sa = a & ZARN_EAL_SLOT_MASK, sb = b & ZARN_EAL_SLOT_MASK;
    EXPECT_LT(sa, sb);
    EXPECT_LT(sb, c & ZARN_EAL_SLOT_MASK);
    // b drained, not collected: taken again before any slot above c.
    zarn_event_action_list_release(&b);
    EXPECT_EQ(fa_.live_blocks(), 3u);
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &d), 0);
    EXPECT_EQ(d & ZARN_EAL_SLOT_MASK, sb);
    EXPECT_EQ(fa_.live_blocks(), 3u); // the parked list was freed there
    // a collected: taken again, below d.
    zarn_event_action_list_release(&a);
    zarn_event_action_list_gc();
    EXPECT_EQ(fa_.live_blocks(), 2u);
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &e), 0);
    EXPECT_EQ(e & ZARN_EAL_SLOT_MASK, sa);
    EXPECT_NE(e, a);
    for (auto *h : {&c, &d, &e})
        zarn_event_action_list_release(h);
}

TEST_F(ActionList, AddActionWithoutMemoryKeepsTheList)
{
    Locked l;
    zarn_event_action_list *list;
    zarn_event_action_list_handle h;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
    ASSERT_EQ(zarn_add_event_action(&inst_, list, record, (void *)1), 0);
    fa_.fail_at(1);
    EXPECT_EQ(zarn_add_event_action(&inst_, list, record, (void *)2), ZARN_ERR_NOMEM);
    EXPECT_EQ(list->count, 1u);
    EXPECT_EQ(list->capacity, 1u);
    fa_.fail_never();
    zarn_event_action_list_release(&h);
}

TEST_F(ActionList, SwapMakesTheOldHandleStale)
{
    Locked l;
    zarn_event_action_list_handle holder = 0;
    zarn_event_action_list *l1, *l2, *got;
    zarn_event_action_list_handle h1, h2, rh;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &l1, &h1), 0);
    zarn_event_action_list_swap(&holder, h1);
    zarn_event_action_list_handle copy = holder;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &l2, &h2), 0);
    zarn_event_action_list_swap(&holder, h2);
    // The copy still names the old list, whose last reference is gone.
    EXPECT_EQ(zarn_event_action_list_read_lock(&copy, &rh, &got), ZARN_ERR_STALE_HANDLE);
    ASSERT_EQ(zarn_event_action_list_read_lock(&holder, &rh, &got), 0);
    EXPECT_EQ(got, l2);
    zarn_event_action_list_read_unlock(rh);
    zarn_event_action_list_release(&holder);
}

TEST_F(ActionList, ReaderOfAReplacedHolderFollowsItToTheNewList)
{
    Locked l;
    zarn_event_action_list_handle holder = 0;
    zarn_event_action_list *l1, *l2, *got;
    zarn_event_action_list_handle h1, h2, rh;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &l1, &h1), 0);
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &l2, &h2), 0);
    zarn_event_action_list_swap(&holder, h1);
    // A reader that holds a reference keeps the old list alive past a swap.
    ASSERT_EQ(zarn_event_action_list_read_lock(&holder, &rh, &got), 0);
    EXPECT_EQ(got, l1);
    zarn_event_action_list_swap(&holder, h2);
    zarn_event_action_list_gc();
    EXPECT_EQ(got->count, 0u); // still readable: not collected
    zarn_event_action_list_read_unlock(rh);
    zarn_event_action_list_handle rh2;
    ASSERT_EQ(zarn_event_action_list_read_lock(&holder, &rh2, &got), 0);
    EXPECT_EQ(got, l2);
    zarn_event_action_list_read_unlock(rh2);
    zarn_event_action_list_release(&holder);
}

TEST_F(ActionList, TableFullThenFreeAgainAfterReleaseAndCollection)
{
    Locked l;
    zarn_event_action_list_gc();
    std::vector<zarn_event_action_list_handle> hs;
    for (;;) {
        zarn_event_action_list *list;
        zarn_event_action_list_handle h;
        int rc = zarn_event_action_list_alloc(&inst_, NULL, &list, &h);
        if (rc != 0) {
            EXPECT_EQ(rc, ZARN_ERR_TABLE_FULL);
            break;
        }
        hs.push_back(h);
        ASSERT_LE(hs.size(), 4094u);
    }
    // Other tests of this process may hold none: every slot is ours.
    EXPECT_EQ(hs.size(), 4094u);
    zarn_event_action_list_handle old = hs[100];
    zarn_event_action_list_release(&hs[100]);
    EXPECT_EQ(hs[100], 0u);
    zarn_event_action_list_gc();
    zarn_event_action_list *list;
    zarn_event_action_list_handle h;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
    EXPECT_EQ(h & ZARN_EAL_SLOT_MASK, old & ZARN_EAL_SLOT_MASK);
    EXPECT_NE(h, old);
    hs[100] = h;
    for (auto &x : hs)
        zarn_event_action_list_release(&x);
}

// A list made without a slot is published only while one is free; a
// full table leaves the holder as it was and the list to its maker.
TEST_F(ActionList, PublishTakesASlotOrLeavesTheHolder)
{
    Locked l;
    zarn_event_action_list_gc();
    zarn_event_action_list_handle holder = 0;
    std::vector<int> seen;
    zarn_event_action_list *list;
    ASSERT_EQ(zarn_event_action_list_create(&inst_, NULL, &list), 0);
    ASSERT_EQ(zarn_add_event_action(&inst_, list, record, (void *)(intptr_t)1), 0);
    ASSERT_EQ(zarn_event_action_list_publish(&holder, list), 0);
    ASSERT_NE(holder, 0u);
    zarn_event_action_list_handle published = holder;
    std::vector<zarn_event_action_list_handle> hs;
    for (;;) {
        zarn_event_action_list_handle h;
        if (zarn_event_action_list_alloc(&inst_, NULL, &list, &h) != 0)
            break;
        hs.push_back(h);
    }
    ASSERT_EQ(zarn_event_action_list_create(&inst_, NULL, &list), 0);
    ASSERT_EQ(zarn_add_event_action(&inst_, list, record, (void *)(intptr_t)2), 0);
    EXPECT_EQ(zarn_event_action_list_publish(&holder, list), ZARN_ERR_TABLE_FULL);
    EXPECT_EQ(holder, published);
    zarn_event_action_list_discard(list);
    void *data[1] = {&seen};
    zarn_dispatch_event(&holder, data);
    EXPECT_EQ(seen, std::vector<int>{1});
    fa_.fail_at(1);
    EXPECT_EQ(zarn_event_action_list_create(&inst_, NULL, &list), ZARN_ERR_NOMEM);
    EXPECT_EQ(list, nullptr);
    fa_.fail_never();
    for (auto &x : hs)
        zarn_event_action_list_release(&x);
    zarn_event_action_list_release(&holder);
}

TEST_F(ActionList, ReferenceCountLimit)
{
    Locked l;
    zarn_event_action_list_handle holder = 0;
    zarn_event_action_list *list, *got;
    zarn_event_action_list_handle h, rh = 0;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
    zarn_event_action_list_swap(&holder, h);
    for (int i = 0; i < 4094; i++)
        ASSERT_EQ(zarn_event_action_list_read_lock(&holder, &rh, &got), 0) << i;
    EXPECT_EQ(zarn_event_action_list_read_lock(&holder, &rh, &got), ZARN_ERR_TOO_MANY_REFS);
    for (int i = 0; i < 4094; i++)
        zarn_event_action_list_read_unlock(rh);
    uint32_t slot = holder & ZARN_EAL_SLOT_MASK;
    zarn_event_action_list_release(&holder);
    zarn_event_action_list_gc();
    // The slot is free again: the next allocation finds it first or a lower one.
    zarn_event_action_list_handle h2;
    ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h2), 0);
    EXPECT_LE(h2 & ZARN_EAL_SLOT_MASK, slot);
    zarn_event_action_list_release(&h2);
}

TEST_F(ActionList, AllocWithoutMemory)
{
    Locked l;
    zarn_event_action_list *list;
    zarn_event_action_list_handle h;
    fa_.fail_at(1);
    EXPECT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), ZARN_ERR_NOMEM);
    EXPECT_EQ(h, 0u);
    fa_.fail_never();
}

void slow_handler(void *ud, void **)
{
    auto *gate = static_cast<std::atomic<int> *>(ud);
    gate->store(1);
    while (gate->load() != 2)
        std::this_thread::yield();
    gate->store(3);
}

// A list given up by its owner while a dispatch still runs on it: the
// waiter returns only after that dispatch has finished.
TEST_F(ActionList, WaitReadersOutlastsARunningDispatch)
{
    zarn_event_action_list_handle holder = 0;
    std::atomic<int> gate{0};
    {
        Locked l;
        EXPECT_EQ(zarn_event_action_list_wait_readers(NULL), 0);
        zarn_event_action_list *list;
        zarn_event_action_list_handle h;
        ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
        ASSERT_EQ(zarn_add_event_action(&inst_, list, slow_handler, &gate), 0);
        zarn_event_action_list_swap(&holder, h);
    }
    std::thread t([&] { zarn_dispatch_event(&holder, NULL); });
    while (gate.load() != 1)
        std::this_thread::yield();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.store(2);
    });
    {
        Locked l;
        zarn_event_action_list_release(&holder);
        // 0 only when a slow machine let the dispatch end before the wait
        // began; either way the wait returns after it.
        int waited = zarn_event_action_list_wait_readers(NULL);
        EXPECT_TRUE(waited == 1 || (waited == 0 && gate.load() == 3)) << waited;
        EXPECT_TRUE(zarn_islocked());
        EXPECT_EQ(gate.load(), 3);
    }
    t.join();
    opener.join();
}

// Collection and reuse of slots leave alone a list that a dispatch still
// runs after its owner gave it up; the next collection frees it.
TEST_F(ActionList, ARunningDispatchKeepsItsGivenUpListFromCollectionAndReuse)
{
    zarn_event_action_list_handle holder = 0;
    std::atomic<int> gate{0};
    {
        Locked l;
        zarn_event_action_list *list;
        zarn_event_action_list_handle h;
        ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
        ASSERT_EQ(zarn_add_event_action(&inst_, list, slow_handler, &gate), 0);
        zarn_event_action_list_swap(&holder, h);
    }
    std::thread t([&] { zarn_dispatch_event(&holder, NULL); });
    while (gate.load() != 1)
        std::this_thread::yield();
    size_t live;
    std::vector<zarn_event_action_list_handle> taken(ZARN_EAL_LISTS);
    {
        Locked l;
        zarn_event_action_list_release(&holder);
        zarn_event_action_list_gc();
        live = fa_.live_blocks();
        EXPECT_EQ(live, 2u); // the list and its actions
        // Every other slot can be taken, not the one still being run.
        zarn_event_action_list *list;
        uint32_t n = 0;
        while (zarn_event_action_list_alloc(&inst_, NULL, &list, &taken[n]) == 0)
            n++;
        EXPECT_EQ(n, ZARN_EAL_LISTS - 1);
        for (uint32_t i = 0; i < n; i++)
            zarn_event_action_list_release(&taken[i]);
        zarn_event_action_list_gc();
        EXPECT_EQ(fa_.live_blocks(), live);
    }
    gate.store(2);
    t.join();
    Locked l;
    zarn_event_action_list_gc();
    EXPECT_EQ(fa_.live_blocks(), 0u);
}

void nest(void *ud, void **data)
{
    auto *holders = static_cast<zarn_event_action_list_handle *>(ud);
    auto *depth = static_cast<int *>(data[0]);
    if (++*depth < 20)
        zarn_dispatch_event(&holders[*depth], data);
}

// Handlers that dispatch again, deeper than a thread's record of running
// lists holds: every level runs.
TEST_F(ActionList, NestedDispatchRunsEveryLevel)
{
    zarn_event_action_list_handle holders[20] = {};
    {
        Locked l;
        for (auto &hd : holders) {
            zarn_event_action_list *list;
            zarn_event_action_list_handle h;
            ASSERT_EQ(zarn_event_action_list_alloc(&inst_, NULL, &list, &h), 0);
            ASSERT_EQ(zarn_add_event_action(&inst_, list, nest, holders), 0);
            zarn_event_action_list_swap(&hd, h);
        }
    }
    int depth = 0;
    void *data[1] = {&depth};
    zarn_dispatch_event(&holders[0], data);
    EXPECT_EQ(depth, 20);
    Locked l;
    for (auto &hd : holders)
        zarn_event_action_list_release(&hd);
}

} // namespace
