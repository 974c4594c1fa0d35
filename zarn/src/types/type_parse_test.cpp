#include <stddef.h>

#include "types_test_util.h"
#include "zarn_fault_alloc.h"

namespace {

using ParseTest = TypesTest;

TEST_F(ParseTest, FailureStatusesAndMessages)
{
    struct Case { const char *text; int status; const char *message; } cases[] = {
        {"Z", 3, "Unknown type identifier 'Z'"},
        {"t(x)", 3, "expected '[' before '(x)'"},
        {"S[x,v[a,i]", 3, "expected ']' before ''"},
        {"T[x]", 3, "expected ',' before ']'"},
        {"B[i,x,4]", 3, "Failed parsing builtin type string"},
        {"B[i,4]", 3, "Failed parsing builtin type string"},
        {"F(a)", 3, "Expected '[' in filter definition"},
        {"F[a", 3, "Expected ']' in filter definition"},
        {"F[)]", 3, "error parsing filter definition expression"},
        {"P(x)", 3, "Expected '[' in instance reference"},
        {"S[n,v[a,i,n(x)]]", 3, "Expected '[' in nature list"},
        {"S[n,v[a,i,n[x)]]", 3, "Expected ']' in nature list"},
        {"S[y,v[a,Q]]S[z,v[a,t[y.]]]", 3, "Error building type at 'y.]]]'"},
        {"S[x,v[a,i,5]]", 3, "expected ']' before '5]]'"},
        {"P[nostruct]", 3, ""},
        {"a[S[x]]", 3, ""},
        {"a[i,]", 3, ""},
        {"a[i,-]", 3, ""},
        {"a[i,-1]", 3, ""},
        {"a[i, 5]", 3, ""},
        {"a[i,4294967296]", 3, ""},
        {"S[x,q[a,i]]", 3, "expected ']' before 'q[a,i]]'"},
        {"S[x,v(a,i)]", 3, ""},
        {"S[k1,v[a,i]]D[t[k1]]", 11, ""},
        {"N[k2,k[a,i]]D[t[k2]]", 11, ""},
        {"t[undeclared]", 11, ""},
    };
    for (const Case &c : cases) {
        zarn_error_clear(&zarn_error_cur);
        zarn_namespace *fresh;
        ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &fresh), 0);
        const char *cur = c.text;
        zarn_type *t = (zarn_type *)1;
        EXPECT_EQ(zarn_type_parse2(fresh, &cur, nullptr, &t), c.status) << c.text;
        EXPECT_EQ(t, nullptr) << c.text;
        if (c.status != 11) {
            EXPECT_EQ(cur, c.text) << c.text; // the cursor does not move on failure
        }
        if (*c.message) {
            bool found = false;
            for (uint32_t m = 0; m < zarn_error_cur.count; m++)
                found |= std::string(zarn_error_cur.messages[m]) == c.message;
            EXPECT_TRUE(found) << c.text << ": " << last_message();
        } else {
            EXPECT_EQ(zarn_error_cur.count, 0u) << c.text << ": " << last_message();
        }
        // A failing filter expression keeps the expression parser's code.
        EXPECT_EQ(zarn_error_cur.code, c.text[0] == 'F' && c.text[2] == ')' ? 17 : c.status) << c.text;
        zarn_namespace_delete(fresh);
    }
    const char *null_text = nullptr;
    EXPECT_EQ(zarn_type_parse2(ns, &null_text, nullptr, nullptr), 3);
}

TEST_F(ParseTest, ForwardReferencesInOneCall)
{
    zarn_type *b = type("S[a,v[x,t[b]]]S[b,v[y,i]]");
    zarn_type *a = find("a")->type;
    EXPECT_EQ(b, find("b")->type);
    EXPECT_EQ(a->size, 4u);
    EXPECT_EQ(a->align, 4u);
    EXPECT_STREQ(a->text, "S[a,v[x,t[b]]]");
    EXPECT_STREQ(b->text, "S[b,v[y,i]]");
}

