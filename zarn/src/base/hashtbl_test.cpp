#include <zarn/zarn_hashtbl.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn_fault_alloc.h"

namespace {

using zarn_test::FaultAllocator;

void *word(uintptr_t v)
{
    return (void *)v;
}

zarn_hashtbl *string_table(zarn_allocator *al, uint32_t n = 8)
{
    return zarn_hashtbl_new(n, al, zarn_hashtbl_string_hash, zarn_hashtbl_string_equals);
}

TEST(Hashtbl, KeyHashes)
{
    EXPECT_EQ(zarn_hashtbl_string_hash(""), 5381u);
    EXPECT_EQ(zarn_hashtbl_string_hash(NULL), 5381u);
    EXPECT_EQ(zarn_hashtbl_string_hash("a"), 177670u);
    EXPECT_EQ(zarn_hashtbl_string_hash("zarn"), 2090967424u);
    // Bytes count as unsigned.
    EXPECT_EQ(zarn_hashtbl_string_hash("\xff"), 5381u * 33 + 255);

    const uint32_t ints[][2] = {{0, 0x6b4ed927}, {1, 0xb48681b6}, {42, 0xc343bb70}};
    for (auto &c : ints)
        EXPECT_EQ(zarn_hashtbl_int_hash(&c[0]), c[1]) << c[0];
    int32_t a = -5, b = -5, d = 5;
    EXPECT_TRUE(zarn_hashtbl_int_equals(&a, &b));
    EXPECT_FALSE(zarn_hashtbl_int_equals(&a, &d));

    EXPECT_EQ(zarn_hashtbl_direct_hash(word(1234)), 1234u);
    EXPECT_TRUE(zarn_hashtbl_direct_equals(word(7), word(7)));
    EXPECT_FALSE(zarn_hashtbl_direct_equals(word(7), word(8)));
    EXPECT_TRUE(zarn_hashtbl_string_equals("ab", std::string("ab").c_str()));
}

TEST(Hashtbl, DuplicatesShadowAndUnshadow)
{
    zarn_hashtbl *t = string_table(zarn_stdlib_allocator);
    ASSERT_NE(t, nullptr);
    char k1[] = "K", k2[] = "K";
    ASSERT_EQ(zarn_hashtbl_insert(t, k1, word(1)), 0);
    ASSERT_EQ(zarn_hashtbl_insert(t, k2, word(2)), 0);
    EXPECT_EQ(zarn_hashtbl_count(t), 2u);
    EXPECT_EQ(zarn_hashtbl_lookup(t, "K"), word(2));

    std::vector<void *> freed;
    auto key_free = [](void *key, void *user) {
        ((std::vector<void *> *)user)->push_back(key);
    };
    EXPECT_EQ(zarn_hashtbl_remove(t, "K", key_free, &freed), word(2));
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0], (void *)k2);
    EXPECT_EQ(zarn_hashtbl_lookup(t, "K"), word(1));
    EXPECT_EQ(zarn_hashtbl_count(t), 1u);

    EXPECT_EQ(zarn_hashtbl_replace(t, "K", word(3)), word(1));
    EXPECT_EQ(zarn_hashtbl_lookup(t, "K"), word(3));
    EXPECT_EQ(zarn_hashtbl_replace(t, "absent", word(4)), nullptr);
    EXPECT_EQ(zarn_hashtbl_remove(t, "absent", key_free, &freed), nullptr);
    EXPECT_EQ(zarn_hashtbl_count(t), 1u);
    EXPECT_EQ(zarn_hashtbl_lookup(t, "absent"), nullptr);
    zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);
    zarn_hashtbl_delete(NULL, NULL, NULL, NULL, NULL);
    EXPECT_EQ(zarn_hashtbl_count(NULL), 0u);
}

// Hashes that all land in one chain, to see the order of the chain.
uint32_t same_hash(const void *)
{
    return 3;
}

TEST(Hashtbl, LookupComparesHashesBeforeEquals)
{
    static int equals_calls;
    equals_calls = 0;
    auto equals = [](const void *a, const void *b) {
        equals_calls++;
        return (int)(a == b);
    };
    zarn_hashtbl *t = zarn_hashtbl_new(1, zarn_stdlib_allocator, zarn_hashtbl_direct_hash, equals);
    for (uintptr_t k = 1; k <= 10; k++)
        ASSERT_EQ(zarn_hashtbl_insert(t, word(k), word(k * 10)), 0);
    EXPECT_EQ(zarn_hashtbl_lookup(t, word(3)), word(30));
    EXPECT_EQ(equals_calls, 1);
    zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);
}

