/*
 * Checks how a namespace resolves identifiers, shares derived types, walks dependencies and
 * refuses typedef cycles, and how value contexts chain. Most tests feed type text to the fixture's
 * type() or parse() helpers and then follow the identifier and type links by hand. Pointer
 * identity is the main evidence: asking twice for one name or derived type must give the same
 * object, except for filters. Loops that provoke several failures clear zarn_error_cur before each
 * one, so a message cannot carry over from an earlier case.
 */
#include <vector>

#include "types_test_util.h"

namespace {

// Siblings are walked in the loop and children by recursion, so stack use grows with depth, not
// width. A null list gives 0; "zarn" with the one child "setting" gives 1 + (1 + 0) = 2.
int count_idents(zarn_ident *first)
{
    int n = 0;
    for (zarn_ident *id = first; id; id = id->next)
        n += 1 + count_idents(id->children);
    return n;
}

using NamespaceTest = TypesTest;

TEST_F(NamespaceTest, ResolvingDottedNameCreatesEachLevelOnce)
{
    zarn_ident *id;
    const char *end;
    ASSERT_EQ(zarn_ident_resolve(ns, "zarn.setting", &id, &end), 0);
    EXPECT_EQ(*end, 0);
    EXPECT_STREQ(id->name, "setting");
    ASSERT_NE(id->parent, nullptr);
    EXPECT_STREQ(id->parent->name, "zarn");
    EXPECT_EQ(ns->root, id->parent);
    EXPECT_EQ(id->type, nullptr);
    EXPECT_EQ(id->parent->type, nullptr);
    EXPECT_EQ(count_idents(ns->root), 2);
    zarn_ident *again;
    // The scan stops at the first character that cannot continue a name and reports it through
    // end, which lets a name sit inside bracketed type text. Resolving again must find the two
    // existing identifiers, so the count stays at 2.
    ASSERT_EQ(zarn_ident_resolve(ns, "zarn.setting]", &again, &end), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(*end, ']');
    EXPECT_EQ(count_idents(ns->root), 2);
}

TEST_F(NamespaceTest, NameComponentScan)
{
    // The last field is the expected name of the final component, null where resolving must fail.
    // Percent sequences stay in the name as written. A percent sign that starts a component is
    // accepted even before "zz", but after other characters "%4" and "%zz" are refused.
    struct Case { const char *text; bool ok; const char *last; } cases[] = {
        {"a.%41b", true, "%41b"}, {"%zz", true, "%zz"}, {"a.%zz", true, "%zz"}, {"_x9", true, "_x9"},
        {"a.b%4", false, nullptr}, {"a.b%zz", false, nullptr}, {"1a", false, nullptr},
        {"a..b", false, nullptr}, {"", false, nullptr},
    };
    for (const Case &c : cases) {
        zarn_error_clear(&zarn_error_cur);
        zarn_ident *id = nullptr;
        int st = zarn_ident_resolve(ns, c.text, &id, nullptr);
        if (c.ok) {
            ASSERT_EQ(st, 0) << c.text;
            EXPECT_STREQ(id->name, c.last) << c.text;
        } else {
            EXPECT_EQ(st, 3) << c.text;
            // rfind with position 0 can match only at the start of the message, so this is a
            // prefix test.
            EXPECT_EQ(last_message().rfind("Badly formed identifier \"", 0), 0u) << c.text;
        }
    }
}

TEST_F(NamespaceTest, NameComponentLimit)
{
    // The string starts with one component and the loop adds ZARN_IDENT_MAX_COMPONENTS - 1 more,
    // so max sits exactly on the limit and over is one past it.
    std::string max = "p", over, huge;
    for (int i = 1; i < ZARN_IDENT_MAX_COMPONENTS; i++)
        max += ".p";
    over = max + ".p";
    huge = "p";
    for (int i = 1; i < 300000; i++)
        huge += ".p";
    zarn_ident *id = nullptr;
    ASSERT_EQ(zarn_ident_resolve(ns, max.c_str(), &id, nullptr), 0);
    int depth = 0;
    for (zarn_ident *p = id; p; p = p->parent)
        depth++;
    EXPECT_EQ(depth, ZARN_IDENT_MAX_COMPONENTS);
    for (const std::string *text : {&over, &huge}) {
        zarn_error_clear(&zarn_error_cur);
        EXPECT_EQ(zarn_ident_resolve(ns, text->c_str(), &id, nullptr), 3);
        EXPECT_EQ(last_message(), "Identifier has more than 64 components");
    }
    // The same limit has to hold when the name arrives inside a struct declaration, with status 3
    // passed out through the type parser.
    std::string decl = "S[" + huge + "]";
    const char *c = decl.c_str();
    EXPECT_EQ(zarn_type_parse2(ns, &c, nullptr, nullptr), 3);
}

// However deep the tree (built here without the component limit), the
// namespace frees it without running out of stack.
TEST_F(NamespaceTest, DeepTreeIsFreedWithoutRecursion)
{
    zarn_namespace *deep;
    ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &deep), 0);
    zarn_ident *parent = nullptr;
    for (int i = 0; i < 1000000; i++) {
        zarn_ident *id = zarn_ident_new(deep, ZARN_IDENT_NAMED, "p", 1);
        ASSERT_NE(id, nullptr);
        ASSERT_EQ(zarn_ident_append(deep, parent, id), 0);
        if (i % 1000 == 0) { // siblings on the way, to walk across as well as up
            zarn_ident *s = zarn_ident_new(deep, ZARN_IDENT_NAMED, "s", 1);
            ASSERT_EQ(zarn_ident_append(deep, parent, s), 0);
            // Every thousandth level also carries a struct type, so the delete has types to free
            // along with identifiers.
            zarn_type *t = zarn_type_new(deep, s, ZARN_KIND_STRUCT);
            ASSERT_NE(t, nullptr);
        }
        parent = id;
    }
    zarn_namespace_delete(deep);
}