TEST_F(ParseTest, ForwardReferencesAcrossCallsStayUnusable)
{
    EXPECT_EQ(parse("S[a,v[x,t[b]]]"), 11);
    zarn_type *a = find("a")->type;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->align, 0u);
    type("S[b,v[y,i]]");
    EXPECT_EQ(a->align, 0u);
    EXPECT_EQ(parse("t[a]"), 11);
    EXPECT_EQ(parse("S[a,v[x,t[b]]]"), 11); // identical redeclaration of an unlaid type
    zarn_value *v = (zarn_value *)1;
    EXPECT_EQ(zarn_value_create2(a, nullptr, &v), 11);
    EXPECT_EQ(v, nullptr);
}

TEST_F(ParseTest, PassLimit)
{
    auto chain = [](int k) {
        std::string s;
        for (int i = 1; i < k; i++)
            s += "S[a" + std::to_string(i) + ",v[x,t[a" + std::to_string(i + 1) + "]]]";
        return s + "S[a" + std::to_string(k) + ",v[x,i]]";
    };
    EXPECT_EQ(parse(chain(11).c_str()), 0);
    zarn_namespace_delete(ns);
    ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &ns), 0);
    EXPECT_EQ(parse(chain(12).c_str()), 11);
}

struct CAll {
    char a;
    char *b;
    zarn_blob c;
    zarn_dict d;
    zarn_dynarray e;
    char f[3];
    double g;
};
struct CMixed {
    char a;
    long long b;
    char c;
};
struct CFix {
    short a;
    long long b[2];
    int c;
};

TEST_F(ParseTest, LayoutMatchesTheCompiler)
{
    type("S[kv,k[k,i]v[v,s]]");
    zarn_type *y = type("S[y,v[a,c]v[b,s]v[c,b]v[d,D[t[kv]]]v[e,a[i]]v[f,a[c,3]]v[g,d]]");
    const char *names[] = {"a", "b", "c", "d", "e", "f", "g"};
    size_t want[] = {offsetof(CAll, a), offsetof(CAll, b), offsetof(CAll, c), offsetof(CAll, d),
                     offsetof(CAll, e), offsetof(CAll, f), offsetof(CAll, g)};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(attr(y, names[i])->offset, want[i]) << names[i];
    EXPECT_EQ(y->size, sizeof(CAll));
    struct Probe { char c; CAll x; };
    EXPECT_EQ(y->align, (uint32_t)offsetof(Probe, x));
    if (sizeof(void *) == 4) {
        size_t i386[] = {0, 4, 8, 16, 32, 44, 48};
        for (int i = 0; i < 7; i++)
            EXPECT_EQ(attr(y, names[i])->offset, i386[i]) << names[i];
        EXPECT_EQ(y->size, 56u);
        EXPECT_EQ(y->align, 4u);
    }

    zarn_type *x = type("S[x,v[a,c]v[b,q]v[c,c]]");
    EXPECT_EQ(attr(x, "b")->offset, offsetof(CMixed, b));
    EXPECT_EQ(attr(x, "c")->offset, offsetof(CMixed, c));
    EXPECT_EQ(x->size, sizeof(CMixed));
    if (sizeof(void *) == 4) {
        EXPECT_EQ(attr(x, "b")->offset, 4u);
        EXPECT_EQ(attr(x, "c")->offset, 12u);
        EXPECT_EQ(x->size, 16u);
        EXPECT_EQ(x->align, 4u);
    }
    zarn_type *f = type("S[fx,v[a,h]v[b,a[q,2]]v[c,i]]");
    EXPECT_EQ(attr(f, "b")->offset, offsetof(CFix, b));
    EXPECT_EQ(attr(f, "c")->offset, offsetof(CFix, c));
    EXPECT_EQ(f->size, sizeof(CFix));

    zarn_type *e = type("S[e]");
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->align, 1u);
    type("N[y2]");
    zarn_type *e2 = type("S[e2,,n[y2]]");
    ASSERT_NE(find("e2")->natures, nullptr);
    EXPECT_EQ(find("e2")->natures->ident, find("y2"));
    EXPECT_EQ(e2->size, 0u);
    // K and p attributes take no storage.
    zarn_type *kp = type("S[kp,v[a,c]K[b,q]p[c,q,,1]v[d,c]]");
    EXPECT_EQ(attr(kp, "d")->offset, 1u);
    EXPECT_EQ(kp->size, 2u);
}

