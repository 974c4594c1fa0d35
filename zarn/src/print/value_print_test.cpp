#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include <zarn/zarn_print.h>

#include "types_test_util.h"

namespace {

class ValuePrint : public TypesTest {
protected:
    void SetUp() override
    {
        TypesTest::SetUp();
        type("N[zarn.PRIVATE]N[zarn.ADDRESS]N[zarn.LABEL,v[label,s]]N[zarn.INVERT]"
             "N[zarn.INVERTABLE]N[AGGREGATOR_TABLE]N[zarn.AGGREGATE_TYPE]"
             "N[zarn.SET,,n[zarn.AGGREGATE_TYPE]]S[zarn.setval_q,v[is_set,?]v[value,q]]");
    }
    void TearDown() override
    {
        for (zarn_value *v : values_)
            zarn_value_delete(v);
        TypesTest::TearDown();
    }
    zarn_value *value(zarn_type *t, const char *init)
    {
        zarn_expr *e = nullptr;
        if (init) {
            zarn_value_context *ctx = zarn_value_context_create(zarn_stdlib_allocator);
            ctx->ns = ns;
            const char *c = init;
            EXPECT_EQ(zarn_expr_parse(ctx, &c, &e), 0) << init;
            zarn_value_context_delete(ctx);
        }
        zarn_value *v = nullptr;
        EXPECT_EQ(zarn_value_create2(t, e, &v), 0) << init;
        zarn_expr_free(zarn_stdlib_allocator, e);
        values_.push_back(v);
        return v;
    }
    static std::string print(zarn_ident *id, zarn_type *t, const void *data,
                             const zarn_value_print_options *o)
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        zarn_value_print(f, id, t, data, o);
        fclose(f);
        std::string s(buf, len);
        free(buf);
        return s;
    }
    std::string print(const char *ty, const char *init, const zarn_value_print_options *o)
    {
        zarn_type *t = type(ty);
        zarn_value *v = value(t, init);
        return v ? print(nullptr, t, zarn_value_data(v), o) : "<no value>";
    }
    std::vector<zarn_value *> values_;
};

std::string sp(size_t n) { return std::string(n, ' '); }
std::string dash(size_t n) { return std::string(n, '-'); }

const zarn_value_print_options k_plain = {0, 0, 0, -1, 0};
const zarn_value_print_options k_dec = {0, 0, 10, -1, 0};
const zarn_value_print_options k_hex = {0, 0, 16, -1, 0};
const zarn_value_print_options k_labels = {0, 1, 0, -1, 0};
const zarn_value_print_options k_typed = {0, 1, 0, -1, 1};
const zarn_value_print_options k_private = {1, 1, 0, -1, 0};
const zarn_value_print_options k_w0 = {0, 0, 0, 0, 0};
const zarn_value_print_options k_w4 = {0, 0, 0, 4, 0};
const zarn_value_print_options k_w8 = {0, 0, 0, 8, 0};
const zarn_value_print_options k_w40 = {0, 0, 0, 40, 0};
const zarn_value_print_options k_print = {0, 1, 16, -1, 1};