// Levels keep creation order and find every name, first one first, however
// many names they hold.
TEST_F(NamespaceTest, ManyNamesPerLevel)
{
    const int n = 50000;
    std::vector<zarn_ident *> top, below;
    zarn_ident *lvl;
    // "lvl" is resolved before the loop and is therefore the first top-level identifier; n0 is
    // then ns->root->next, where the later walk starts.
    ASSERT_EQ(zarn_ident_resolve(ns, "lvl", &lvl, nullptr), 0);
    for (int i = 0; i < n; i++) {
        std::string a = "n" + std::to_string(i), b = "lvl.n" + std::to_string(i);
        zarn_ident *x, *y;
        ASSERT_EQ(zarn_ident_resolve(ns, a.c_str(), &x, nullptr), 0);
        ASSERT_EQ(zarn_ident_resolve(ns, b.c_str(), &y, nullptr), 0);
        // The same last component on two levels must give two separate identifiers.
        ASSERT_NE(x, y);
        top.push_back(x);
        below.push_back(y);
    }
    zarn_ident *t = ns->root->next, *c = lvl->children;
    for (int i = 0; i < n; i++, t = t->next, c = c->next) {
        ASSERT_EQ(t, top[(size_t)i]);
        ASSERT_EQ(c, below[(size_t)i]);
        std::string a = "n" + std::to_string(i);
        EXPECT_EQ(zarn_ident_lookup(ns->root, a.c_str(), a.size()), top[(size_t)i]);
        EXPECT_EQ(zarn_ident_lookup(lvl->children, a.c_str(), a.size()), below[(size_t)i]);
    }
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(c, nullptr);
    // The loop stops at n49999, so this name is one past the last and must be missing.
    EXPECT_EQ(zarn_ident_lookup(ns->root, "n50000", 6), nullptr);
    // From the middle of a level only the later names are searched.
    EXPECT_EQ(zarn_ident_lookup(top[(size_t)n - 2], "lvl", 3), nullptr);
    EXPECT_EQ(zarn_ident_lookup(top[(size_t)n - 2], "n49999", 6), top[(size_t)n - 1]);
    // Filters repeat their names; the first stays the one found.
    zarn_type *f1 = type("F[1]"), *f2 = type("F[1]");
    ASSERT_NE(f1, f2);
    EXPECT_EQ(zarn_ident_lookup(ns->root, f1->ident->name, f1->ident->name_len), f1->ident);
}