// Size and alignment of every form: i386 is fixed by the wire and the
// peers' headers (8-byte scalars 4-aligned), x86-64 follows its own ABI.
TEST_F(ParseTest, LayoutTableOnBothAbis)
{
    struct Row { const char *text; uint32_t size32, align32, size64, align64; } rows[] = {
        {"c", 1, 1, 1, 1},
        {"C", 1, 1, 1, 1},
        {"h", 2, 2, 2, 2},
        {"H", 2, 2, 2, 2},
        {"i", 4, 4, 4, 4},
        {"I", 4, 4, 4, 4},
        {"l", 4, 4, 4, 4},
        {"L", 4, 4, 4, 4},
        {"q", 8, 4, 8, 8},
        {"Q", 8, 4, 8, 8},
        {"s", 4, 4, 8, 8},
        {"b", 8, 4, 16, 8},
        {"?", 4, 4, 4, 4},
        {"Y", 4, 4, 4, 4},
        {"f", 4, 4, 4, 4},
        {"d", 8, 4, 8, 8},
        {"S[kv,k[k,i]v[v,s]]", 8, 4, 16, 8},
        {"D[t[kv]]", 16, 4, 24, 8},
        {"a[i]", 12, 4, 16, 8},
        {"a[d,3]", 24, 4, 24, 8},
        {"a[c,0]", 0, 1, 0, 1},
        {"F[1]", 0, 1, 0, 1},
        {"S[e]", 0, 1, 0, 1},
        {"S[hc,v[a,h]v[b,c]]", 4, 2, 4, 2},
        {"S[cq,v[a,c]v[b,q]v[c,c]]", 16, 4, 24, 8},
        {"S[cd,v[a,c]v[b,d]]", 12, 4, 16, 8},
        {"S[cs,v[a,c]v[b,s]]", 8, 4, 16, 8},
        {"S[cb,v[a,c]v[b,b]]", 12, 4, 24, 8},
        {"S[ca,v[a,c]v[b,a[i]]]", 16, 4, 24, 8},
        {"S[cD,v[a,c]v[b,D[t[kv]]]]", 20, 4, 32, 8},
        {"S[cn,v[a,c]v[b,t[cq]]]", 20, 4, 32, 8},
        {"S[cf,v[a,c]v[b,a[q,2]]v[c,c]]", 24, 4, 32, 8},
        {"N[nq,v[a,c]v[b,q]]", 12, 4, 16, 8},
        {"S[cN,v[a,c]v[b,t[nq]]]", 16, 4, 24, 8},
        {"T[td,d]", 8, 4, 8, 8},
        {"S[ct,v[a,c]v[b,t[td]]]", 12, 4, 16, 8},
        {"S[pq,v[a,c]p[n,i,,1]]P[pq]", 1, 1, 1, 1},
        {"S[cp,v[a,c]v[b,P[cq]]]", 20, 4, 32, 8},
    };
    const bool i386 = sizeof(void *) == 4;
    for (const Row &r : rows) {
        zarn_type *t = type(r.text);
        ASSERT_NE(t, nullptr) << r.text;
        EXPECT_EQ(t->size, i386 ? r.size32 : r.size64) << r.text;
        EXPECT_EQ(t->align, i386 ? r.align32 : r.align64) << r.text;
    }
}

TEST_F(ParseTest, ProcessorTypeStringsLayOutAndRedeclareIdentically)
{
    const char *texts[] = {
        "S[zarn.setval_q,v[is_set,?]v[value,q]]",
        "S[sysinfo_row,k[key,s]v[value,s]]D[t[sysinfo_row]]",
        "N[zarn.SUM,,n[zarn.AGGREGATE_TYPE]]",
        "N[zarn.TABLE_NAME,v[name,s]]",
        "S[zarn.mm_no_delta,,n[zarn.PRIVATE]]",
        "S[zarn.skipcount,v[value,Q]p[limit,Q,,1]]",
        "N[zarn.setting]N[zarn.setting_result]"
        "S[tcf_upload.workarea,v[buffer_size,L,n[zarn.setting],16000]v[stream_version,I]v[vs_id,s,n[zarn.setting_result]]]",
        "S[zarn.mm_delta_entry,v[start_addr,Q]v[len,Q]v[file_offset,Q]v[file_name,s]]",
        "B[i,4,4]",
        "F[1 == 1]",
    };
    for (const char *t : texts) {
        zarn_type *ty = type(t);
        ASSERT_NE(ty, nullptr) << t;
        EXPECT_NE(ty->align, 0u) << t;
        zarn_type *again = nullptr;
        if (t[0] != 'F') {
            EXPECT_EQ(parse(t, &again), 0) << t; // identical redeclaration
            EXPECT_EQ(again, ty) << t;
        }
    }
    zarn_type *w = find("tcf_upload.workarea")->type;
    zarn_expr *d = attr(w, "buffer_size")->ident->expr;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(zarn_expr_lit_value(d), 16000u);
}