TEST(Hashtbl, ClearFreesKeysThenValuesAndKeepsBuckets)
{
    zarn_hashtbl *t = zarn_hashtbl_new(4, zarn_stdlib_allocator, same_hash,
                                       zarn_hashtbl_direct_equals);
    for (uintptr_t k = 1; k <= 3; k++)
        ASSERT_EQ(zarn_hashtbl_insert(t, word(k), word(k + 100)), 0);
    std::vector<std::string> log;
    auto kf = [](void *k, void *u) {
        ((std::vector<std::string> *)u)->push_back("k" + std::to_string((uintptr_t)k));
    };
    auto vf = [](void *v, void *u) {
        ((std::vector<std::string> *)u)->push_back("v" + std::to_string((uintptr_t)v));
    };
    zarn_hashtbl_clear(t, kf, &log, vf, &log);
    // One chain, newest first; key before value for each entry.
    EXPECT_EQ(log, (std::vector<std::string>{"k3", "v103", "k2", "v102", "k1", "v101"}));
    EXPECT_EQ(zarn_hashtbl_count(t), 0u);
    EXPECT_EQ(zarn_hashtbl_capacity(t), 4u);
    ASSERT_EQ(zarn_hashtbl_insert(t, word(9), word(9)), 0);
    EXPECT_EQ(zarn_hashtbl_lookup(t, word(9)), word(9));
    log.clear();
    zarn_hashtbl_delete(t, kf, &log, vf, &log);
    EXPECT_EQ(log, (std::vector<std::string>{"k9", "v9"}));
}

TEST(Hashtbl, AutoresizeGrowsBeforeTheInsertThatFindsCountAboveThreshold)
{
    FaultAllocator fa;
    zarn_hashtbl *t = zarn_hashtbl_new(0, fa.table(), zarn_hashtbl_direct_hash,
                                       zarn_hashtbl_direct_equals);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(zarn_hashtbl_capacity(t), 1u);
    EXPECT_EQ(t->threshold, 0u);
    zarn_hashtbl_autoresize_enable(t, 75);
    // count before each insert: 0, 1, 2, 3, 4 ...; thresholds 0, 1, 3, 6.
    const uint32_t sizes[] = {1, 2, 4, 4, 8, 8, 8, 16};
    for (uintptr_t k = 0; k < 8; k++) {
        ASSERT_EQ(zarn_hashtbl_insert(t, word(k), word(k)), 0);
        EXPECT_EQ(zarn_hashtbl_capacity(t), sizes[k]) << k;
    }
    for (uintptr_t k = 0; k < 8; k++)
        EXPECT_EQ(zarn_hashtbl_lookup(t, word(k)), word(k));
    zarn_hashtbl_autoresize_disable(t);
    for (uintptr_t k = 8; k < 40; k++)
        ASSERT_EQ(zarn_hashtbl_insert(t, word(k), word(k)), 0);
    EXPECT_EQ(zarn_hashtbl_capacity(t), 16u);
    zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(Hashtbl, FailedAutoresizeStillInserts)
{
    FaultAllocator fa;
    zarn_hashtbl *t = zarn_hashtbl_new(1, fa.table(), zarn_hashtbl_direct_hash,
                                       zarn_hashtbl_direct_equals);
    zarn_hashtbl_autoresize_enable(t, 75);
    ASSERT_EQ(zarn_hashtbl_insert(t, word(1), word(1)), 0);
    fa.fail_at(1);   // the bucket array of the resize
    ASSERT_EQ(zarn_hashtbl_insert(t, word(2), word(2)), 0);
    EXPECT_EQ(fa.failures(), 1u);
    EXPECT_EQ(zarn_hashtbl_capacity(t), 1u);
    EXPECT_EQ(zarn_hashtbl_count(t), 2u);
    fa.fail_at(2);   // the entry, after a successful resize
    EXPECT_EQ(zarn_hashtbl_insert(t, word(3), word(3)), -1);
    EXPECT_EQ(zarn_hashtbl_count(t), 2u);
    EXPECT_EQ(zarn_hashtbl_capacity(t), 2u);
    EXPECT_EQ(zarn_hashtbl_lookup(t, word(2)), word(2));
    zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST(Hashtbl, ResizeIsCappedAndAFailureKeepsTheTable)
{
    FaultAllocator fa;
    zarn_hashtbl *t = zarn_hashtbl_new(4, fa.table(), zarn_hashtbl_direct_hash,
                                       zarn_hashtbl_direct_equals);
    ASSERT_EQ(zarn_hashtbl_insert(t, word(5), word(50)), 0);
    fa.clear_sizes();
    fa.fail_at(1);
    EXPECT_EQ(zarn_hashtbl_resize(t, 0x30000000), 2);
    ASSERT_EQ(fa.sizes().size(), 1u);
    EXPECT_EQ(fa.sizes()[0], (size_t)0x20000000 * sizeof(void *));
    EXPECT_EQ(zarn_hashtbl_capacity(t), 4u);
    EXPECT_EQ(zarn_hashtbl_lookup(t, word(5)), word(50));
    ASSERT_EQ(zarn_hashtbl_resize(t, 0), 0);
    EXPECT_EQ(zarn_hashtbl_capacity(t), 1u);
    EXPECT_EQ(t->threshold, 0u);
    EXPECT_EQ(zarn_hashtbl_lookup(t, word(5)), word(50));
    zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);
    EXPECT_EQ(fa.leak_report(), "");

    EXPECT_EQ(zarn_hashtbl_new(4, NULL, zarn_hashtbl_direct_hash, zarn_hashtbl_direct_equals),
              nullptr);
}

TEST(Hashtbl, NewFailuresLeakNothing)
{
    EXPECT_TRUE(zarn_test::fault_sweep([](FaultAllocator &fa) {
        zarn_hashtbl *t = string_table(fa.table(), 16);
        if (!t)
            return 2;
        int st = 0;
        static char keys[][4] = {"a", "b", "c", "d", "e"};
        for (auto &k : keys)
            if (!st && zarn_hashtbl_insert(t, k, k) != 0)
                st = 2;
        zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);
        return st;
    }));
}