TEST_F(NamespaceTest, BuiltinTypes)
{
    const char *letters = "cChHiIlLqQsb?Yfd";
    // Each entry pairs with the letter at the same index. Kind 12 is left out, so from index 12 on
    // the kind is one more than the index: '?' is kind 13 and 'd' is kind 16.
    unsigned kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16};
    zarn_ident *prev = nullptr;
    for (int i = 0; i < 16; i++) {
        zarn_type *t, *t2;
        ASSERT_EQ(zarn_builtin_type(ns, kinds[i], &t), 0);
        ASSERT_EQ(zarn_builtin_type(ns, kinds[i], &t2), 0);
        EXPECT_EQ(t, t2);
        char nm[4] = {'<', letters[i], '>', 0};
        EXPECT_STREQ(t->ident->name, nm);
        char text[32];
        // Size and alignment come from the type itself, so this proves only that text and fields
        // agree; fixed numbers are checked below for Q and, on 32-bit builds, b.
        snprintf(text, sizeof text, "B[%c,%u,%u]", letters[i], t->size, t->align);
        EXPECT_STREQ(t->text, text);
        EXPECT_EQ(ref(t), std::string(1, letters[i]));
        EXPECT_EQ(name(t), nm);
        if (prev) {
            EXPECT_EQ(prev->next, t->ident); // appended in call order
        }
        prev = t->ident;
    }
    zarn_type *q;
    zarn_builtin_type(ns, ZARN_KIND_U64, &q);
    if (sizeof(void *) == 4) {
        EXPECT_STREQ(q->text, "B[Q,8,4]");
        zarn_type *b;
        zarn_builtin_type(ns, ZARN_KIND_BLOB, &b);
        EXPECT_STREQ(b->text, "B[b,8,4]");
    } else {
        EXPECT_STREQ(q->text, "B[Q,8,8]");
    }
    for (unsigned bad : {12u, 17u, 23u}) {
        zarn_error_clear(&zarn_error_cur);
        zarn_type *t;
        EXPECT_EQ(zarn_builtin_type(ns, bad, &t), 1);
        EXPECT_EQ(last_message(), "Expected builtin type but received " + std::to_string(bad));
    }
}

TEST_F(NamespaceTest, DerivedNamesAreSharedPerNamespace)
{
    // Counts are normalized before the name is built, so 0x10 and 16 lead to one type. The doubled
    // bracket is there because the element's own name is "<i>".
    zarn_type *fa = type("a[i,0x10]");
    EXPECT_STREQ(fa->ident->name, "array<<i>,16>");
    EXPECT_EQ(fa->count, 16u);
    EXPECT_EQ(type("a[i,16]"), fa);

    type("S[x.y,k[k,i]]");
    zarn_type *d = type("D[t[x.y]]");
    // A derived name uses only the last component of its element and is placed under the same
    // parent: x.y gives dict<y> below x.
    EXPECT_STREQ(d->ident->name, "dict<y>");
    EXPECT_EQ(d->ident->parent, find("x"));

    type("S[zarn.setval_q,v[is_set,?]v[value,q]]");
    zarn_type *dyn = type("a[t[zarn.setval_q]]");
    EXPECT_EQ(name(dyn), "zarn.array<setval_q>");
    zarn_type *dyn2;
    ASSERT_EQ(zarn_type_dynarray(find("zarn.setval_q")->type, &dyn2), 0);
    EXPECT_EQ(dyn2, dyn);

    type("S[x,p[n,i,,1]p[s,s,,\"d\"]]");
    zarn_type *p1 = type("P[x,5]");
    EXPECT_EQ(type("P[x,5]"), p1);
    // Omitted arguments are filled from the parameter defaults before naming, so P[x,5] becomes 5
    // and "d", and P[x,,"ab"] becomes 1 and "ab".
    EXPECT_STREQ(p1->ident->name, "instance<x,5,\"d\"");
    EXPECT_STREQ(type("P[x,-5]")->ident->name, "instance<x,-5,\"d\"");
    EXPECT_STREQ(type("P[x,,\"ab\"]")->ident->name, "instance<x,1,\"ab\"");
    // Quote and backslash bytes are escaped so names stay distinct.
    EXPECT_STREQ(type("P[x,1,\"a\\x22,\\x22b\"]")->ident->name, "instance<x,1,\"a\\x22,\\x22b\"");
    EXPECT_STREQ(type("P[x,1,\"\\x00\"]")->ident->name, "instance<x,1,\"\\00\"");
}