TEST_F(ParseTest, Redeclaration)
{
    zarn_type *x = type("S[x,v[a,i]]");
    EXPECT_EQ(type("S[x,v[a,i]]"), x);
    EXPECT_EQ(parse("S[x,v[a,I]]"), 12);
    EXPECT_EQ(parse("S[x,k[a,i]]"), 12);
    EXPECT_EQ(parse("S[x,v[a,i]v[b,i]]"), 12);
    EXPECT_EQ(parse("N[x,v[a,i]]"), 12); // the kind counts too
    EXPECT_EQ(parse("T[x,i]"), 12);
    // Defaults compare as written, not as resolved.
    zarn_type *d = type("S[d,v[a,i,,5]v[b,Q,,-1]v[c,?,,5]]");
    EXPECT_EQ(type("S[d,v[a,i,,5]v[b,Q,,-1]v[c,?,,5]]"), d);
    EXPECT_EQ(parse("S[d,v[a,i,,6]v[b,Q,,-1]v[c,?,,5]]"), 12);
    type("N[m]N[m2]");
    zarn_type *n = type("S[n,v[a,i,n[m]],n[m2]]");
    EXPECT_EQ(type("S[n,v[a,i,n[m]],n[m2]]"), n);
    EXPECT_EQ(parse("S[n,v[a,i,n[m2]],n[m2]]"), 12);
    EXPECT_EQ(parse("S[n,v[a,i,n[m]],n[m]]"), 12);
    zarn_type *td = type("T[td,i,n[m]]");
    EXPECT_EQ(type("T[td,i,n[m]]"), td);
    EXPECT_EQ(parse("T[td,I,n[m]]"), 12);
    EXPECT_EQ(parse("T[td,i]"), 12);
    EXPECT_EQ(parse("S[td]"), 12);
}

TEST_F(ParseTest, Defaults)
{
    type("N[zarn.setting]");
    zarn_type *s = type("S[w,v[rewind,?,n[zarn.setting],1]v[name,s,,\"abc\"]]");
    zarn_expr *d = attr(s, "rewind")->ident->expr;
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->type, nullptr);
    EXPECT_EQ(zarn_expr_lit_value(d), 1u);
    // A default that cannot take the attribute's type is refused.
    EXPECT_EQ(parse("S[bad,v[a,i,,\"hello\"]]"), 11);
}

TEST_F(ParseTest, InstanceReferences)
{
    type("S[zarn.skipcount,v[value,Q]p[limit,Q,,1]]");
    zarn_type *p0 = type("P[zarn.skipcount]");
    EXPECT_EQ(p0->kind, (uint32_t)ZARN_KIND_INSTANCE);
    zarn_type *sk = find("zarn.skipcount")->type;
    EXPECT_EQ(p0->size, sk->size);
    zarn_expr *v = zarn_param_value_get(p0, "limit");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(zarn_expr_lit_value(v), 1u);
    zarn_type *p5 = type("P[zarn.skipcount,5]");
    EXPECT_NE(p5, p0);
    EXPECT_EQ(zarn_expr_lit_value(zarn_param_value_get(p5, "limit")), 5u);
    EXPECT_EQ(zarn_expr_lit_value(zarn_param_value_get(sk, "limit")), 1u);
    EXPECT_EQ(zarn_param_value_get(p5, "value"), nullptr);
    EXPECT_EQ(parse("P[zarn.skipcount,\"x\"]"), 3);
    EXPECT_EQ(first_message(), "error building settings for instance reference");

    type("S[two,p[a,i,,3]p[b,i,,4]p[c,s]]");
    zarn_type *t = type("P[two,,7,\"z\"]");
    EXPECT_EQ(zarn_expr_lit_value(zarn_param_value_get(t, "a")), 3u);
    EXPECT_EQ(zarn_expr_lit_value(zarn_param_value_get(t, "b")), 7u);
    EXPECT_EQ(parse("P[two]"), 3); // c has no default
    type("S[pi,v[a,i]]");
    EXPECT_EQ(parse("P[pi,5]"), 3); // no p attribute takes it
}

