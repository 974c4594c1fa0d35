#include <gtest/gtest.h>

#include <string>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_types.h>

#include "expr_test_util.h"

using expr_test::counting_allocator;
using expr_test::dump;

namespace {

class ExprParse : public ::testing::Test {
protected:
    counting_allocator ca;
    zarn_namespace *ns = nullptr;
    zarn_value_context ctx{};

    void SetUp() override
    {
        ASSERT_EQ(0, zarn_namespace_create(zarn_stdlib_allocator, &ns));
        ctx.allocator = ca.get();
        ctx.ns = ns;
    }
    void TearDown() override
    {
        zarn_namespace_delete(ns);
        EXPECT_EQ(0, ca.live());
    }
};

struct row {
    const char *text;
    int status;
    const char *tree; // when status is 0
    int cursor;       // offset after a successful parse; -1: end of text
};

const row kRows[] = {
    // precedence and grouping
    {"1 + 2 * 3", 0, "(15 1 (17 2 3))", -1},
    {"1 - 2 - 3", 0, "(16 (16 1 2) 3)", -1},
    {"a ? b : c ? d : e", 0, "(56 a (57 b (56 c (57 d e))))", -1},
    {"-a.b", 0, "(59 (13 a b))", -1},
    {"-a*b", 0, "(17 (59 a) b)", -1},
    {"a || b ? c : d", 0, "(56 (55 a b) (57 c d))", -1},
    {"a.b.c", 0, "(13 (13 a b) c)", -1},
    {"a < b == c <= d", 0, "(33 (35 a b) (36 c d))", -1},
    {"a > b != c >= d", 0, "(34 (37 a b) (38 c d))", -1},
    {"a & b | c && d || e", 0, "(55 (54 (53 (51 a b) c) d) e)", -1},
    {"a / b + c", 0, "(15 (18 a b) c)", -1},
    {"!x", 0, "(60 x)", -1},
    {"~x", 0, "(61 x)", -1},
    {"+x", 0, "x", -1},
    {"^abc_1", 0, "abc_1", -1},
    // folding
    {"-5", 0, "-5s", -1},
    {"- - 5", 0, "5s", -1},
    {"!0", 0, "1", -1},
    {"!7", 0, "0", -1},
    {"~0", 0, "18446744073709551615", -1},
    {"-(1)", 0, "-1s", -1},
    {"-x", 0, "(59 x)", -1},
    // integers
    {"0x10", 0, "16", -1},
    {"010", 0, "8", -1},
    {"08", 0, "0", 1},
    {"18446744073709551615", 0, "18446744073709551615", -1},
    {"18446744073709551616", 17, nullptr, 0},
    // strings
    {"\"a\\x41\\x4a\"", 0, "\"aAJ\"", -1},
    {"\"\\n\\r\"", 0, "\"\n\r\"", -1},
    {"\"\\t\"", 17, nullptr, 0},
    {"\"\\\\\"", 17, nullptr, 0},
    {"\"\\\"\"", 17, nullptr, 0},
    {"\"\\x4\"", 17, nullptr, 0},
    {"\"abc", 17, nullptr, 0},
    // commas and cursor
    {"a, b", 0, "a", 1},
    {"f(a, b)", 0, "(6 f a b)", -1},
    {"f(a, b, c)", 0, "(6 f a b c)", -1},
    {"(a, b)", 17, nullptr, 0},
    {"f()", 17, nullptr, 0},
    {"a :", 17, nullptr, 0},
    {"a ?", 17, nullptr, 0},
    {"a ? b", 17, nullptr, 0},
    {"a : b", 17, nullptr, 0},
    {"a b", 0, "a", 2},
    {"a = b", 0, "a", 2},
    {"a ]", 0, "a", 2},
    {"a )", 0, "a", 2},
    {"a +", 17, nullptr, 0},
    {"*a", 17, nullptr, 0},
    {"", 17, nullptr, 0},
    {"   ", 17, nullptr, 0},
    {"a.-b", 17, nullptr, 0},
    {"f(x, a.-b)", 17, nullptr, 0},
    // brackets
    {"x[1][2]", 0, "(7 (7 x 1) 2)", -1},
    {"x[1, 2]", 0, "(7 x 1 2)", -1},
    {"[]", 0, "(5)", -1},
    {"[ ]", 0, "(5)", -1},
    {"[1, [2], []]", 0, "(5 1 (5 2) (5))", -1},
    {"(x)", 0, "x", -1},
    {"((x))", 0, "x", -1},
    {"(a]", 17, nullptr, 0},
    {"[a)", 17, nullptr, 0},
    {"f(a]", 17, nullptr, 0},
    {"(a", 17, nullptr, 0},
    {"[a", 17, nullptr, 0},
    // arguments
    {"$1", 0, "$0", -1},
    {"$ 2", 0, "$1", -1},
    {"$4294967295", 0, "$4294967294", -1},
    {"$0", 17, nullptr, 0},
    {"$4294967296", 17, nullptr, 0},
    {"$-1", 17, nullptr, 0},
    {"$", 17, nullptr, 0},
    // type literals and casts
    {"({t[zarn.timestamp]})$1", 0, "(14 $0 {zarn.timestamp})", -1},
    {"({Q})x + 1", 0, "(15 (14 x {<Q>}) 1)", -1},
    {"({Q})x.y", 0, "(14 (13 x y) {<Q>})", -1},
    {"-({i})x", 0, "(59 (14 x {<i>}))", -1},
    {"{Q}", 0, "{<Q>}", -1},
    {"{Q", 17, nullptr, 0},
    {"{%}", 3, nullptr, 0},
};

TEST_F(ExprParse, Table)
{
    for (const row &r : kRows) {
        SCOPED_TRACE(r.text);
        const char *cur = r.text;
        zarn_expr *e = nullptr;
        int st = zarn_expr_parse(&ctx, &cur, &e);
        ASSERT_EQ(r.status, st);
        if (st) {
            EXPECT_EQ(nullptr, e);
            EXPECT_EQ(0, ca.live());
            continue;
        }
        EXPECT_EQ(r.tree, dump(e));
        int want = r.cursor < 0 ? (int)strlen(r.text) : r.cursor;
        EXPECT_EQ(want, (int)(cur - r.text));
        // A copy is equal to the original and independent of it.
        zarn_expr *c = zarn_expr_copy(ca.get(), e);
        ASSERT_NE(nullptr, c);
        EXPECT_TRUE(zarn_expr_same(c, e));
        zarn_expr_free(ca.get(), e);
        EXPECT_EQ(r.tree, dump(c));
        zarn_expr_free(ca.get(), c);
        EXPECT_EQ(0, ca.live());
    }
}

TEST_F(ExprParse, LiteralWords)
{
    const char *cur = "-5";
    zarn_expr *e = nullptr;
    ASSERT_EQ(0, zarn_expr_parse(&ctx, &cur, &e));
    EXPECT_EQ((uint32_t)ZARN_EXPR_SLIT, e->op);
    EXPECT_EQ((uintptr_t)0xFFFFFFFBu, e->a);
    EXPECT_EQ((uintptr_t)0xFFFFFFFFu, e->b);
    ASSERT_NE(nullptr, e->type);
    EXPECT_EQ((uint32_t)ZARN_KIND_U64, e->type->kind);
    zarn_expr_free(ca.get(), e);

    cur = "\"\\x00\"";
    ASSERT_EQ(0, zarn_expr_parse(&ctx, &cur, &e));
    EXPECT_EQ((uint32_t)ZARN_EXPR_STRING, e->op);
    EXPECT_EQ(1u, (unsigned)e->a);
    EXPECT_EQ(0, ((const char *)e->b)[0]);
    ASSERT_NE(nullptr, e->type);
    EXPECT_EQ((uint32_t)ZARN_KIND_STRING, e->type->kind);
    zarn_expr_free(ca.get(), e);
}

TEST_F(ExprParse, NestingLimits)
{
    std::string ok = std::string(19, '(') + "x" + std::string(19, ')');
    std::string bad = std::string(20, '(') + "x" + std::string(20, ')');
    const char *cur = ok.c_str();
    zarn_expr *e = nullptr;
    ASSERT_EQ(0, zarn_expr_parse(&ctx, &cur, &e));
    EXPECT_EQ("x", dump(e));
    zarn_expr_free(ca.get(), e);
    cur = bad.c_str();
    e = nullptr;
    EXPECT_EQ(18, zarn_expr_parse(&ctx, &cur, &e));
    EXPECT_EQ(nullptr, e);

    // Forty operands wait at once in a right-grown conditional chain.
    std::string many;
    for (int i = 0; i < 25; i++)
        many += "a ? b : ";
    many += "c";
    cur = many.c_str();
    EXPECT_EQ(18, zarn_expr_parse(&ctx, &cur, &e));
    // A long flat chain reduces as it goes and needs no deep stacks.
    std::string flat = "1";
    for (int i = 0; i < 500; i++)
        flat += " + 1";
    cur = flat.c_str();
    ASSERT_EQ(0, zarn_expr_parse(&ctx, &cur, &e));
    zarn_expr_free(ca.get(), e);
    // ... but a tree deeper than the walks over it can afford is refused.
    for (int i = 0; i < 1000; i++)
        flat += " + 1";
    cur = flat.c_str();
    EXPECT_EQ(18, zarn_expr_parse(&ctx, &cur, &e));
    std::string fields = "a";
    for (int i = 0; i < 1200; i++)
        fields += ".b";
    cur = fields.c_str();
    EXPECT_EQ(18, zarn_expr_parse(&ctx, &cur, &e));
    // Long argument and list chains stay flat.
    std::string call = "f(1";
    for (int i = 0; i < 3000; i++)
        call += ", 1";
    call += ")";
    cur = call.c_str();
    ASSERT_EQ(0, zarn_expr_parse(&ctx, &cur, &e));
    zarn_expr *c = zarn_expr_copy(ca.get(), e);
    EXPECT_TRUE(zarn_expr_same(c, e));
    zarn_expr_free(ca.get(), c);
    zarn_expr_free(ca.get(), e);
    EXPECT_EQ(0, ca.live());
}

TEST_F(ExprParse, ListParse)
{
    const char *text = "1, 2 ,3]";
    const char *cur = text;
    zarn_expr *l = nullptr;
    ASSERT_EQ(0, zarn_expr_list_parse(&ctx, &cur, &l));
    EXPECT_EQ("(5 1 2 3)", dump(l));
    EXPECT_EQ(']', *cur);
    zarn_expr_free(ca.get(), l);

    cur = "1, , 3";
    l = nullptr;
    EXPECT_EQ(17, zarn_expr_list_parse(&ctx, &cur, &l));
    EXPECT_EQ(nullptr, l);
    EXPECT_EQ(0, ca.live());
}

TEST_F(ExprParse, NoAllocator)
{
    zarn_value_context bare{};
    const char *cur = "1";
    zarn_expr *e = nullptr;
    EXPECT_EQ(2, zarn_expr_parse(&bare, &cur, &e));
    EXPECT_EQ(2, zarn_expr_list_parse(&bare, &cur, &e));
}

// Every allocation of a parse may fail: the status is 2 and nothing leaks.
TEST_F(ExprParse, AllocationFailureSweep)
{
    const char *texts[] = {"f(a, \"xy\", [1, 2], b[3].c) ? -x : ({Q})y", "a, b", "[[1], [2, 3]]"};
    for (const char *t : texts) {
        for (long n = 0;; n++) {
            SCOPED_TRACE(n);
            ca.fail_after = ca.allocs + n;
            const char *cur = t;
            zarn_expr *e = nullptr;
            int st = zarn_expr_parse(&ctx, &cur, &e);
            ca.fail_after = -1;
            if (st == 0) {
                zarn_expr_free(ca.get(), e);
                break;
            }
            EXPECT_EQ(2, st);
            EXPECT_EQ(0, ca.live());
        }
        EXPECT_EQ(0, ca.live());
    }
}

TEST_F(ExprParse, SameComparesReferentsAndChains)
{
    auto parse = [&](const char *t) {
        const char *cur = t;
        zarn_expr *e = nullptr;
        EXPECT_EQ(0, zarn_expr_parse(&ctx, &cur, &e)) << t;
        return e;
    };
    struct {
        const char *x, *y;
        int same;
    } rows[] = {
        {"$1", "$1", 1},      {"$1", "$2", 0},          {"{Q}", "{Q}", 1},
        {"{Q}", "{s}", 0},    {"f(a, b)", "f(a, b)", 1}, {"f(a, b)", "f(a)", 0},
        {"[1, 2]", "[1]", 0}, {"[1, 2]", "[1, 2]", 1},  {"x[1]", "x[2]", 0},
        {"\"a\"", "\"a\"", 1}, {"\"a\"", "\"b\"", 0},   {"-1", "-1", 1},
        {"a + b", "a - b", 0}, {"a + b", "a + b", 1},
    };
    for (auto &r : rows) {
        zarn_expr *x = parse(r.x), *y = parse(r.y);
        EXPECT_EQ(r.same, zarn_expr_same(x, y)) << r.x << " vs " << r.y;
        zarn_expr_free(ca.get(), x);
        zarn_expr_free(ca.get(), y);
    }
    zarn_expr *x = parse("a");
    EXPECT_EQ(0, zarn_expr_same(nullptr, x));
    EXPECT_EQ(0, zarn_expr_same(x, nullptr));
    EXPECT_EQ(1, zarn_expr_same(nullptr, nullptr));
    zarn_expr_free(ca.get(), x);
}

} // namespace