TEST(Hashtbl, IterationVisitsEveryEntryOnce)
{
    zarn_hashtbl *t = zarn_hashtbl_new(7, zarn_stdlib_allocator, zarn_hashtbl_direct_hash,
                                       zarn_hashtbl_direct_equals);
    std::map<uintptr_t, int> expected;
    for (uintptr_t k = 0; k < 50; k++) {
        uintptr_t key = k % 20;   // duplicates included
        ASSERT_EQ(zarn_hashtbl_insert(t, word(key), word(k)), 0);
        expected[k] = 1;
    }
    zarn_hashtbl_iter it;
    memset(&it, 0xab, sizeof it);
    ASSERT_EQ(zarn_hashtbl_iter_init(t, &it), 0);
    EXPECT_EQ(it.node, nullptr);
    EXPECT_EQ(it.bucket, 0u);
    std::map<uintptr_t, int> seen;
    while (zarn_hashtbl_iter_next(t, &it)) {
        EXPECT_EQ((uintptr_t)it.key, (uintptr_t)it.value % 20);
        seen[(uintptr_t)it.value]++;
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(zarn_hashtbl_iter_next(t, &it), 0);
    EXPECT_EQ(zarn_hashtbl_iter_next(t, &it), 0);
    zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);

    zarn_hashtbl *empty = string_table(zarn_stdlib_allocator, 3);
    zarn_hashtbl_iter_init(empty, &it);
    EXPECT_EQ(zarn_hashtbl_iter_next(empty, &it), 0);
    zarn_hashtbl_delete(empty, NULL, NULL, NULL, NULL);
}

TEST(Hashtbl, ResizeMovesChainsToTheirFront)
{
    // Keys 1, 3, 5 share bucket 1 of 2; after growing to 4, bucket 1 holds
    // 1 and 5, bucket 3 holds 3.  Moving from each chain's head reverses it.
    zarn_hashtbl *t = zarn_hashtbl_new(2, zarn_stdlib_allocator, zarn_hashtbl_direct_hash,
                                       zarn_hashtbl_direct_equals);
    for (uintptr_t k : {1, 3, 5})
        ASSERT_EQ(zarn_hashtbl_insert(t, word(k), word(k)), 0);
    ASSERT_EQ(zarn_hashtbl_resize(t, 4), 0);
    EXPECT_EQ(t->count, 3u);
    EXPECT_EQ(t->threshold, 3u);
    ASSERT_NE(t->buckets[1], nullptr);
    EXPECT_EQ(t->buckets[1]->key, word(1));
    EXPECT_EQ(t->buckets[1]->next->key, word(5));
    EXPECT_EQ(t->buckets[3]->key, word(3));
    zarn_hashtbl_delete(t, NULL, NULL, NULL, NULL);
}

} // namespace