TEST_F(ParseTest, CursorAndStopSet)
{
    const char *text = "i,q";
    const char *c = text;
    zarn_type *t;
    ASSERT_EQ(zarn_type_parse2(ns, &c, ",", &t), 0);
    EXPECT_EQ(c, text + 1);
    EXPECT_STREQ(t->ident->name, "<i>");
    c = ",x";
    ASSERT_EQ(zarn_type_parse2(ns, &c, ",", &t), 0);
    EXPECT_EQ(t, nullptr);
    const char *r = "a[Q]}";
    zarn_ident *id;
    ASSERT_EQ(zarn_type_ref_parse(ns, &r, &id), 0);
    EXPECT_EQ(*r, '}');
    ASSERT_NE(id->type, nullptr);
    // A type literal does not spoil the type for later declarations.
    zarn_type *s = type("S[later,v[x,a[Q]]]");
    EXPECT_NE(s->align, 0u);
    const char *bad = "S[x]";
    EXPECT_EQ(zarn_type_ref_parse(ns, &bad, &id), 3);
}

TEST_F(ParseTest, HostileSizes)
{
    EXPECT_EQ(parse("S[e,v[a,a[q,0x20000000]]]"), 11);
    EXPECT_EQ(parse("a[a[a[q,0x10000],0x10000],0x10]"), 11);
    EXPECT_EQ(parse("S[big,v[a,a[c,0xFFFFFFF0]]v[b,a[c,0x20]]]"), 11);
    EXPECT_EQ(parse("S[huge,v[x,a[Q,1000000000000]]]"), 3); // a count past 32 bits
    EXPECT_EQ(parse("a[a[Q,65536],8192]"), 11);             // 2^32 bytes exactly
    EXPECT_EQ(parse("S[pad,v[a,c]v[b,a[i,0x3FFFFFFF]]]"), 11); // fits only without the padding
    zarn_type *ok = type("a[c,0xFFFFFFFF]");
    EXPECT_EQ(ok->size, 0xFFFFFFFFu);
}

std::string repeat(const std::string &t, int n)
{
    std::string s;
    s.reserve(t.size() * (size_t)n);
    for (int i = 0; i < n; i++)
        s += t;
    return s;
}

bool has_message(const std::string &m)
{
    for (uint32_t i = 0; i < zarn_error_cur.count; i++)
        if (m == zarn_error_cur.messages[i])
            return true;
    return false;
}