TEST_F(NamespaceTest, BasedOn)
{
    type("S[S0,v[a,i]p[n,i,,1]]T[X,t[S0]]T[TS,t[S0]]");
    zarn_type *S = find("S0")->type, *X = find("X")->type, *TS = find("TS")->type;
    zarn_type *I = type("P[S0]");
    EXPECT_TRUE(zarn_type_based_on(X, S));
    EXPECT_TRUE(zarn_type_based_on(I, S));
    // The base is looked through as well, so a struct counts as based on a typedef of itself.
    EXPECT_TRUE(zarn_type_based_on(S, TS));
    EXPECT_TRUE(zarn_type_based_on(type("a[t[X]]"), type("a[t[S0]]")));
    EXPECT_TRUE(zarn_type_based_on(type("a[t[X],4]"), type("a[t[S0],4]")));
    EXPECT_FALSE(zarn_type_based_on(type("a[t[X],4]"), type("a[t[S0],5]")));
    // The relation is one-way: the instance is based on its struct, but not the reverse.
    EXPECT_FALSE(zarn_type_based_on(S, I));
    EXPECT_FALSE(zarn_type_based_on(nullptr, S));
    EXPECT_FALSE(zarn_type_based_on(S, nullptr));
}

TEST_F(NamespaceTest, ReferenceStringsReadBack)
{
    zarn_type *sv = type("S[zarn.setval_q,v[is_set,?]v[value,q]]");
    EXPECT_EQ(ref(sv), "t[zarn.setval_q]");
    zarn_type *dyn;
    ASSERT_EQ(zarn_type_dynarray(sv, &dyn), 0);
    EXPECT_EQ(ref(dyn), "a[t[zarn.setval_q]]");
    EXPECT_EQ(ref(type("a[a[Q],3]")), "a[a[Q],3]");
    type("S[kv,k[k,s]v[v,i]]");
    EXPECT_EQ(ref(type("D[t[kv]]")), "D[t[kv]]");
    // A filter's text reads back too, but parsing it again makes a new type, so it has no place in
    // the identity loop below.
    zarn_type *f = type("F[a > 1]");
    EXPECT_EQ(ref(f), "F[a > 1]");
    type("S[lim,p[limit,Q,,1]]");
    EXPECT_EQ(ref(type("P[lim,7]")), "P[lim,7]");

    // Every structural form parses back to the same type.
    for (const char *t : {"a[t[zarn.setval_q]]", "a[a[Q],3]", "D[t[kv]]", "P[lim,7]"}) {
        zarn_type *ty = type(t);
        std::string r = ref(ty);
        EXPECT_EQ(type(r.c_str()), ty) << t;
    }
}

// Passed to both callbacks as their void argument. When skip is set, the pre callback returns
// nonzero for that type.
struct Walk {
    std::vector<std::string> events;
    zarn_type *skip = nullptr;
};

TEST_F(NamespaceTest, DependencyWalkOrder)
{
    type("S[b,v[z,i]]N[m1]N[m2]");
    zarn_type *a = type("S[a,v[x,t[b],n[m1]]v[y,a[t[b]]],n[m2]]");
    Walk w;
    auto pre = [](zarn_type *t, void *arg, uintptr_t, uintptr_t) -> int {
        Walk *w = (Walk *)arg;
        w->events.push_back("pre " + std::string(t->ident->name));
        return t == w->skip;
    };
    auto post = [](zarn_type *t, void *arg) { ((Walk *)arg)->events.push_back("post " + std::string(t->ident->name)); };
    zarn_type_iter_dep_types(a, pre, post, &w);
    // Shared dependencies are not remembered: b is walked once for x and again below the array of
    // y. An attribute's natures follow its type, and the struct's own natures come last.
    std::vector<std::string> want = {"pre a", "pre b", "pre <i>", "post <i>", "post b", "pre m1", "post m1",
                                     "pre array<b>", "pre b", "pre <i>", "post <i>", "post b", "post array<b>",
                                     "pre m2", "post m2", "post a"};
    EXPECT_EQ(w.events, want);
    w.events.clear();
    w.skip = find("b")->type;
    zarn_type_iter_dep_types(a, pre, post, &w);
    for (const std::string &e : w.events)
        EXPECT_NE(e, "post b");
}

TEST_F(NamespaceTest, AttributeAccess)
{
    zarn_type *s = type("S[s,v[a,i]k[b,s]K[c,i]p[d,i,,2]]T[ts,t[s]]");
    zarn_type *ts = find("ts")->type;
    zarn_attr_iter it;
    // Indexes follow declaration order across all four attribute forms, and the typedef ts gives
    // the attributes of s.
    std::string names;
    for (zarn_attr *a = zarn_type_first_attr(ts, &it); a; a = zarn_type_next_attr(&it))
        names += a->ident->name;
    EXPECT_EQ(names, "abcd");
    EXPECT_EQ(zarn_type_attr_by_index(ts, 3)->ident->name, std::string("d"));
    EXPECT_EQ(zarn_type_attr_by_index(s, 4), nullptr);
    EXPECT_EQ(zarn_type_attr_by_name(ts, "c")->index, 2u);
    EXPECT_EQ(zarn_type_attr_by_name(s, "zz"), nullptr);
    EXPECT_EQ(zarn_type_first_attr(type("S[e]"), &it), nullptr);
}

