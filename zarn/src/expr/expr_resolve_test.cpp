#include <stdlib.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_ep.h>

#include "expr_fixture.h"

using expr_test::dump;

namespace {

class ExprResolve : public expr_test::ExprFixture {};

const char *kDecls = "S[x,v[a,q]v[b,s]]"
                     "S[zarn.setval_q,v[is_set,?]v[value,q]]"
                     "S[zarn.avgval_d,v[count,Q]v[total,d]]"
                     "S[row,k[k1,q]k[k2,s]v[v,Q]]"
                     "S[three,v[a,q]v[b,q]v[c,q]]"
                     "S[withp,v[a,q]p[lim,Q,,1]v[b,i]]"
                     "T[alias,q]";

struct row {
    const char *args; // argument types
    const char *text;
    unsigned index_mode;
    const char *tree; // nullptr: not checked
    const char *type; // type name, or "unresolved"
};

const row kRows[] = {
    // arithmetic and conversion insertion
    {"", "1 + 2", 0, "(20 1 2)", "<Q>"},
    {"i", "$1 + 2", 0, "(20 (14 $0) 2s)", "<q>"},
    {"I", "$1 + 2", 0, "(20 (14 $0) 2)", "<Q>"},
    {"q,I", "$1 < $2", 0, "(43 (14 $0) (14 $1))", "<?>"},
    {"q,q", "$1 < $2", 0, "(47 $0 $1)", "<?>"},
    {"q,q", "$1 - $2", 0, "(21 $0 $1)", "<q>"},
    {"i,C", "$1 * $2", 0, "(24 (14 $0) (14 $1))", "<I>"},
    {"h,C", "$1 / $2", 0, "(25 (14 $0) (14 $1))", "<H>"},
    {"q,q", "$1 / $2", 0, "(28 $0 $1)", "<q>"},
    {"d,d", "$1 / $2", 0, "(31 $0 $1)", "<d>"},
    {"f,d", "$1 * $2", 0, "(30 (14 $0) $1)", "<d>"},
    {"d,d", "mod($1, $2)", 0, nullptr, "unresolved"},
    {"q,q", "mod($1, $2)", 0, "(29 $0 $1)", "<q>"},
    {"Q,Q", "mod($1, $2)", 0, "(26 $0 $1)", "<Q>"},
    {"d", "$1 + 1", 0, "(22 $0 (14 1))", "<d>"},
    {"d", "$1 + -1", 0, "(22 $0 (14 -1s))", "<d>"},
    {"t[alias]", "$1 + 1", 0, "(20 $0 1s)", "<q>"},
    // boolean ranks below every integer
    {"?,q", "$1 + $2", 0, "(20 (14 $0) $1)", "<q>"},
    {"?,Q", "$1 + $2", 0, "(20 (14 $0) $1)", "<Q>"},
    {"?,?", "$1 + $2", 0, "(20 $0 $1)", "<?>"},
    // literals meeting signed operands
    {"q", "$1 < 0", 0, "(47 $0 0s)", "<?>"},
    {"q", "$1 > -1", 0, "(49 $0 -1s)", "<?>"},
    {"Q", "$1 > -1", 0, "(45 $0 -1s)", "<?>"},
    {"q", "$1 < 18446744073709551615", 0, "(43 (14 $0) 18446744073709551615)", "<?>"},
    // strings and equality
    {"", "\"a\" == \"a\"", 0, "(39 \"a\" \"a\")", "<?>"},
    {"", "\"a\" != \"b\"", 0, "(40 \"a\" \"b\")", "<?>"},
    {"", "\"a\" == 1", 0, nullptr, "unresolved"},
    {"s,s", "$1 < $2", 0, nullptr, "unresolved"},
    {"t[x],t[x]", "$1 == $2", 0, nullptr, "unresolved"},
    {"b,b", "$1 == $2", 0, nullptr, "unresolved"},
    {"d,d", "$1 == $2", 0, "(33 $0 $1)", "<?>"},
    {"d,d", "$1 >= $2", 0, "(38 $0 $1)", "<?>"},
    // bitwise, logical, conditional, prefix
    {"q,I", "$1 & $2", 0, "(51 (14 $0) (14 $1))", "<Q>"},
    {"d,d", "$1 | $2", 0, nullptr, "unresolved"},
    {"q,d", "$1 && $2", 0, "(54 (42 $0 0s) (34 $1 (14 0)))", "<?>"},
    {"q", "$1 ? 1 : 2", 0, "(56 (42 $0 0s) (57 1 2))", "<Q>"},
    {"", "1 ? 2 : \"a\"", 0, nullptr, "unresolved"},
    {"q", "!$1", 0, "(60 (42 $0 0s))", "<?>"},
    {"d", "~$1", 0, "(61 (14 $0))", "<q>"},
    {"?", "~$1", 0, "(61 (14 $0))", "<i>"},
    {"C", "~$1", 0, "(61 $0)", "<C>"},
    {"s", "~$1", 0, nullptr, "unresolved"},
    {"i", "-$1", 0, "(59 $0)", "<i>"},
    {"s", "-$1", 0, nullptr, "unresolved"},
    {"", "!5", 0, "0", "<Q>"},
    // casts, with literals folded through the conversion table
    {"", "({C})300", 0, "44", "<C>"},
    {"", "({c})255", 0, "-1s", "<c>"},
    {"", "({?})7", 0, "1", "<?>"},
    {"", "({d})3", 0, "(14 3)", "<d>"},
    {"q", "({d})$1", 0, "(14 $0)", "<d>"},
    {"s", "({d})$1", 0, nullptr, "unresolved"},
    {"t[zarn.setval_q]", "({i})$1", 0, "(14 (13 $0 @value))", "<i>"},
    // cells convert through their value attribute
    {"t[zarn.setval_q]", "$1 + 1", 0, "(20 (13 $0 @value) 1s)", "<q>"},
    {"t[zarn.avgval_d]", "$1 * 2", 0, "(30 (13 $0 @total) (14 2))", "<d>"},
    {"t[zarn.setval_q]", "!$1", 0, "(60 (42 (13 $0 @value) 0s))", "<?>"},
    // names, fields and namespace levels
    {"", "nosuch", 0, nullptr, "unresolved"},
    {"", "x", 0, "{x}", "x"},
    {"", "x.a", 0, "@a", "<q>"},
    {"", "x.nosuch", 0, nullptr, "unresolved"},
    {"", "zarn.setval_q.value", 0, "@value", "<q>"},
    {"", "zarn.setval_q", 0, "{zarn.setval_q}", "zarn.setval_q"},
    {"", "zarn", 0, "ns:zarn", "unresolved"},
    {"", "zarn.nosuch", 0, nullptr, "unresolved"},
    {"t[x]", "$1.a", 0, "(13 $0 @a)", "<q>"},
    {"t[x]", "$1.b == \"z\"", 0, "(39 (13 $0 @b) \"z\")", "<?>"},
    {"q", "$1.a", 0, nullptr, "unresolved"},
    {"", "$1", 0, nullptr, "unresolved"},
    // indexes
    {"a[q],i", "$1[$2]", 0, "(9 $0 (14 $1))", "<q>"},
    {"a[q,4]", "$1[1]", 0, "(8 $0 1)", "<q>"},
    {"a[q,4]", "$1[1, 2]", 0, nullptr, "unresolved"},
    {"a[q],s", "$1[$2]", 0, nullptr, "unresolved"},
    {"D[t[row]],q", "$1[$2]", 0, nullptr, "unresolved"},
    {"D[t[row]],q,s", "$1[$2, $3]", 0, "(10 $0 $1 $2)", "row"},
    {"D[t[row]],q,s", "$1[$2, $3]", 1, "(11 $0 $1 $2)", "row"},
    {"D[t[row]],q,s", "$1[$2, $3]", 2, "(12 $0 $1 $2)", "row"},
    {"D[t[row]],i,s", "$1[$2, $3].v", 1, "(13 (11 $0 (14 $1) $2) @v)", "<Q>"},
    {"q", "$1[0]", 0, nullptr, "unresolved"},
    // built-in functions
    {"q", "typename($1)", 0, "(67 0)", "<s>"},
    {"q", "typename($1 + 1)", 0, nullptr, "unresolved"},
    {"q", "bucket($1, 10)", 0, "(69 $0 10s)", "<q>"},
    {"Q", "bucket($1, 10)", 0, "(68 $0 10)", "<Q>"},
    {"d", "bucket($1, 10)", 0, nullptr, "unresolved"},
    {"Q", "bucket_log2($1, 4)", 0, "(70 $0 4s)", "<Q>"},
    {"i", "bucket_log10($1, 4)", 0, "(73 $0 4s)", "<i>"},
    {"q", "minmax($1, 1, 3)", 0, "(79 $0 1s 3s)", "<q>"},
    {"s", "minmax($1, 1, 3)", 0, nullptr, "unresolved"},
    {"q", "minmax($1, 1)", 0, nullptr, "unresolved"},
    {"q", "mm_gen($1)", 0, "(74 (14 $0))", "<Q>"},
    {"a[L]", "normalize_stack($1)", 0, "(78 $0)", "array<<Q>>"},
    {"a[Q]", "normalize_stack($1)", 0, "$0", "array<<Q>>"},
    {"a[s]", "normalize_stack($1)", 0, nullptr, "unresolved"},
    {"a[q]", "flatten($1)", 0, "(76 $0)", "unresolved"},
    {"q", "flatten($1)", 0, nullptr, "unresolved"},
    {"q", "nosuchfn($1)", 0, nullptr, "unresolved"},
    {"a[Q],Q,Q", "mm_sym_resolve($1, $2, $3, {t[x]})", 0, nullptr, "unresolved"}, // no sym_cb
};

TEST_F(ExprResolve, Table)
{
    declare(kDecls);
    for (const row &r : kRows) {
        SCOPED_TRACE(std::string(r.args) + " | " + r.text);
        set_args(r.args);
        ctx.index_mode = r.index_mode;
        zarn_expr *e = parse_resolve(r.text);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(r.type, type_name(e->type));
        if (r.tree) {
            EXPECT_EQ(r.tree, dump(e));
        }
        release(e);
        EXPECT_EQ(0, ca.live());
    }
}

TEST_F(ExprResolve, LiteralRetypedToSigned)
{
    declare(kDecls);
    set_args("q");
    zarn_expr *e = parse_resolve("bucket($1, 10)");
    ASSERT_EQ((uint32_t)ZARN_EXPR_BUCKET_S, e->op);
    zarn_expr *w = ZARN_EXPR_B(e);
    EXPECT_EQ((uint32_t)ZARN_EXPR_SLIT, w->op);
    EXPECT_EQ((uint32_t)ZARN_KIND_S64, w->type->kind);
    release(e);
}

TEST_F(ExprResolve, TypenameFoldsWithInstance)
{
    declare(kDecls);
    zarn_type *wild = declare("S[wild]");
    zarn_instrument ins{};
    ins.wildcard = wild;
    zarn_ep_inst inst{};
    inst.instrument = &ins;
    ctx.inst = &inst;
    set_args("t[x],t[wild]");
    zarn_expr *e = parse_resolve("typename($1)");
    EXPECT_EQ("\"x\"", dump(e));
    EXPECT_EQ("<s>", type_name(e->type));
    release(e);
    e = parse_resolve("typename($2)");
    EXPECT_EQ("(67 1)", dump(e));
    release(e);
}

TEST_F(ExprResolve, ListsForTypes)
{
    zarn_type *three = declare("S[three,v[a,q]v[b,q]v[c,q]]");
    zarn_type *withp = declare("S[withp,v[a,q]p[lim,Q,,1]v[b,i]]");
    zarn_type *arr = declare("S[holder,v[v,a[q]]]");
    (void)arr;
    struct {
        const char *text;
        zarn_type *t;
        bool typed;
    } rows[] = {
        {"[1, 2]", three, true},
        {"[1, 2, 3]", three, true},
        {"[1, 2, 3, 4]", three, false},
        {"[1, \"a\"]", three, false},
        {"[1, 2]", withp, true}, // the p attribute takes no element
        {"[1, 2, 3]", withp, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        zarn_expr *e = zarn_expr_resolve_for_type(&ctx, parse(r.text), r.t);
        if (!e) {
            EXPECT_FALSE(r.typed);
            continue;
        }
        EXPECT_EQ(r.typed, e->type == r.t);
        release(e);
    }
    // Elements of an array list are converted to the element type.
    zarn_type *aq = nullptr;
    zarn_type *q = nullptr;
    ASSERT_EQ(0, zarn_builtin_type(ns, ZARN_KIND_S64, &q));
    ASSERT_EQ(0, zarn_type_dynarray(q, &aq));
    zarn_expr *e = zarn_expr_resolve_for_type(&ctx, parse("[1, -2]"), aq);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(aq, e->type);
    EXPECT_EQ("(5 1s -2s)", dump(e));
    release(e);

    // Through `expected` every attribute needs an element.
    ctx.expected = three->ident;
    e = parse_resolve("[1, 2]");
    EXPECT_EQ(nullptr, e->type);
    release(e);
    e = parse_resolve("[1, 2, 3]");
    EXPECT_EQ(three, e->type);
    release(e);
    ctx.expected = nullptr;
    e = parse_resolve("[1, 2, 3]");
    EXPECT_EQ(nullptr, e->type);
    release(e);

    // A resolved tree that cannot be converted is freed.
    EXPECT_EQ(nullptr, zarn_expr_resolve_for_type(&ctx, parse("\"a\""), three));
    zarn_type *s = nullptr;
    ASSERT_EQ(0, zarn_builtin_type(ns, ZARN_KIND_STRING, &s));
    EXPECT_EQ(nullptr, zarn_expr_resolve_for_type(&ctx, parse("1"), s));
    e = zarn_expr_resolve_for_type(&ctx, parse("-1"), q);
    EXPECT_EQ("-1s", dump(e));
    release(e);
}

TEST_F(ExprResolve, InstanceSettingsList)
{
    declare("S[sk,v[value,Q]p[limit,Q,,1]p[name,s,,\"n\"]]");
    const char *cur = "P[sk,5,\"x\"]";
    zarn_type *inst = nullptr;
    ASSERT_EQ(0, zarn_type_parse2(ns, &cur, nullptr, &inst));
    ASSERT_EQ((uint32_t)ZARN_KIND_INSTANCE, inst->kind);
    zarn_expr *e = zarn_expr_resolve_for_type(&ctx, parse("[7, \"y\"]"), inst);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(inst, e->type);
    release(e);
    e = zarn_expr_resolve_for_type(&ctx, parse("[7, 8]"), inst);
    if (e) {
        EXPECT_EQ(nullptr, e->type);
    }
    release(e);
}

int accept_sym(zarn_value_context *, zarn_type *, zarn_expr *, zarn_expr *) { return 1; }

TEST_F(ExprResolve, SymbolResolution)
{
    declare("S[sym,v[name,s]]");
    set_args("a[Q],Q,i");
    ctx.sym_cb = accept_sym;
    zarn_expr *e = parse_resolve("mm_sym_resolve($1, $2, $3, {t[sym]})");
    EXPECT_EQ("(75 $0 $1 (14 $2))", dump(e));
    EXPECT_EQ("array<sym>", type_name(e->type));
    release(e);
    e = parse_resolve("mm_sym_resolve($2, $2, $3, {t[sym]})");
    EXPECT_EQ(nullptr, e->type);
    release(e);

    zarn_type *symt = declare("S[sym,v[name,s]]");
    zarn_expr *a = nullptr, *g = nullptr, *s = nullptr, *out = nullptr;
    ASSERT_EQ(0, zarn_expr_arg(&ctx, arg_types[0], 0, &a));
    ASSERT_EQ(0, zarn_expr_arg(&ctx, arg_types[1], 1, &g));
    ASSERT_EQ(0, zarn_expr_arg(&ctx, arg_types[1], 1, &s));
    ASSERT_EQ(0, zarn_expr_symresolve(&ctx, a, g, s, symt, &out));
    EXPECT_EQ("(75 $0 $1 $1)", dump(out));
    EXPECT_EQ("array<sym>", type_name(out->type));
    release(out);
}

TEST_F(ExprResolve, FieldConstructor)
{
    zarn_type *x = declare("S[x,v[a,q]v[b,s]]");
    zarn_type *y = declare("S[y,v[a,q]]");
    zarn_expr *v = nullptr, *f = nullptr;
    char storage[64] = {};
    ASSERT_EQ(0, zarn_expr_var(&ctx, x, storage, &v));
    zarn_attr *ya = zarn_type_attr_by_name(y, "a");
    EXPECT_EQ(1, zarn_expr_field(&ctx, v, ya, &f));
    EXPECT_EQ(1, zarn_expr_field(&ctx, nullptr, ya, &f));
    zarn_attr *xb = zarn_type_attr_by_name(x, "b");
    ASSERT_EQ(0, zarn_expr_field(&ctx, v, xb, &f));
    EXPECT_EQ("(13 var @b)", dump(f));
    EXPECT_EQ("<s>", type_name(f->type));
    EXPECT_EQ("<s>", type_name(ZARN_EXPR_B(f)->type));
    release(f);
}

// Nodes that resolution replaces are freed exactly once, also when a
// rewrite fails halfway.
TEST_F(ExprResolve, ReplacedNodesFreed)
{
    declare(kDecls);
    set_args("q,d,t[x],D[t[row]]");
    const char *texts[] = {
        "x.a + zarn.setval_q.value", "mod($1, 3) + bucket($1, 2) * minmax($1, 0, 9)",
        "({C})$2 ? !$1 : ~$1", "typename($1) == \"<q>\"", "$4[$1, $3.b].v > 2",
        "[1, 2]", "f(1)", "$3.nosuch + 1",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        release(parse_resolve(t));
        EXPECT_EQ(0, ca.live());
    }
}

// Hands a freed block back to the next request of its size, last freed
// first, as common allocators do: a replaced node's address comes back.
struct reusing_allocator {
    zarn_allocator table;
    std::vector<std::pair<void *, size_t>> live, freed;

    static void *do_alloc(zarn_allocator *self, size_t n)
    {
        auto *r = reinterpret_cast<reusing_allocator *>(self);
        void *p = nullptr;
        for (size_t i = r->freed.size(); i-- > 0;)
            if (r->freed[i].second == n) {
                p = r->freed[i].first;
                r->freed.erase(r->freed.begin() + (long)i);
                break;
            }
        if (!p)
            p = malloc(n ? n : 1);
        r->live.push_back({p, n});
        return p;
    }
    static void *do_realloc(zarn_allocator *, void *, size_t) { return nullptr; }
    static void do_free(zarn_allocator *self, void *p)
    {
        auto *r = reinterpret_cast<reusing_allocator *>(self);
        for (size_t i = 0; i < r->live.size(); i++)
            if (r->live[i].first == p) {
                r->freed.push_back(r->live[i]);
                r->live.erase(r->live.begin() + (long)i);
                return;
            }
    }
    reusing_allocator() { table = {do_alloc, do_realloc, do_free}; }
    ~reusing_allocator()
    {
        for (auto &b : freed)
            free(b.first);
        for (auto &b : live)
            free(b.first);
    }
};

// A type callback that moves the literal into a new node of its own.
zarn_expr *move_type_node(zarn_value_context *c, zarn_expr *e)
{
    auto *n = static_cast<zarn_expr *>(c->allocator->alloc(c->allocator, sizeof *e));
    if (!n)
        return e;
    *n = *e;
    c->allocator->free(c->allocator, e);
    return n;
}

// A level's member resolved through a callback that allocates its new node
// where the member's name node was: still found, nothing freed twice.
TEST_F(ExprResolve, TypeCallbackReusingTheNameAddress)
{
    declare(kDecls);
    reusing_allocator ra;
    ctx.allocator = &ra.table;
    ctx.type_cb = move_type_node;
    const row rows[] = {
        {"", "zarn.setval_q.value", 0, nullptr, "<q>"},
        {"", "zarn.avgval_d.count + 1", 0, nullptr, "<Q>"},
        {"", "x.b", 0, nullptr, "<s>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        zarn_expr *e = parse_resolve(r.text);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(r.type, type_name(e->type));
        zarn_expr_free(&ra.table, e);
        EXPECT_EQ(0u, ra.live.size());
    }
    ctx.allocator = ca.get();
}

// Every allocation of a resolution may fail: the tree stays unresolved,
// nothing leaks and nothing is freed twice.
TEST_F(ExprResolve, AllocationFailureSweep)
{
    declare(kDecls);
    set_args("q,d,t[x],D[t[row]],a[q]");
    const char *texts[] = {
        "x.a + zarn.setval_q.value", "mod($1, 3) + bucket($1, 2) * minmax($1, 0, 9)",
        "({C})$2 ? !$1 : ~$2", "$4[$1, $3.b].v > 2 && $5[1] < $2", "typename($1) == \"<q>\"",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        bool typed = false;
        for (long n = 0; n < 1000; n++) {
            zarn_expr *e = parse(t);
            ca.refused = 0;
            ca.fail_after = ca.allocs + n;
            e = zarn_expr_resolve(&ctx, e);
            ca.fail_after = -1;
            bool failed = ca.refused != 0;
            typed = e && e->type;
            release(e);
            EXPECT_EQ(0, ca.live()) << n;
            if (!failed)
                break;
        }
        EXPECT_TRUE(typed);
    }
}

} // namespace