TEST_F(ParseTest, NestingLimit)
{
    const int max = ZARN_TYPE_MAX_NESTING;
    const std::string nested = "Type description nested deeper than 64 levels";
    const std::string value = "Value type nested deeper than 64 levels";
    auto arrays = [](int n, const char *inner) { return repeat("a[", n) + inner + repeat("]", n); };
    // Chains of structs, one per declaration: each level adds one to the
    // nesting of a value without nesting the text.
    auto chain = [](int n) {
        std::string s = "S[z0,v[x,i]]";
        for (int i = 1; i < n; i++)
            s += "S[z" + std::to_string(i) + ",v[x,t[z" + std::to_string(i - 1) + "]]]";
        return s;
    };
    struct Case { std::string text; int status; std::string message; } cases[] = {
        {arrays(max, "i"), 0, ""},
        {"T[td," + arrays(max - 1, "i") + "]", 0, ""},
        {arrays(max + 1, "i"), 3, nested},
        {arrays(100000, "i"), 3, nested},
        {"S[x,v[a," + arrays(max - 1, "i") + "]]", 0, ""},
        {"S[x,v[a," + arrays(max, "i") + "]]", 3, nested},
        {"T[td," + arrays(max - 1, "i") + "]S[x,v[a,t[td]]]S[y,v[b,t[x]]]", 3, value},
        {"T[td," + arrays(max + 1, "i") + "]", 3, nested},
        {repeat("F[{", 20000) + "i" + repeat("}]", 20000), 3, nested},
        {repeat("F[{", max) + "i" + repeat("}]", max), 0, ""},
        {repeat("B[", 100000), 3, nested},
        {repeat("D[", 100000), 3, nested},
        {"S[k,k[a,i]]S[x,v[a," + arrays(max - 3, "D[t[k]]") + "]]", 0, ""},
        {"S[k,k[a,i]]S[x,v[a," + arrays(max - 2, "D[t[k]]") + "]]", 3, value},
        {chain(max), 0, ""},
        {chain(max + 1), 3, value},
    };
    for (const Case &c : cases) {
        zarn_error_clear(&zarn_error_cur);
        zarn_namespace *fresh;
        ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &fresh), 0);
        const char *cur = c.text.c_str();
        zarn_type *t = nullptr;
        EXPECT_EQ(zarn_type_parse2(fresh, &cur, nullptr, &t), c.status) << c.text.substr(0, 80);
        if (c.status) {
            EXPECT_TRUE(has_message(c.message)) << c.text.substr(0, 80) << ": " << last_message();
        } else {
            ASSERT_NE(t, nullptr) << c.text.substr(0, 80) << ": " << last_message();
            EXPECT_LE(t->nesting, (uint32_t)max);
        }
        zarn_namespace_delete(fresh);
    }
}

TEST_F(ParseTest, NestingLimitOfRunTimeTypes)
{
    zarn_type *deep = type((repeat("a[", ZARN_TYPE_MAX_NESTING) + "i" + repeat("]", ZARN_TYPE_MAX_NESTING)).c_str());
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->nesting, (uint32_t)ZARN_TYPE_MAX_NESTING);
    zarn_type *dyn = nullptr;
    EXPECT_EQ(zarn_type_dynarray(deep, &dyn), 3);
    EXPECT_EQ(dyn, nullptr);
    EXPECT_EQ(last_message(), "Value type nested deeper than 64 levels");
    zarn_array list;
    zarn_array_init(&list, zarn_stdlib_allocator, sizeof(zarn_attr));
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, deep->ident, "a", nullptr, &list), 0);
    zarn_type *rt = nullptr;
    EXPECT_EQ(zarn_value_struct_create("run.deep", ns, &list, nullptr, &rt), 3);
    EXPECT_EQ(list.count, 1u); // left with the caller
    zarn_value_attr_list_release(&list);
    // One level less fits.
    zarn_type *shallow = type((repeat("a[", ZARN_TYPE_MAX_NESTING - 1) + "i" +
                               repeat("]", ZARN_TYPE_MAX_NESTING - 1)).c_str());
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, shallow->ident, "a", nullptr, &list), 0);
    ASSERT_EQ(zarn_value_struct_create("run.shallow", ns, &list, nullptr, &rt), 0);
    EXPECT_EQ(rt->nesting, (uint32_t)ZARN_TYPE_MAX_NESTING);
    ASSERT_EQ(zarn_type_dynarray(shallow, &dyn), 0);
    EXPECT_EQ(dyn->nesting, (uint32_t)ZARN_TYPE_MAX_NESTING);
}