TEST_F(NamespaceTest, NatureSearch)
{
    type("N[zarn.LABEL,v[text,s]]N[zarn.setting]");
    zarn_type *s = type("S[w,v[heap,Q,n[zarn.LABEL,\"Heap Size\"]]v[r,?,n[zarn.setting],1]]");
    zarn_nature_node *n = zarn_find_nature_str(attr(s, "heap")->ident, "t[zarn.LABEL]");
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->args, nullptr);
    // The A link of the argument list is its first element cell, and that cell's a holds the
    // expression. For a string expression, b points at the text.
    zarn_expr *arg = (zarn_expr *)ZARN_EXPR_A(n->args)->a;
    EXPECT_EQ(arg->op, (uint32_t)ZARN_EXPR_STRING);
    EXPECT_STREQ((const char *)arg->b, "Heap Size");
    EXPECT_EQ(zarn_find_nature_str(attr(s, "heap")->ident, "t[zarn.setting]"), nullptr);

    // A nature on a typedef is found from an attribute of that type.
    type("T[counter,Q,n[zarn.setting]]");
    zarn_type *s2 = type("S[w2,v[c,t[counter]]]");
    EXPECT_NE(zarn_find_nature_str(attr(s2, "c")->ident, "t[zarn.setting]"), nullptr);

    zarn_error_clear(&zarn_error_cur);
    EXPECT_EQ(zarn_find_nature_str(attr(s2, "c")->ident, "t[undeclared]"), nullptr);
    // Searching for an unknown name still creates its identifier, though the search itself finds
    // nothing.
    EXPECT_NE(find("undeclared"), nullptr);
    EXPECT_EQ(zarn_error_cur.code, 0); // the search leaves no error behind
}

TEST_F(NamespaceTest, TypedefCyclesAreRefused)
{
    EXPECT_EQ(parse("T[a,t[a]]"), 11);
    EXPECT_EQ(parse("T[c,t[d]]"), 11); // d undeclared: pending
    EXPECT_EQ(parse("T[d,t[c]]"), 11); // would close the loop
    // Pending and refused typedefs both return 11, so the types tell them apart: c keeps a type
    // waiting on d, while d gets none because d to c to d would loop.
    EXPECT_EQ(find("d")->type, nullptr);
    zarn_type *c = find("c")->type;
    ASSERT_NE(c, nullptr);
    zarn_type *i;
    zarn_builtin_type(ns, ZARN_KIND_S32, &i);
    // Queries on the unfinished chain must end with a negative answer.
    EXPECT_FALSE(zarn_type_based_on(c, i));
    EXPECT_EQ(zarn_find_nature_str(find("c"), "t[zz]"), nullptr);
    EXPECT_EQ(zarn_type_attr_by_name(c, "x"), nullptr);
    EXPECT_EQ(zarn_type_look_through(c), nullptr);
}

} // namespace

namespace {

TEST_F(NamespaceTest, CreateWithoutAllocatorFails)
{
    // Starting from a non-null pointer proves that the failing call itself writes null.
    zarn_namespace *n = (zarn_namespace *)1;
    EXPECT_EQ(zarn_namespace_create(nullptr, &n), 2);
    EXPECT_EQ(n, nullptr);
    zarn_namespace_delete(nullptr);
}

TEST_F(NamespaceTest, ValueContexts)
{
    EXPECT_EQ(zarn_value_context_create(nullptr), nullptr);
    zarn_value_context *root = zarn_value_context_create(zarn_stdlib_allocator);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->ns, nullptr);
    EXPECT_EQ(root->index_mode, 0u);
    root->ns = ns;
    root->index_mode = 2;
    zarn_value_context *child = zarn_value_context_add(root);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent, root);
    EXPECT_EQ(child->ns, ns);
    EXPECT_EQ(child->index_mode, 2u);
    // Deleting a context returns its parent, so a chain is unwound from the innermost child until
    // null comes back.
    EXPECT_EQ(zarn_value_context_delete(child), root);
    EXPECT_EQ(zarn_value_context_delete(root), nullptr);
}

} // namespace
