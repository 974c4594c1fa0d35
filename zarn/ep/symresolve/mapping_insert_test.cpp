// Mapping insertion: cut, merge and extend, checked against a table of
// cases and against a page-by-page model of what each address maps.
#include <map>
#include <random>

#include "symresolve_test_util.h"

using namespace symresolve_test;
using namespace zarn_symresolve;

namespace {

struct Ins {
    uint64_t start, len, off;
    const char *name;
};

class MappingInsertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g = {};
        zarn_array_init(&g.mappings, fa.table(), sizeof(mm_mapping));
    }
    void TearDown() override
    {
        gen_free(fa.table(), &g);
        EXPECT_EQ(fa.leak_report(), "");
    }
    int insert(const Ins &i) { return insert_mapping(fa.table(), &g, i.start, i.len, i.off, i.name); }
    std::string str() { return mappings_str(&g); }

    // Sorted by start, no overlaps, no empty mapping.
    ::testing::AssertionResult well_formed()
    {
        const mm_mapping *m = mappings_of(&g);
        for (uint32_t i = 0; i < g.mappings.count; i++) {
            if (m[i].length == 0)
                return ::testing::AssertionFailure() << "empty mapping at " << i;
            if (i && m[i - 1].start + m[i - 1].length > m[i].start)
                return ::testing::AssertionFailure() << "overlap or disorder at " << i << ": " << str();
        }
        return ::testing::AssertionSuccess();
    }

    zarn_test::FaultAllocator fa;
    mm_generation g;
};

struct InsertCase {
    const char *what;
    std::vector<Ins> before;
    Ins insert;
    const char *expect;
};

TEST_F(MappingInsertTest, Table)
{
    const InsertCase cases[] = {
        {"into nothing", {}, {0x1000, 0x1000, 0x10, "a"}, "[0x1000+0x1000 a@0x10]"},
        {"touching, same file, matching offset: extends", {{0x1000, 0x1000, 0, "a"}}, {0x2000, 0x1000, 0x1000, "a"},
         "[0x1000+0x2000 a@0x0]"},
        {"touching before, matching offset: merges", {{0x2000, 0x1000, 0x1000, "a"}}, {0x1000, 0x1000, 0, "a"},
         "[0x1000+0x2000 a@0x0]"},
        {"touching, both unnamed, matching offset", {{0x1000, 0x1000, 0, nullptr}}, {0x2000, 0x1000, 0x1000, nullptr},
         "[0x1000+0x2000 -@0x0]"},
        {"touching, same file, other offset", {{0x1000, 0x1000, 0, "a"}}, {0x2000, 0x1000, 0, "a"},
         "[0x1000+0x1000 a@0x0][0x2000+0x1000 a@0x0]"},
        {"touching, other file", {{0x1000, 0x1000, 0, "a"}}, {0x2000, 0x1000, 0x1000, "b"},
         "[0x1000+0x1000 a@0x0][0x2000+0x1000 b@0x1000]"},
        {"touching, named and unnamed", {{0x1000, 0x1000, 0, "a"}}, {0x2000, 0x1000, 0x1000, nullptr},
         "[0x1000+0x1000 a@0x0][0x2000+0x1000 -@0x1000]"},
        {"inside one mapping: cut in three", {{0x1000, 0x3000, 0, "a"}}, {0x2000, 0x1000, 0, "b"},
         "[0x1000+0x1000 a@0x0][0x2000+0x1000 b@0x0][0x3000+0x1000 a@0x2000]"},
        {"covering several: removes them", {{0x1000, 0x1000, 0, "a"}, {0x3000, 0x1000, 0, "b"}, {0x5000, 0x1000, 0, "c"}},
         {0x800, 0x6000, 0, "d"}, "[0x800+0x6000 d@0x0]"},
        {"straddling the start: keeps the part below", {{0x1000, 0x2000, 0, "a"}}, {0x2000, 0x2000, 0, "b"},
         "[0x1000+0x1000 a@0x0][0x2000+0x2000 b@0x0]"},
        {"straddling the end: keeps the rest, offset advanced", {{0x2000, 0x2000, 0x10, "a"}}, {0x1000, 0x2000, 0, "b"},
         "[0x1000+0x2000 b@0x0][0x3000+0x1000 a@0x1010]"},
        {"overlapping, same file and offset: union", {{0x1000, 0x2000, 0, "a"}}, {0x2000, 0x2000, 0x1000, "a"},
         "[0x1000+0x3000 a@0x0]"},
        {"inside a mapping it continues: no change", {{0x1000, 0x3000, 0, "a"}}, {0x2000, 0x1000, 0x1000, "a"},
         "[0x1000+0x3000 a@0x0]"},
        {"filling a gap between its own neighbours", {{0x1000, 0x1000, 0, "a"}, {0x3000, 0x1000, 0x2000, "a"}},
         {0x2000, 0x1000, 0x1000, "a"}, "[0x1000+0x3000 a@0x0]"},
        {"same range, other file: replaces", {{0x1000, 0x1000, 0, "a"}}, {0x1000, 0x1000, 5, "b"},
         "[0x1000+0x1000 b@0x5]"},
        {"merging one side, cutting the other",
         {{0x1000, 0x1000, 0, "a"}, {0x2000, 0x2000, 0, "b"}}, {0x1800, 0x1000, 0x800, "a"},
         "[0x1000+0x1800 a@0x0][0x2800+0x1800 b@0x800]"},
        {"before all, untouched", {{0x5000, 0x1000, 0, "a"}}, {0x1000, 0x1000, 0, "b"},
         "[0x1000+0x1000 b@0x0][0x5000+0x1000 a@0x0]"},
        {"up to the last address that has an end", {}, {0xffffffffffffe000, 0x1fff, 0, "k"},
         "[0xffffffffffffe000+0x1fff k@0x0]"},
    };
    for (const InsertCase &c : cases) {
        SCOPED_TRACE(c.what);
        gen_free(fa.table(), &g);
        for (const Ins &i : c.before)
            ASSERT_EQ(insert(i), 0);
        ASSERT_EQ(insert(c.insert), 0);
        EXPECT_EQ(str(), c.expect);
        EXPECT_TRUE(well_formed());
    }
}

