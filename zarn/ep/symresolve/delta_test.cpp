// The delta writer and reader: exact entry lists, a round trip between
// two states, and the entries the reader refuses.
#include "symresolve_test_util.h"

using namespace symresolve_test;
using namespace zarn_symresolve;

namespace {

using Entries = std::vector<Entry>;

class DeltaTest : public SymresolveTest {
protected:
    // Generations up to the newest closed one, without the flags.
    std::vector<std::string> sent_gens(symresolve_state *s, uint64_t space)
    {
        std::vector<std::string> r;
        mm_space *sp = space_find(s, space);
        if (!sp)
            return r;
        uint32_t last = sp->gens.count;
        while (last && !gens_of(sp)[last - 1].closed)
            last--;
        for (uint32_t i = 0; i < last; i++) {
            mm_generation *g = &gens_of(sp)[i];
            r.push_back(std::to_string(g->number) + " p" + std::to_string(g->parent) + " b" +
                        std::to_string(g->base) + " " + mappings_str(g));
        }
        return r;
    }
};

TEST_F(DeltaTest, GenDeltaWritesClosedGenerationsOnce)
{
    void *delta = new_delta();
    ASSERT_EQ(ops()->mm_update(st, 5, 0x1000, 0x1000, 0x40, "/lib/a.so"), 0);
    ASSERT_EQ(ops()->mm_gen_delta(st, delta), 0);
    EXPECT_TRUE(entries(delta).empty());
    ASSERT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(ops()->mm_gen_delta(st, delta), 0);
    EXPECT_EQ(entries(delta), (Entries{{0, 0, 5, ""},
                                       {1, 0, 0, ""},
                                       {2, 0, 0, ""},
                                       {3, 0, 5, ""},
                                       {1, 0, 1, ""},
                                       {2, 0, 1, ""},
                                       {0x1000, 0x1000, 0x40, "/lib/a.so"}}));
    ops()->mm_clear_delta(st, delta);
    EXPECT_TRUE(entries(delta).empty());
    ASSERT_EQ(ops()->mm_gen_delta(st, delta), 0);
    EXPECT_TRUE(entries(delta).empty());
    // Only what is new goes out next.
    ASSERT_EQ(ops()->mm_update(st, 5, 0x8000, 0x1000, 0, nullptr), 0);
    ASSERT_EQ(current_gen(st, 5), 2u);
    ASSERT_EQ(ops()->mm_gen_delta(st, delta), 0);
    EXPECT_EQ(entries(delta), (Entries{{0, 0, 5, ""},
                                       {1, 0, 2, ""},
                                       {2, 0, 2, ""},
                                       {0x1000, 0x1000, 0x40, "/lib/a.so"},
                                       {0x8000, 0x1000, 0, ""}}));
}

TEST_F(DeltaTest, EntriesOwnTheirNames)
{
    void *delta = new_delta();
    ASSERT_EQ(ops()->mm_update(st, 5, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(ops()->mm_gen_delta(st, delta), 0);
    // Freeing the maps leaves the table readable, and releasing the table
    // (as a snapshot clear does) frees only its own copies.
    ops()->actions_reset(st);
    EXPECT_EQ(std::get<3>(entries(delta).back()), "a");
    zarn_value_clear(values.back());
}

TEST_F(DeltaTest, NoDeltaStateWarnsAndWritesNothing)
{
    symresolve_state *s = nullptr;
    ASSERT_EQ(ops()->actions_create(no_delta_type, fa.table(), &s), 0);
    extra.push_back(s);
    quiet(s);
    ASSERT_EQ(ops()->mm_update(s, 5, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(current_gen(s, 5), 1u);
    void *delta = new_delta();
    EXPECT_EQ(ops()->mm_gen_delta(s, delta), 0);
    EXPECT_TRUE(entries(delta).empty());
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Warning: Attempting to generate delta when no output table type provided"}));
}

TEST_F(DeltaTest, FailedWriteLeavesSpaceForNextSnapshot)
{
    void *delta = new_delta();
    // Each growth of the list or copy of a name may fail; the failed space
    // adds nothing and is sent whole by the next call.
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        ops()->mm_clear_delta(st, delta);
        ops()->actions_reset(st);
        for (uint64_t space = 1; space <= 3; space++) {
            ASSERT_EQ(ops()->mm_update(st, space, 0x1000, 0x1000, 0, "a"), 0);
            ASSERT_EQ(current_gen(st, space), 1u);
        }
        fa.fail_at(n);
        int status = ops()->mm_gen_delta(st, delta);
        fa.fail_never();
        if (status == 0) {
            EXPECT_EQ(fa.failures(), 0u);
            EXPECT_EQ(entries(delta).size(), 21u);
            break;
        }
        EXPECT_EQ(status, 2);
        EXPECT_EQ(entries(delta).size() % 7, 0u);
        EXPECT_LT(entries(delta).size(), 21u);
        ASSERT_EQ(ops()->mm_gen_delta(st, delta), 0);
        Entries got = entries(delta);
        ASSERT_EQ(got.size(), 21u);
        for (size_t i = 0; i < got.size(); i += 7)
            EXPECT_EQ(std::get<3>(got[i + 6]), "a");
    }
}

TEST_F(DeltaTest, RoundTripRebuildsTheSameGenerations)
{
    symresolve_state *rx = new_state();
    void *delta = new_delta();
    auto ship = [&]() {
        ASSERT_EQ(ops()->mm_gen_delta(st, delta), 0);
        ASSERT_EQ(ops()->mm_delta(rx, delta), 0);
        ops()->mm_clear_delta(st, delta);
    };
    ASSERT_EQ(ops()->mm_update(st, 100, 0x400000, 0x1000, 0, "/bin/sh"), 0);
    ASSERT_EQ(ops()->mm_update(st, 100, 0x401000, 0x2000, 0x1000, "/bin/sh"), 0);
    ASSERT_EQ(ops()->mm_update(st, 100, 0x7f0000, 0x3000, 0, "/lib/libc.so"), 0);
    ASSERT_EQ(current_gen(st, 100), 1u);
    ship();
    ASSERT_EQ(ops()->address_space_clone(st, 100, 200), 0);
    ASSERT_EQ(ops()->mm_update(st, 200, 0x7f1000, 0x1000, 0, "/lib/libm.so"), 0);
    ASSERT_EQ(ops()->mm_update(st, 100, 0x900000, 0x1000, 0, nullptr), 0);
    ASSERT_EQ(current_gen(st, 200), 1u);
    ASSERT_EQ(current_gen(st, 100), 2u);
    ASSERT_EQ(ops()->address_space_clear(st, 300, 100), 0);
    ASSERT_EQ(current_gen(st, 300), 0u);
    ASSERT_EQ(ops()->mm_update(st, 300, 0x1000, 0x1000, 0, "x"), 0);  // open: waits
    ship();
    ASSERT_EQ(ops()->mm_update(st, 100, 0xa00000, 0x1000, 0, nullptr), 0);
    ASSERT_EQ(current_gen(st, 200), 2u);  // re-based on the parent's generation 3
    ASSERT_EQ(ops()->address_space_delete(st, 100), 0);
    ASSERT_EQ(current_gen(st, 300), 1u);
    ship();
    for (uint64_t space : {100, 200, 300}) {
        SCOPED_TRACE(space);
        EXPECT_FALSE(sent_gens(st, space).empty());
        EXPECT_EQ(sent_gens(rx, space), sent_gens(st, space));
    }
    // Flushing the receiver keeps the newest live generation of each space.
    ASSERT_EQ(ops()->mm_flush(rx), 0);
    EXPECT_EQ(space_find(rx, 100), nullptr);
    EXPECT_EQ(gens_str(rx, 200).size(), 1u);
    EXPECT_EQ(gens_str(rx, 300).size(), 1u);
    // Later deltas still apply on the flushed receiver.
    ASSERT_EQ(ops()->mm_update(st, 300, 0x2000, 0x1000, 0x1000, "x"), 0);
    ASSERT_EQ(current_gen(st, 300), 2u);
    ship();
    EXPECT_EQ(gens_str(rx, 300).back(), "2 p100 b4 C- [0x1000+0x2000 x@0x0]");
}

struct BadDelta {
    const char *what;
    Entries entries;
};

TEST_F(DeltaTest, ReaderRefusesEntriesOutOfOrder)
{
    const BadDelta cases[] = {
        {"mapping before any generation", {{0, 0, 5, ""}, {0x1000, 0x1000, 0, "a"}}},
        {"generation before any space", {{1, 0, 0, ""}}},
        {"wrong generation number", {{0, 0, 5, ""}, {1, 0, 3, ""}}},
        {"base without generation", {{0, 0, 5, ""}, {2, 0, 0, ""}}},
        {"clear without generation", {{0, 0, 5, ""}, {3, 0, 5, ""}}},
        {"delete without generation", {{0, 0, 5, ""}, {4, 0, 0, ""}}},
        {"control code 7", {{0, 0, 5, ""}, {1, 0, 0, ""}, {7, 0, 0, ""}}},
        {"mapping in the first generation", {{0, 0, 5, ""}, {1, 0, 0, ""}, {0x1000, 0x1000, 0, "a"}}},
        {"marker after mappings",
         {{0, 0, 5, ""}, {1, 0, 0, ""}, {3, 0, 5, ""}, {1, 0, 1, ""}, {0x1000, 0x1000, 0, "a"}, {4, 0, 0, ""}}},
        {"second marker", {{0, 0, 5, ""}, {1, 0, 0, ""}, {3, 0, 5, ""}, {4, 0, 0, ""}}},
        {"mapping after a marker",
         {{0, 0, 5, ""}, {1, 0, 0, ""}, {3, 0, 5, ""}, {1, 0, 1, ""}, {3, 0, 5, ""}, {0x1000, 0x1000, 0, "a"}}},
        {"wrapping mapping",
         {{0, 0, 5, ""}, {1, 0, 0, ""}, {3, 0, 5, ""}, {1, 0, 1, ""}, {UINT64_MAX - 0xf, 0x20, 0, "a"}}},
    };
    for (const BadDelta &c : cases) {
        SCOPED_TRACE(c.what);
        symresolve_state *rx = new_state();
        EXPECT_EQ(ops()->mm_delta(rx, new_delta(c.entries)), 1);
    }
}

TEST_F(DeltaTest, ReaderClosesWhatItApplies)
{
    symresolve_state *rx = new_state();
    ASSERT_EQ(ops()->mm_delta(rx, new_delta({{0, 0, 5, ""},
                                             {1, 0, 0, ""},
                                             {2, 0, 0, ""},
                                             {3, 0, 5, ""},
                                             {1, 0, 1, ""},
                                             {2, 0, 1, ""},
                                             {0x1000, 0x1000, 0, "a"},
                                             {0x2000, 0x1000, 0x1000, "a"}})),
              0);
    EXPECT_EQ(gens_str(rx, 5), (std::vector<std::string>{"0 p5 b0 C- {3 p5}", "1 p5 b1 C- [0x1000+0x2000 a@0x0]"}));
    // A closed generation is not changed by a later update.
    ASSERT_EQ(ops()->mm_update(rx, 5, 0x8000, 0x1000, 0, "b"), 0);
    EXPECT_EQ(gens_str(rx, 5).size(), 3u);
    // The next generation starts from a copy of the previous one.
    ASSERT_EQ(ops()->mm_delta(rx, new_delta({{0, 0, 7, ""},
                                             {1, 0, 0, ""},
                                             {3, 0, 7, ""},
                                             {1, 0, 1, ""},
                                             {0x1000, 0x1000, 0, "a"},
                                             {1, 0, 2, ""},
                                             {0x5000, 0x1000, 0, "c"}})),
              0);
    EXPECT_EQ(gens_str(rx, 7).back(), "2 p7 b2 C- [0x1000+0x1000 a@0x0][0x5000+0x1000 c@0x0]");
}

} // namespace