TEST_F(ParseTest, RunTimeStructRoundTrip)
{
    type("S[kv,k[k,i]v[v,s]]N[zarn.LABEL,v[text,s]]N[tag]");
    zarn_type *i, *s, *q;
    zarn_builtin_type(ns, ZARN_KIND_S32, &i);
    zarn_builtin_type(ns, ZARN_KIND_STRING, &s);
    zarn_builtin_type(ns, ZARN_KIND_U64, &q);
    zarn_type *dyn;
    ASSERT_EQ(zarn_type_dynarray(s, &dyn), 0);
    zarn_type *fix = type("a[Q,3]");
    zarn_type *lab = find("zarn.LABEL")->type;
    (void)lab;
    // A nature with arguments: parse one onto a scratch declaration.
    zarn_type *scratch = type("S[scratch,v[x,i,n[zarn.LABEL,\"a\\x22b\",5,-2]n[tag]]]");
    zarn_nature_node *nat = attr(scratch, "x")->ident->natures;

    zarn_array list;
    zarn_array_init(&list, zarn_stdlib_allocator, sizeof(zarn_attr));
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_K, i->ident, "id", nullptr, &list), 0);
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, s->ident, "name", nat, &list), 0);
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, dyn->ident, "names", nullptr, &list), 0);
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, fix->ident, "three", nullptr, &list), 0);
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, q->ident, "big", nullptr, &list), 0);
    zarn_type *rt;
    ASSERT_EQ(zarn_value_struct_create("run.row", ns, &list, nat->next, &rt), 0);
    EXPECT_EQ(list.count, 0u);
    EXPECT_STREQ(rt->text, "S[run.row,k[id,i]v[name,s,n[zarn.LABEL,\"a\\x22b\",5,-2]n[tag]]v[names,a[s]]"
                           "v[three,a[Q,3]]v[big,Q],n[tag]]");

    zarn_namespace *other;
    ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &other), 0);
    const char *pre = "N[zarn.LABEL,v[text,s]]N[tag]";
    ASSERT_EQ(zarn_type_parse2(other, &pre, nullptr, nullptr), 0);
    const char *c = rt->text;
    zarn_type *back;
    ASSERT_EQ(zarn_type_parse2(other, &c, nullptr, &back), 0) << last_message();
    EXPECT_EQ(back->size, rt->size);
    EXPECT_EQ(back->align, rt->align);
    for (uint32_t k = 0; k < rt->count; k++)
        EXPECT_EQ(back->attrs[k].offset, rt->attrs[k].offset) << k;
    EXPECT_STREQ(back->text, rt->text);
    zarn_namespace_delete(other);

    // A mismatching redeclaration leaves the list with the caller.
    ASSERT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, i->ident, "id", nullptr, &list), 0);
    EXPECT_EQ(zarn_value_struct_create("run.row", ns, &list, nullptr, &rt), 12);
    EXPECT_EQ(list.count, 1u);
    zarn_value_attr_list_release(&list);

    // No attributes but a nature: the text keeps the empty attribute slot.
    zarn_type *empty;
    ASSERT_EQ(zarn_value_struct_create("run.empty", ns, &list, nat->next, &empty), 0);
    EXPECT_STREQ(empty->text, "S[run.empty,,n[tag]]");
    EXPECT_EQ(empty->align, 1u);
    zarn_namespace *third;
    ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &third), 0);
    const char *et = empty->text;
    EXPECT_EQ(zarn_type_parse2(third, &et, nullptr, nullptr), 0);
    zarn_namespace_delete(third);

    // Unlaid attribute types are refused.
    EXPECT_EQ(parse("S[un,v[a,t[nothing]]]"), 11);
    EXPECT_EQ(zarn_value_attr_list_add_ident(ZARN_ATTR_V, find("un"), "u", nullptr, &list), 11);
    EXPECT_EQ(zarn_value_struct_create("bad name", ns, &list, nullptr, &rt), 3);
}

class ParseFaultTest : public TypesTest {};

TEST_F(ParseFaultTest, AllocationFailureSweep)
{
    const char *text = "N[zarn.setting]S[kv,k[k,s]v[v,s,n[zarn.setting],\"d\"]]D[t[kv]]S[lim,v[a,i]p[limit,Q,,1]]"
                       "P[lim,7]T[td,t[kv],n[zarn.setting]]S[all,v[d,D[t[kv]]]v[e,a[t[kv]]]v[f,a[i,3]]v[g,t[td]]"
                       "v[h,P[lim]]]F[a > 1]";
    auto sweep = [&](zarn_test::FaultAllocator &fa) -> int {
        zarn_namespace *n;
        int st = zarn_namespace_create(fa.table(), &n);
        if (st)
            return st;
        const char *c = text;
        zarn_type *t;
        st = zarn_type_parse2(n, &c, nullptr, &t);
        zarn_namespace_delete(n);
        zarn_error_clear(&zarn_error_cur);
        return st;
    };
    EXPECT_TRUE(zarn_test::fault_sweep(sweep));
}

} // namespace