TEST_F(MappingInsertTest, EmptyAndWrappingRangesAreRefused)
{
    ASSERT_EQ(insert({0x1000, 0x1000, 0, "a"}), 0);
    const Ins bad[] = {
        {0x2000, 0, 0, "b"},
        {UINT64_MAX, 2, 0, "b"},
        {1, UINT64_MAX, 0, "b"},
        {0xfffffffffffff000, 0x1000, 0, "b"},  // ends at 2^64
    };
    for (const Ins &i : bad) {
        EXPECT_EQ(insert(i), 1) << hex(i.start) << "+" << hex(i.len);
        EXPECT_EQ(str(), "[0x1000+0x1000 a@0x0]");
    }
}

TEST_F(MappingInsertTest, FailedAllocationLeavesGenerationUnchanged)
{
    ASSERT_EQ(insert({0x1000, 0x3000, 0, "a"}), 0);
    const std::string before = str();
    // The new name, the split-off name, the new array.
    for (uint64_t n = 1; n <= 3; n++) {
        fa.fail_at(n);
        EXPECT_EQ(insert({0x2000, 0x1000, 0, "b"}), 2) << n;
        EXPECT_EQ(str(), before);
    }
    fa.fail_never();
    EXPECT_EQ(insert({0x2000, 0x1000, 0, "b"}), 0);
    EXPECT_EQ(fa.live_blocks(), 4u);  // the array and three names
}

// Every page of a small space, inserted into at random, must map what the
// latest insert covering it says.
TEST_F(MappingInsertTest, MatchesPageModel)
{
    constexpr uint64_t page = 0x1000, pages = 48;
    const char *names[] = {"a", "b", nullptr};
    std::mt19937_64 rng(20261216);
    struct Cell {
        bool mapped = false;
        const char *name = nullptr;
        uint64_t off = 0;
    };
    std::vector<Cell> model(pages);
    for (int round = 0; round < 3000; round++) {
        uint64_t first = rng() % pages, n = 1 + rng() % 6;
        if (first + n > pages)
            n = pages - first;
        const char *name = names[rng() % 3];
        // Few distinct relative offsets, so merges happen often.
        uint64_t off = (first + (rng() % 3)) * page;
        ASSERT_EQ(insert({first * page, n * page, off, name}), 0);
        for (uint64_t p = first; p < first + n; p++)
            model[p] = {true, name, off + (p - first) * page};
        ASSERT_TRUE(well_formed());
        std::vector<Cell> got(pages);
        const mm_mapping *m = mappings_of(&g);
        for (uint32_t i = 0; i < g.mappings.count; i++)
            for (uint64_t p = m[i].start / page; p < (m[i].start + m[i].length) / page; p++)
                got[p] = {true, m[i].file_name, m[i].file_offset + (p * page - m[i].start)};
        for (uint64_t p = 0; p < pages; p++) {
            ASSERT_EQ(got[p].mapped, model[p].mapped) << "page " << p << " round " << round;
            ASSERT_EQ(std::string(got[p].name ? got[p].name : "-"), std::string(model[p].name ? model[p].name : "-"))
                << "page " << p << " round " << round;
            ASSERT_EQ(got[p].off, model[p].off) << "page " << p << " round " << round;
        }
    }
}

} // namespace
