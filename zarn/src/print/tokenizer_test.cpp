#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_print.h>

#include "zarn_fault_alloc.h"

namespace {

struct Tok {
    zarn_tokenizer t;
    zarn_allocator *a;
    explicit Tok(zarn_allocator *al = zarn_stdlib_allocator) : a(al) { zarn_tokenizer_init(&t); }
    ~Tok() { zarn_tokenizer_release(&t, a); }
    int run(const std::string &line)
    {
        zarn_tokenizer_reset(&t);
        return zarn_tokenize(&t, line.c_str(), a);
    }
    std::vector<std::string> words() const
    {
        std::vector<std::string> w;
        for (uint32_t i = 0; i < t.count; i++)
            w.push_back(t.words[i]);
        return w;
    }
};

TEST(Tokenizer, InitZeroesEveryField)
{
    zarn_tokenizer t;
    memset(&t, 0xab, sizeof t);
    EXPECT_EQ(zarn_tokenizer_init(&t), 0);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.words, nullptr);
    EXPECT_EQ(t.buf, nullptr);
    EXPECT_EQ(t.cur, nullptr);
    EXPECT_EQ(t.words_cap, 0u);
}

TEST(Tokenizer, Lines)
{
    using W = std::vector<std::string>;
    struct Case {
        std::string line;
        int rc;
        W words;
    } cases[] = {
        {"a \"b c\" d\\\"e # more", 0, {"a", "b c", "d\"e"}},
        {"\"ab", 2, {}},
        {"a\\x", 3, {"a"}},
        {"a\\", 3, {"a"}},
        {"\"\"", 0, {}},
        {"", 0, {}},
        {"   \t ", 0, {}},
        {"# only", 0, {}},
        {"ab#cd ef", 0, {"ab"}},
        {"x\\\\y", 0, {"x\\y"}},
        {"x\\\ny", 0, {"x\\y"}},
        {"x\\\ry", 0, {"x\\y"}},
        {"\"a#b\" c", 0, {"a#b", "c"}},
        {"p\"q r\"s", 0, {"pq rs"}},
        {"  lead trail  ", 0, {"lead", "trail"}},
    };
    Tok k;
    for (const Case &c : cases) {
        int rc = k.run(c.line);
        EXPECT_EQ(rc, c.rc) << c.line;
        if (rc == 0) {
            EXPECT_EQ(k.words(), c.words) << c.line;
            if (k.t.count) {
                EXPECT_EQ(k.t.words[k.t.count], nullptr);
            }
        } else if (rc == 3) {
            EXPECT_EQ(k.words(), W()) << c.line; // the word in progress is not ended
        }
    }
}

// Words keep pointing into the buffer after it grows from 32 bytes.
TEST(Tokenizer, LongLineGrowsBufferAndMovesWords)
{
    std::string line;
    std::vector<std::string> want;
    for (int i = 0; i < 60; i++) {
        std::string w = "w" + std::to_string(i);
        want.push_back(w);
        line += w + " ";
    }
    ASSERT_GT(line.size(), 200u);
    Tok k;
    ASSERT_EQ(k.run(line), 0);
    EXPECT_EQ(k.words(), want);
    EXPECT_GE(k.t.buf_end - k.t.buf, 256);
    for (uint32_t i = 0; i < k.t.count; i++) {
        EXPECT_GE(k.t.words[i], k.t.buf);
        EXPECT_LT(k.t.words[i], k.t.buf_end);
    }
}

// Reset clears the quote and comment state of the line before.
TEST(Tokenizer, ResetBetweenLines)
{
    Tok k;
    EXPECT_EQ(k.run("\"open"), 2);
    EXPECT_EQ(k.run("a b"), 0);
    EXPECT_EQ(k.words(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(k.run("x # c"), 0);
    EXPECT_EQ(k.run("y z"), 0);
    EXPECT_EQ(k.words(), (std::vector<std::string>{"y", "z"}));
}

TEST(Tokenizer, NoAllocatorAndFailedGrowth)
{
    zarn_tokenizer t;
    zarn_tokenizer_init(&t);
    EXPECT_EQ(zarn_tokenize(&t, "a", NULL), 1);
    zarn_tokenizer_release(&t, NULL);

    zarn_test::FaultAllocator fa;
    {
        Tok k(fa.table());
        std::string line = "one two three four five six seven eight nine ten eleven";
        fa.fail_at(3); // the buffer, the word array, then its growth at the second word
        EXPECT_EQ(k.run(line), 1);
        // What was collected stays valid.
        for (uint32_t i = 0; i < k.t.count; i++)
            EXPECT_NE(k.t.words[i], nullptr);
        EXPECT_EQ(k.words(), (std::vector<std::string>{"one"}));
    }
    EXPECT_EQ(fa.leak_report(), "");
}

} // namespace