TEST_F(ValuePrint, Table)
{
    std::string hundred = "[";
    for (int i = 0; i < 100; i++)
        hundred += (i ? "," : "") + std::to_string(i + 1);
    hundred += "]";
    struct Case {
        const char *type;
        const char *init;
        const zarn_value_print_options *opt;
        std::string want;
    } cases[] = {
        {"S[pa,v[a,Q,n[zarn.ADDRESS]]]", "[4096]", &k_plain, "0x1000"},
        {"S[pa,v[a,Q,n[zarn.ADDRESS]]]", "[4096]", &k_dec, "4096"},
        {"S[pa,v[a,Q,n[zarn.ADDRESS]]]", "[0]", &k_plain, "0"},
        {"i", "-1", &k_hex, "0xffffffffffffffff"},
        {"i", "-1", &k_plain, "-1"},
        {"c", "-2", &k_plain, "-2"},
        {"H", "65535", &k_hex, "0xffff"},
        {"q", "-5", nullptr, "-5"},
        {"i", "42", &k_w0, sp(8) + "42"},
        {"Q", "42", &k_w0, sp(13) + "42"},
        {"?", "1", &k_plain, "true"},
        {"?", "0", &k_w8, "   false"},
        {"d", nullptr, &k_plain, "0"},
        {"s", "\"abcdef\"", &k_w4, "abcd"},
        {"s", "\"abcdef\"", &k_w8, "  abcdef"},
        {"s", "\"abcdef\"", &k_w0, "abcdef"},
        {"s", nullptr, &k_plain, "NULL"},
        {"S[ns,v[a,s]v[b,i]]", "[]", &k_labels, "a:NULL, b:0"},
        {"b", "\"AB\"", &k_plain, "blob[2]: AB"},
        {"b", nullptr, &k_plain, "blob[0]: "},
        {"a[i]", "[1,2,3]", &k_plain, "[1,2,3]"},
        {"a[i]", "[1,2,3]", nullptr, "[1,2,3]"},
        {"a[i]", "[]", &k_plain, "[]"},
        {"a[i]", "[]", &k_w8, "[]" + sp(6)},
        {"a[i,2]", "[7,8]", &k_hex, "[0x7,0x8]"},
        {"a[i]", hundred.c_str(), &k_w40,
         "[" + sp(9) + "1," + sp(9) + "2,...]" + sp(13)},
        {"a[i]", "[1,2]", &k_w40, "[" + sp(9) + "1," + sp(9) + "2]" + sp(17)},
        {"a[s]", "[\"x\",\"yy\"]", &k_w40, "[" + sp(9) + "x," + sp(8) + "yy]" + sp(17)},
        {"S[zarn.setval_q,v[is_set,?]v[value,q]]", "[1,7]", &k_labels, "is_set:true, value:7"},
        {"S[zarn.setval_q,v[is_set,?]v[value,q]]", "[1,7]", &k_typed,
         "zarn.setval_q:[is_set:true, value:7]"},
        {"S[zarn.setval_q,v[is_set,?]v[value,q]]", "[1,7]", &k_plain, "true, 7"},
        {"S[inner,v[x,i]v[y,s]]", "[1,\"hi\"]", &k_labels, "x:1, y:hi"},
        {"S[outer,v[in,t[inner]]v[z,s]]", "[[1,\"hi\"],\"z\"]", &k_labels, "in:x:1, y:hi, z:z"},
        {"S[outer,v[in,t[inner]]v[z,s]]", "[[1,\"hi\"],\"z\"]", &k_print,
         "outer:[in:x:0x1, y:hi, z:z]"},
        {"S[hid,v[a,i]v[p,i,n[zarn.PRIVATE]]v[b,i]]", "[1,2,3]", &k_labels, "a:1, b:3"},
        {"S[hid,v[a,i]v[p,i,n[zarn.PRIVATE]]v[b,i]]", "[1,2,3]", &k_private, "a:1, p:2, b:3"},
        {"S[lab,v[heap,Q,n[zarn.LABEL,\"Heap Size\"]]]", "[3]", &k_labels, "Heap Size:3"},
        {"S[arrs,v[v,a[i]]]", "[[4,5]]", &k_labels, "v:[4,5]"},
        {"S[kv,k[k,i]v[v,s]]", "[1,\"a\"]", &k_labels, "k:1, v:a"},
        {"D[t[kv]]", "[]", &k_plain, "<empty>"},
        {"D[t[kv]]", "[[1,\"a\"]]", &k_plain,
         sp(9) + "k " + sp(29) + "v \n" + dash(10) + " " + dash(30) + " \n" + sp(9) + "1 " + sp(29) +
             "a \n"},
        {"S[snap,v[n,i]v[rows,D[t[kv]]]]", "[3,[[1,\"a\"]]]", &k_labels,
         "n:3\nrows: kv\n" + sp(9) + "k " + sp(29) + "v \n" + dash(10) + " " + dash(30) + " \n" +
             sp(9) + "1 " + sp(29) + "a \n"},
        {"S[snap,v[n,i]v[rows,D[t[kv]]]]", "[3,[]]", &k_labels, "n:3\nrows:<empty>"},
        {"S[tbl,v[rows,D[t[kv]]],n[AGGREGATOR_TABLE]]", "[[]]", &k_labels, "empty table: tbl"},
        {"S[lr,k[k,i,n[zarn.LABEL,\"Key\"]]v[v,s]]D[t[lr]]", "[[1,\"a\"]]", &k_plain,
         sp(7) + "Key " + sp(29) + "v \n" + dash(10) + " " + dash(30) + " \n" + sp(9) + "1 " + sp(29) +
             "a \n"},
        {"S[ll,k[a_very_long_key_name,i]]D[t[ll]]", "[[5]]", &k_print,
         "dict<ll>:[a_very_long_key_name \n" + dash(20) + " \n" + sp(19) + "5 \n]"},
        {"S[addr_row,k[at,Q,n[zarn.ADDRESS]]]D[t[addr_row]]", "[[4096]]", &k_dec,
         sp(13) + "at \n" + dash(15) + " \n" + sp(9) + "0x1000 \n"},
        {"S[tbl,v[rows,D[t[kv]]],n[AGGREGATOR_TABLE]]", "[[[2,\"b\"]]]", &k_plain,
         sp(9) + "k " + sp(29) + "v \n" + dash(10) + " " + dash(30) + " \n" + sp(9) + "2 " + sp(29) +
             "b \n"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(print(k.type, k.init, k.opt), k.want) << k.type << " " << (k.init ? k.init : "");
}

TEST_F(ValuePrint, BlobBytesAboveAscii)
{
    zarn_type *t = type("b");
    zarn_blob b;
    unsigned char bytes[] = {0x80, 0x01};
    b.length = 2;
    b.data = bytes;
    EXPECT_EQ(print(nullptr, t, &b, &k_plain), "blob[2]: 80, 01");
    unsigned char ab[] = {'A', 'B'};
    b.data = ab;
    EXPECT_EQ(print(nullptr, t, &b, &k_plain), "blob[2]: AB");
}

TEST_F(ValuePrint, NullDataAndUnknownKinds)
{
    zarn_type *t = type("i");
    EXPECT_EQ(print(nullptr, t, nullptr, &k_plain), "NULL");
    EXPECT_EQ(print(nullptr, t, nullptr, &k_print), "<i>:[NULL]");
    zarn_type *y = type("Y");
    int32_t word = 0;
    EXPECT_EQ(print(nullptr, y, &word, &k_plain), "???unknown type 14???");
}

// Normal layout: hidden private column, a SET column, the dynamic-array
// column moved to the end, rows in dict order.
TEST_F(ValuePrint, NormalTable)
{
    type("S[pt,v[x,i]v[y,h]]S[row,k[id,I]v[name,s]v[secret,i,n[zarn.PRIVATE]]v[opt,t[zarn.setval_q],n[zarn.SET]]"
         "v[hist,a[q]]v[pt,t[pt]]]");
    zarn_type *dt = type("D[t[row]]");
    zarn_value *v = value(dt, "[[1,\"ab\",5,[1,7],[1,2],[3,4]],[2,\"c\",0,[0,9],[],[5,6]]]");
    std::string got = print(nullptr, dt, zarn_value_data(v), &k_print);
    // The dict's elements come out in its own iteration order.
    zarn_dict *d = (zarn_dict *)zarn_value_data(v);
    zarn_dict_iter it;
    zarn_value *first = zarn_dict_first(d, &it);
    zarn_type *row = zarn_dict_elem_type(dt);
    uint32_t first_id;
    memcpy(&first_id, (char *)zarn_value_data(first) + zarn_type_attr_by_name(row, "id")->offset, 4);
    std::string r1 = sp(9) + "1 " + sp(28) + "ab " + sp(14) + "7 " + sp(9) + "3 " + sp(9) + "4 [1,2] \n";
    std::string r2 = sp(9) + "2 " + sp(29) + "c " + sp(8) + "Not Set " + sp(9) + "5 " + sp(9) + "6 [] \n";
    std::string bare = print(nullptr, dt, zarn_value_data(v), &k_labels);
    std::string want_bare = sp(8) + "id " + sp(26) + "name " + sp(12) + "opt " + sp(9) + "x " + sp(9) +
                            "y hist\n" + dash(10) + " " + dash(30) + " " + dash(15) + " " + dash(10) + " " +
                            dash(10) + " " + dash(4) + "\n" + (first_id == 1 ? r1 + r2 : r2 + r1);
    EXPECT_EQ(bare, want_bare);
    // Private columns appear when asked for.
    std::string priv = print(nullptr, dt, zarn_value_data(v), &k_private);
    EXPECT_NE(priv.find("secret"), std::string::npos);
    EXPECT_EQ(bare.find("secret"), std::string::npos);
    EXPECT_EQ(got, "dict<row>:[" + want_bare + "]");
}

TEST_F(ValuePrint, SidewaysTable)
{
    type("S[sw,k[name,s]v[a,i]v[b,q]v[hide,i,n[zarn.PRIVATE]]]");
    zarn_type *h = type("S[holder,v[tab,D[t[sw]],n[zarn.INVERT]]]");
    zarn_value *v = value(h, "[[[\"x\",3,4,9]]]");
    std::string want = "name " + sp(29) + "x \n" + dash(4) + " " + dash(30) + " \n" + "a    " + sp(29) +
                       "3 \n" + "b    " + sp(29) + "4 \n";
    EXPECT_EQ(print(nullptr, h, zarn_value_data(v), &k_plain), want);

    // INVERTABLE turns sideways only with fewer elements than columns.
    type("S[iv,k[k,i]v[v,i]]");
    zarn_type *h2 = type("S[holder2,v[tab,D[t[iv]],n[zarn.INVERTABLE]]]");
    zarn_value *one = value(h2, "[[[1,2]]]");
    EXPECT_EQ(print(nullptr, h2, zarn_value_data(one), &k_plain),
              "k " + sp(9) + "1 \n" + dash(1) + " " + dash(10) + " \n" + "v " + sp(9) + "2 \n");
    zarn_value *two = value(h2, "[[[1,2],[3,4]]]");
    std::string normal = print(nullptr, h2, zarn_value_data(two), &k_plain);
    EXPECT_EQ(normal.substr(0, 23), sp(9) + "k " + sp(9) + "v \n");
}

// Nested structs in sideways layout: a label line only for a labelled
// struct member, then the member's own lines.
TEST_F(ValuePrint, SidewaysNestedStructs)
{
    type("S[inner2,v[p,i]v[r,i]]S[sw2,k[id,i]v[st,t[inner2],n[zarn.LABEL,\"Stats\"]]v[plain,t[inner2]]]");
    zarn_type *h = type("S[holder3,v[tab,D[t[sw2]],n[zarn.INVERT]]]");
    zarn_value *v = value(h, "[[[1,[2,3],[4,5]]]]");
    std::string want = "id " + sp(9) + "1 \n" + dash(2) + " " + dash(10) + " \n" + "Stats\n" + "p  " + sp(9) +
                       "2 \n" + "r  " + sp(9) + "3 \n" + "p  " + sp(9) + "4 \n" + "r  " + sp(9) + "5 \n";
    EXPECT_EQ(print(nullptr, h, zarn_value_data(v), &k_plain), want);
}

// The compiled printer prints what the printer prints, for every option
// set; it declines what it does not compile.
TEST_F(ValuePrint, CompiledPrinterPrintsAsThePrinter)
{
    const zarn_value_print_options k_wneg = {0, 1, 0, -6, 0};
    const zarn_value_print_options *opts[] = {nullptr, &k_plain, &k_dec, &k_hex, &k_labels, &k_private,
                                              &k_w0, &k_w4, &k_w8, &k_w40, &k_wneg};
    struct Case {
        const char *type;
        const char *init;
    } cases[] = {
        {"i", "-1"},
        {"i", "-2147483648"},
        {"c", "-2"},
        {"C", "200"},
        {"h", "-300"},
        {"H", "65535"},
        {"I", "4294967295"},
        {"l", "-7"},
        {"L", "7"},
        {"q", "-9223372036854775808"},
        {"Q", "18446744073709551615"},
        {"Q", "0"},
        {"?", "1"},
        {"?", "0"},
        {"f", nullptr},
        {"d", nullptr},
        {"S[pa,v[a,Q,n[zarn.ADDRESS]]]", "[4096]"},
        {"S[pa,v[a,Q,n[zarn.ADDRESS]]]", "[0]"},
        {"S[zarn.setval_q,v[is_set,?]v[value,q]]", "[1,7]"},
        {"S[cin,v[x,i]v[y,i]]S[cout,v[in,t[cin]]v[z,h,n[zarn.ADDRESS]]k[k,C]]", "[[1,2],-3,4]"},
        {"S[chid,v[a,i]v[p,i,n[zarn.PRIVATE]]v[b,i]]", "[1,2,3]"},
        {"S[clab,v[heap,Q,n[zarn.LABEL,\"Heap Size\"]]v[n,I]]", "[3,4]"},
        {"S[ev,v[a,Q]v[b,i]v[c,Q]]", "[1,-499,2654435761]"},
        {"S[ctd_in,v[u,q]]T[ctd,t[ctd_in]]", "[5]"},
        {"S[cfl,v[x,d]v[y,f]v[z,?]]", nullptr},
        {"s", "\"abcdef\""},
        {"s", "\"\""},
        {"s", nullptr},
        {"S[cs,v[a,i]v[s,s]v[t,s]]", "[1,\"a longer text than any width\"]"},
    };
    // Floats are set by hand.
    const double doubles[] = {-0.000125, 1e300, 2.5};
    const float floats[] = {1.5f, -3e-7f};
    int fcase = 0;
    int compiled = 0;
    for (const Case &k : cases) {
        zarn_type *t = type(k.type);
        zarn_value *v = value(t, k.init);
        ASSERT_TRUE(v) << k.type;
        char *data = (char *)zarn_value_data(v);
        zarn_type *lt = zarn_type_look_through(t);
        if (lt->kind == ZARN_KIND_DOUBLE)
            memcpy(data, &doubles[fcase++ % 3], 8);
        else if (lt->kind == ZARN_KIND_FLOAT)
            memcpy(data, &floats[fcase++ % 2], 4);
        else if (lt->kind == ZARN_KIND_STRUCT && !k.init) {
            memcpy(data + zarn_type_attr_by_name(lt, "x")->offset, &doubles[1], 8);
            memcpy(data + zarn_type_attr_by_name(lt, "y")->offset, &floats[1], 4);
        }
        for (const zarn_value_print_options *o : opts) {
            zarn_value_printer *p = zarn_value_printer_create(nullptr, t, o, zarn_stdlib_allocator);
            if (!p)
                continue;
            compiled++;
            std::string buf(zarn_value_printer_need(p, zarn_value_data(v)), '#');
            char *end = zarn_value_printer_put(p, zarn_value_data(v), &buf[0]);
            ASSERT_LE((size_t)(end - &buf[0]), buf.size());
            EXPECT_EQ(std::string(&buf[0], end), print(nullptr, t, zarn_value_data(v), o))
                << k.type << " " << (k.init ? k.init : "") << " width " << (o ? o->width : -1);
            buf.assign(zarn_value_printer_need(p, nullptr), '#');
            end = zarn_value_printer_put(p, nullptr, &buf[0]);
            EXPECT_EQ(std::string(&buf[0], end), print(nullptr, t, nullptr, o));
            zarn_value_printer_delete(p);
        }
    }
    EXPECT_EQ(compiled, (int)(sizeof cases / sizeof cases[0] * sizeof opts / sizeof opts[0]));
    // Left to the printer: blobs, arrays, tables, typed output, and structs
    // whose text depends on their value.
    const char *declined[] = {"b", "a[i]", "a[i,2]", "D[t[kv]]", "S[cb,v[a,i]v[b,b]]",
                              "S[ctbl,v[n,i],n[AGGREGATOR_TABLE]]", "Y"};
    type("S[kv,k[k,i]v[v,s]]");
    for (const char *d : declined)
        EXPECT_EQ(zarn_value_printer_create(nullptr, type(d), &k_labels, zarn_stdlib_allocator), nullptr) << d;
    EXPECT_EQ(zarn_value_printer_create(nullptr, type("i"), &k_typed, zarn_stdlib_allocator), nullptr);
    // Each struct holds two of the last: 2^40 members once unrolled, with
    // and without label texts.  Compiling gives up at once.
    type("S[fan0]");
    zarn_type *fan = nullptr;
    for (int i = 1; i <= 40; i++) {
        std::string d = "S[fan" + std::to_string(i) + ",v[a,t[fan" + std::to_string(i - 1) + "]]v[b,t[fan" +
                        std::to_string(i - 1) + "]]]";
        fan = type(d.c_str());
    }
    const zarn_value_print_options k_plain = {0, 0, 0, 0, 0};
    EXPECT_EQ(zarn_value_printer_create(nullptr, fan, &k_labels, zarn_stdlib_allocator), nullptr);
    EXPECT_EQ(zarn_value_printer_create(nullptr, fan, &k_plain, zarn_stdlib_allocator), nullptr);
}

size_t count_idents(zarn_ident *first)
{
    size_t n = 0;
    for (zarn_ident *id = first; id; id = id->next)
        n += 1 + count_idents(id->children);
    return n;
}

// Printing never declares: a fresh namespace without the printer's natures
// keeps its identifier count while two threads print at once.
TEST_F(ValuePrint, PrintingLeavesNamespaceAlone)
{
    zarn_namespace *fresh;
    ASSERT_EQ(zarn_namespace_create(zarn_stdlib_allocator, &fresh), 0);
    const char *c = "S[kv2,k[k,i]v[v,s]]S[snap2,v[n,i]v[rows,D[t[kv2]]]]";
    zarn_type *t = nullptr;
    ASSERT_EQ(zarn_type_parse2(fresh, &c, nullptr, &t), 0);
    zarn_value_context *ctx = zarn_value_context_create(zarn_stdlib_allocator);
    ctx->ns = fresh;
    zarn_expr *e = nullptr;
    const char *init = "[3,[[1,\"a\"],[2,\"b\"]]]";
    ASSERT_EQ(zarn_expr_parse(ctx, &init, &e), 0);
    zarn_value_context_delete(ctx);
    zarn_value *v = nullptr;
    ASSERT_EQ(zarn_value_create2(t, e, &v), 0);
    zarn_expr_free(zarn_stdlib_allocator, e);
    size_t before = count_idents(fresh->root);
    std::string one = print(nullptr, t, zarn_value_data(v), &k_print);
    zarn_unlock();
    auto work = [&] {
        for (int i = 0; i < 200; i++)
            EXPECT_EQ(print(nullptr, t, zarn_value_data(v), &k_print), one);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    zarn_lock();
    EXPECT_EQ(count_idents(fresh->root), before);
    zarn_value_delete(v);
    zarn_namespace_delete(fresh);
}

} // namespace
