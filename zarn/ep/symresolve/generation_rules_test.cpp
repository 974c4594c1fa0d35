// The generation rules of update, clear, clone, delete, current_gen and
// flush, as lines "number parent base flags mappings".
#include "symresolve_test_util.h"

using namespace symresolve_test;

namespace {

using Gens = std::vector<std::string>;

class GenerationRulesTest : public SymresolveTest {
protected:
    int update(uint64_t space, uint64_t start, uint64_t len, uint64_t off, const char *name)
    {
        return ops()->mm_update(st, space, start, len, off, name);
    }
    Gens gens(uint64_t space) { return gens_str(st, space); }
};

TEST_F(GenerationRulesTest, UpdateOfNewSpaceStartsWithClearMarker)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    EXPECT_EQ(gens(5), (Gens{"0 p5 b0 o- {3 p5}", "1 p5 b1 o- [0x1000+0x1000 a@0x0]"}));
    // An open generation takes further updates.
    ASSERT_EQ(update(5, 0x2000, 0x1000, 0x1000, "a"), 0);
    EXPECT_EQ(gens(5), (Gens{"0 p5 b0 o- {3 p5}", "1 p5 b1 o- [0x1000+0x2000 a@0x0]"}));
}

TEST_F(GenerationRulesTest, UpdateRefusesEmptyAndWrappingRanges)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    const Gens before = gens(5);
    EXPECT_EQ(update(5, 0x2000, 0, 0, "a"), 1);
    EXPECT_EQ(update(5, UINT64_MAX - 0xfff, 0x2000, 0, "a"), 1);
    EXPECT_EQ(gens(5), before);
    EXPECT_EQ(update(6, UINT64_MAX, 2, 0, "a"), 1);
    EXPECT_TRUE(gens(6).empty());
}

TEST_F(GenerationRulesTest, UpdateAfterCurrentGenKeepsTheReferredGeneration)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    EXPECT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(update(5, 0x1800, 0x1000, 0, "b"), 0);
    EXPECT_EQ(gens(5), (Gens{"0 p5 b0 o- {3 p5}", "1 p5 b1 C- [0x1000+0x1000 a@0x0]",
                             "2 p5 b2 o- [0x1000+0x800 a@0x0][0x1800+0x1000 b@0x0]"}));
    EXPECT_EQ(current_gen(st, 5), 2u);
    EXPECT_EQ(current_gen(st, 5), 2u);
}

TEST_F(GenerationRulesTest, CurrentGenOfMissingSpaceIsZero)
{
    EXPECT_EQ(current_gen(st, 42), 0u);
    EXPECT_TRUE(gens(42).empty());
}

TEST_F(GenerationRulesTest, ClearDropsOpenGenerationsAndTakesParentBase)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(update(5, 0x3000, 0x1000, 0, "b"), 0);  // open generation 2
    ASSERT_EQ(update(7, 0x1000, 0x1000, 0, "c"), 0);
    ASSERT_EQ(ops()->address_space_clear(st, 7, 5), 0);
    // Space 7 had nothing closed: all of it goes, generation 0 derives
    // from space 5's newest generation.
    EXPECT_EQ(gens(7), (Gens{"0 p5 b2 o- {3 p5}"}));
    ASSERT_EQ(ops()->address_space_clear(st, 7, 5), 0);
    EXPECT_EQ(gens(7), (Gens{"0 p5 b2 o- {3 p5}"}));
    ASSERT_EQ(ops()->address_space_clear(st, 5, 9), 0);
    EXPECT_EQ(gens(5), (Gens{"0 p5 b0 o- {3 p5}", "1 p5 b1 C- [0x1000+0x1000 a@0x0]", "2 p9 b2 o- {3 p9}"}));
}

TEST_F(GenerationRulesTest, CurrentGenRebasesOnParentChanges)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(ops()->address_space_clone(st, 5, 6), 0);
    EXPECT_EQ(gens(6), (Gens{"0 p5 b1 o- {3 p5}", "1 p5 b1 o- [0x1000+0x1000 a@0x0]"}));
    EXPECT_EQ(current_gen(st, 6), 1u);
    EXPECT_EQ(gens(5)[1], "1 p5 b1 C- [0x1000+0x1000 a@0x0]");  // the parent's generation is closed too
    ASSERT_EQ(update(5, 0x2000, 0x1000, 0, "b"), 0);
    ASSERT_EQ(current_gen(st, 5), 2u);
    // The parent moved on: the closed child generation gets a successor
    // based on the parent's new one.
    EXPECT_EQ(current_gen(st, 6), 2u);
    EXPECT_EQ(gens(6), (Gens{"0 p5 b1 o- {3 p5}", "1 p5 b1 C- [0x1000+0x1000 a@0x0]",
                             "2 p5 b2 C- [0x1000+0x1000 a@0x0]"}));
}

TEST_F(GenerationRulesTest, CurrentGenRebasesOpenGenerationInPlace)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(ops()->address_space_clear(st, 6, 5), 0);  // base 1, open
    ASSERT_EQ(update(5, 0x2000, 0x1000, 0, "b"), 0);
    ASSERT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(update(5, 0x3000, 0x1000, 0, "c"), 0);  // generation 2, open
    EXPECT_EQ(current_gen(st, 6), 0u);
    EXPECT_EQ(gens(6), (Gens{"0 p5 b2 C- {3 p5}"}));
    EXPECT_EQ(gens(5).back(), "2 p5 b2 C- [0x1000+0x1000 a@0x0][0x2000+0x1000 b@0x0][0x3000+0x1000 c@0x0]");
}

