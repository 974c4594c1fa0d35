// The kernel library routines: bitmaps, number parsing, string copy and
// formatting.
#include "runtime_test_util.h"

#include <vector>

namespace {

class Library : public ksim_test::Runtime {};

TEST_F(Library, Bitmaps)
{
    DECLARE_BITMAP(links, 100);
    bitmap_zero(links, 100);
    set_bit(3, links);
    set_bit(70, links);
    EXPECT_TRUE(test_bit(70, links));
    EXPECT_TRUE(test_and_clear_bit(3, links));
    EXPECT_FALSE(test_bit(3, links));
    set_bit(3, links);
    std::vector<unsigned long> seen;
    unsigned long b;
    for_each_set_bit(b, links, 100)
        seen.push_back(b);
    EXPECT_EQ(seen, (std::vector<unsigned long>{3, 70}));
    EXPECT_EQ(find_first_zero_bit(links, 100), 0u);
    EXPECT_EQ(find_next_bit(links, 100, 71), 100u);
}

TEST_F(Library, StringHelpers)
{
    struct {
        const char *s;
        unsigned base;
        int rc;
        unsigned long v;
    } cases[] = {
        {"12", 10, 0, 12}, {"0x1f\n", 0, 0, 31}, {"1f", 16, 0, 31}, {"017", 0, 0, 15},
        {"", 10, -EINVAL, 0}, {"12a", 10, -EINVAL, 0}, {"-1", 10, -EINVAL, 0},
        {"99999999999999999999999", 10, -ERANGE, 0},
    };
    for (auto &c : cases) {
        unsigned long v = 0;
        EXPECT_EQ(kstrtoul(c.s, c.base, &v), c.rc) << c.s;
        if (!c.rc) {
            EXPECT_EQ(v, c.v) << c.s;
        }
    }
    u8 b;
    EXPECT_EQ(kstrtou8("256", 10, &b), -ERANGE);
    int i;
    EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(i, INT32_MIN);
    char buf[4];
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%d", 12345), 3);
}

} // namespace