TEST_F(GenerationRulesTest, Clone)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    EXPECT_EQ(ops()->address_space_clone(st, 5, 5), 1);
    EXPECT_EQ(ops()->address_space_clone(st, 8, 9), 0);
    EXPECT_TRUE(gens(9).empty());
    // A source whose newest generation is a marker: the clone is cleared only.
    ASSERT_EQ(ops()->address_space_clear(st, 10, 5), 0);
    ASSERT_EQ(ops()->address_space_clone(st, 10, 11), 0);
    EXPECT_EQ(gens(11), (Gens{"0 p5 b1 o- {3 p5}"}));
    // A deleted source.
    ASSERT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(ops()->address_space_delete(st, 5), 0);
    EXPECT_EQ(ops()->address_space_clone(st, 5, 12), 1);
    EXPECT_TRUE(gens(12).empty());
}

TEST_F(GenerationRulesTest, DeleteOfOpenSpaceRemovesIt)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(ops()->address_space_delete(st, 5), 0);
    EXPECT_EQ(zarn_symresolve::space_find(st, 5), nullptr);
    EXPECT_EQ(ops()->address_space_delete(st, 5), 0);
}

TEST_F(GenerationRulesTest, DeleteOfReferredSpaceAddsClosedMarkerUntilFlush)
{
    ASSERT_EQ(update(5, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(current_gen(st, 5), 1u);
    ASSERT_EQ(update(5, 0x2000, 0x1000, 0, "b"), 0);
    ASSERT_EQ(ops()->address_space_delete(st, 5), 0);
    const Gens deleted = {"0 p5 b0 o- {3 p5}", "1 p5 b1 C- [0x1000+0x1000 a@0x0]", "2 p5 b2 C- {4}"};
    EXPECT_EQ(gens(5), deleted);
    ASSERT_EQ(ops()->address_space_delete(st, 5), 0);
    EXPECT_EQ(gens(5), deleted);
    EXPECT_EQ(ops()->mm_update(st, 5, 0x1000, 0x1000, 0, "c"), 0);  // a new life after the marker
    EXPECT_EQ(gens(5).back(), "3 p5 b3 o- [0x1000+0x1000 c@0x0]");
    ASSERT_EQ(ops()->address_space_delete(st, 5), 0);
    EXPECT_EQ(gens(5), deleted);
    ASSERT_EQ(ops()->mm_flush(st), 0);
    EXPECT_EQ(zarn_symresolve::space_find(st, 5), nullptr);
}

TEST_F(GenerationRulesTest, FlushKeepsOnlyNewestLiveGeneration)
{
    for (uint64_t space = 1; space <= 40; space++) {
        ASSERT_EQ(update(space, 0x1000, 0x1000, 0, "a"), 0);
        ASSERT_EQ(current_gen(st, space), 1u);
        ASSERT_EQ(update(space, 0x2000, 0x1000, 0, "b"), 0);
        if (space % 3 == 0) {
            ASSERT_EQ(ops()->address_space_delete(st, space), 0);
        }
    }
    ASSERT_EQ(ops()->mm_flush(st), 0);
    for (uint64_t space = 1; space <= 40; space++) {
        SCOPED_TRACE(space);
        if (space % 3 == 0)
            EXPECT_TRUE(gens(space).empty());
        else
            EXPECT_EQ(gens(space),
                      (Gens{"2 p" + std::to_string(space) + " b2 o- [0x1000+0x1000 a@0x0][0x2000+0x1000 b@0x0]"}));
    }
    // The kept generation goes on numbering.
    ASSERT_EQ(current_gen(st, 1), 2u);
    ASSERT_EQ(update(1, 0x3000, 0x1000, 0, "c"), 0);
    EXPECT_EQ(gens(1).size(), 2u);
    EXPECT_EQ(gens(1).back().substr(0, 2), "3 ");
}

TEST_F(GenerationRulesTest, ResetRemovesEverySpace)
{
    for (uint64_t space = 0; space < 300; space++)
        ASSERT_EQ(update(space << 32 | space, 0x1000, 0x1000, 0, "a"), 0);
    EXPECT_EQ(zarn_hashtbl_count(st->spaces), 300u);
    ops()->actions_reset(st);
    EXPECT_EQ(zarn_hashtbl_count(st->spaces), 0u);
    ASSERT_EQ(update(7, 0x1000, 0x1000, 0, "a"), 0);
    EXPECT_EQ(gens(7).size(), 2u);
}

TEST_F(GenerationRulesTest, SpacesDifferingInHighHalfAreDistinct)
{
    const uint64_t lo = 5, hi = (uint64_t)1 << 32 | 5;
    ASSERT_EQ(update(lo, 0x1000, 0x1000, 0, "a"), 0);
    ASSERT_EQ(update(hi, 0x1000, 0x1000, 0, "b"), 0);
    EXPECT_EQ(gens(lo)[1], "1 p5 b1 o- [0x1000+0x1000 a@0x0]");
    EXPECT_EQ(gens(hi)[1], "1 p" + std::to_string(hi) + " b1 o- [0x1000+0x1000 b@0x0]");
}

} // namespace
