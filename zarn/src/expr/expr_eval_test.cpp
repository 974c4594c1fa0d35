#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <zarn/zarn_event.h>

#include "expr_fixture.h"

using expr_test::dump;

namespace {

// Parse -> resolve -> evaluate against an event whose values are built
// from text.
class ExprEval : public expr_test::ExprFixture {
protected:
    std::vector<zarn_value *> values;
    std::vector<void *> data;
    zarn_event *event = nullptr;
    zarn_expr_eval_context ec{};

    void SetUp() override
    {
        ExprFixture::SetUp();
        declare("S[x,v[a,q]v[b,s]]"
                "S[zarn.setval_q,v[is_set,?]v[value,q]]"
                "S[zarn.avgval_d,v[count,Q]v[total,d]]"
                "S[row,k[k1,q]k[k2,s]v[v,Q,,7]]");
        ec.allocator = ca.get();
    }
    void TearDown() override
    {
        zarn_expr_eval_context_delete(&ec);
        drop_values();
        ExprFixture::TearDown();
    }
    void drop_values()
    {
        for (zarn_value *v : values)
            zarn_value_delete(v);
        values.clear();
        data.clear();
        free(event);
        event = nullptr;
    }

    // One value per argument type; numbers from their text, anything else
    // through an initializer expression.
    void set_values(const char *types, const std::vector<const char *> &vals)
    {
        drop_values();
        set_args(types);
        ASSERT_EQ(arg_types.size(), vals.size());
        event = (zarn_event *)calloc(1, sizeof(zarn_event) + arg_types.size() * sizeof(zarn_type *));
        event->n = (uint32_t)arg_types.size();
        for (size_t i = 0; i < arg_types.size(); i++) {
            zarn_type *t = zarn_type_look_through(arg_types[i]);
            event->types[i] = arg_types[i];
            zarn_value *v = nullptr;
            const char *txt = vals[i];
            unsigned k = t->kind;
            bool scalar = k <= 9 || k == ZARN_KIND_BOOL || k == ZARN_KIND_FLOAT || k == ZARN_KIND_DOUBLE;
            if (scalar || !txt) {
                ASSERT_EQ(0, zarn_value_create2(t, nullptr, &v));
                if (txt && scalar) {
                    zarn_slot s{};
                    if (k == ZARN_KIND_FLOAT || k == ZARN_KIND_DOUBLE)
                        zarn_slot_set_double(&s, strtod(txt, nullptr));
                    else if (txt[0] == '-')
                        zarn_slot_set_i64(&s, strtoll(txt, nullptr, 0));
                    else
                        zarn_slot_set_u64(&s, strtoull(txt, nullptr, 0));
                    ASSERT_EQ(0, zarn_value_store_type(t, zarn_value_data(v), &s, zarn_stdlib_allocator));
                }
            } else if (k == ZARN_KIND_STRING) {
                ASSERT_EQ(0, zarn_value_create2(t, nullptr, &v));
                ASSERT_EQ(0, zarn_value_store_string((char **)zarn_value_data(v), txt, zarn_stdlib_allocator));
            } else {
                zarn_value_context vc{};
                vc.allocator = zarn_stdlib_allocator;
                vc.ns = ns;
                const char *cur = txt;
                zarn_expr *init = nullptr;
                ASSERT_EQ(0, zarn_expr_parse(&vc, &cur, &init)) << txt;
                init = zarn_expr_resolve_for_type(&vc, init, t);
                ASSERT_EQ(0, zarn_value_create2(t, init, &v)) << txt;
                zarn_expr_free(zarn_stdlib_allocator, init);
            }
            values.push_back(v);
            data.push_back(zarn_value_data(v));
        }
        ec.event_types = event;
        ec.args = data.data();
    }

    static std::string fmt_member(zarn_type *t, const void *m)
    {
        zarn_slot s{};
        zarn_value_load_type(t, m, &s);
        return fmt(t, s);
    }

    static std::string fmt(zarn_type *t, const zarn_slot &s)
    {
        t = zarn_type_look_through(t);
        if (!t)
            return "untyped";
        char buf[64];
        unsigned k = t->kind;
        if (k == 0 || k == 2 || k == 4 || k == 6 || k == 8) {
            snprintf(buf, sizeof buf, "%lld", (long long)zarn_slot_get_i64(&s));
            return buf;
        }
        if (k <= 9 || k == ZARN_KIND_BOOL) {
            snprintf(buf, sizeof buf, "%llu", (unsigned long long)zarn_slot_get_u64(&s));
            return buf;
        }
        if (k == ZARN_KIND_FLOAT || k == ZARN_KIND_DOUBLE) {
            snprintf(buf, sizeof buf, "%.17g", zarn_slot_get_double(&s));
            return buf;
        }
        if (k == ZARN_KIND_STRING) {
            const char *p = (const char *)zarn_slot_get_ptr(&s, 0);
            return p ? std::string("'") + p + "'" : "NULL";
        }
        if (k == ZARN_KIND_STRUCT)
            return zarn_slot_get_ptr(&s, 0) ? "struct" : "null";
        if (k == ZARN_KIND_DYNARRAY) {
            zarn_type *et = zarn_type_look_through(t->base->type);
            std::string r = "[";
            const char *el = (const char *)zarn_slot_get_ptr(&s, 2);
            for (uintptr_t i = 0; i < s.w[1]; i++)
                r += (i ? "," : "") + fmt_member(et, el + i * et->size);
            return r + "]";
        }
        return "kind" + std::to_string(k);
    }

    // "value" or "#status"
    std::string run(const char *text)
    {
        zarn_expr *e = parse_resolve(text);
        if (!e)
            return "parse";
        std::string out;
        if (!e->type) {
            out = "unresolved " + dump(e);
        } else {
            zarn_slot s{};
            int st = zarn_expr_eval_value(&ec, e, &s);
            out = st ? "#" + std::to_string(st) : fmt(e->type, s);
        }
        release(e);
        return out;
    }
};

struct row {
    const char *types;
    std::vector<const char *> vals;
    const char *text;
    const char *want;
};

const row kRows[] = {
    // bucket
    {"", {}, "bucket(17, 5)", "15"},
    {"q", {"-7"}, "bucket($1, 5)", "-5"},
    {"q", {"123"}, "bucket($1, 0)", "0"},
    {"q", {"-9223372036854775808"}, "bucket($1, -1)", "-9223372036854775808"},
    // bucket_log10
    {"q", {"5"}, "bucket_log10($1, 1)", "1"},
    {"q", {"5"}, "bucket_log10($1, 3)", "4"},
    {"q", {"0"}, "bucket_log10($1, 5)", "0"},
    {"q", {"100"}, "bucket_log10($1, 1)", "100"},
    {"q", {"-5"}, "bucket_log10($1, 1)", "-10"},
    {"q", {"-5"}, "bucket_log10($1, 3)", "-7"},
    {"q", {"-10"}, "bucket_log10($1, 1)", "-10"},
    {"q", {"-1"}, "bucket_log10($1, 1)", "-1"},
    {"Q", {"18446744073709551615"}, "bucket_log10($1, 1)", "1000000000000000000"},
    {"Q", {"18446744073709551615"}, "bucket_log10($1, 2)", "9723372036854775808"},
    {"q", {"-9223372036854775808"}, "bucket_log10($1, 2)", "-9223372036854775808"},
    // bucket_log2, including the ends of the table
    {"Q", {"1000"}, "bucket_log2($1, 1)", "512"},
    {"Q", {"1000"}, "bucket_log2($1, 4)", "896"},
    {"Q", {"1"}, "bucket_log2($1, 1)", "1"},
    {"Q", {"0"}, "bucket_log2($1, 1)", "0"},
    {"Q", {"18446744073709551615"}, "bucket_log2($1, 1)", "9223372036854775808"},
    {"Q", {"18446744073709551615"}, "bucket_log2($1, 4)", "16140901064495857664"},
    {"q", {"-9223372036854775808"}, "bucket_log2($1, 1)", "-9223372036854775808"},
    {"q", {"-9223372036854775808"}, "bucket_log2($1, 3)", "-9223372036854775808"},
    {"q", {"9223372036854775807"}, "bucket_log2($1, 3)", "9223372036854775807"},
    {"i", {"-3"}, "bucket_log2($1, 1)", "-4"},
    // minmax
    {"q", {"5"}, "minmax($1, 1, 3)", "3"},
    {"q", {"0"}, "minmax($1, 1, 3)", "1"},
    {"q", {"5"}, "minmax($1, 7, 3)", "7"},
    {"q", {"-5"}, "minmax($1, -1, 3)", "-1"},
    {"Q", {"5"}, "minmax($1, 1, 3)", "3"},
    // division and remainder
    {"Q", {"5"}, "$1 / 0", "18446744073709551615"},
    {"q", {"5"}, "$1 / 0", "9223372036854775807"},
    {"q", {"0"}, "$1 / 0", "9223372036854775807"},
    {"q", {"-5"}, "$1 / 0", "-9223372036854775808"},
    {"q", {"-7"}, "$1 / 2", "-3"},
    {"q", {"-7"}, "mod($1, 2)", "-1"},
    {"Q", {"7"}, "mod($1, 0)", "7"},
    {"q", {"-7"}, "mod($1, 0)", "-7"},
    {"q", {"-9223372036854775808"}, "$1 / -1", "-9223372036854775808"},
    {"q", {"-9223372036854775808"}, "mod($1, -1)", "0"},
    {"Q,Q", {"7", "2"}, "$1 * $2 - 15", "18446744073709551615"},
    {"d,d", {"7", "2"}, "$1 / $2", "3.5"},
    {"d,d", {"1", "0"}, "$1 / $2", "inf"},
    // conversions
    {"d", {"300.7"}, "({C})$1", "44"},
    {"d", {"-1.5"}, "({i})$1", "-1"},
    {"d", {"9223372036854775808"}, "({Q})$1", "9223372036854775808"},
    {"d", {"nan"}, "({?})$1", "1"},
    {"d", {"nan"}, "({q})$1", "0"},
    {"d", {"1e30"}, "({q})$1", "9223372036854775807"},
    {"d", {"-1e30"}, "({q})$1", "-9223372036854775808"},
    {"d", {"1e30"}, "({Q})$1", "18446744073709551615"},
    {"d", {"-1"}, "({C})$1", "255"},
    {"d", {"70000.5"}, "({H})$1", "4464"},
    {"d", {"-3.9"}, "({h})$1", "-3"},
    {"d", {"4294967296.5"}, "({I})$1", "0"},
    {"d", {"0"}, "({?})$1", "0"},
    {"d", {"0.1"}, "({f})$1", "0.10000000149011612"},
    {"d", {"1e300"}, "({f})$1", "inf"},
    // just past FLT_MAX rounds to it; from the midpoint to 2^128, infinity
    {"d", {"3.4028235e38"}, "({f})$1", "3.4028234663852886e+38"},
    {"d", {"-3.4028235e38"}, "({f})$1", "-3.4028234663852886e+38"},
    {"d", {"3.4028235677973366e+38"}, "({f})$1", "inf"},
    {"Q", {"16777217"}, "({f})$1", "16777216"},
    {"q", {"16777217"}, "({f})$1", "16777216"},
    {"q", {"-1"}, "({d})$1", "-1"},
    {"Q", {"18446744073709551615"}, "({d})$1", "1.8446744073709552e+19"},
    {"I", {"384"}, "({c})$1", "-128"},
    {"q", {"-1"}, "({I})$1", "4294967295"},
    {"i", {"-1"}, "({Q})$1", "18446744073709551615"},
    {"q", {"5"}, "({?})$1", "1"},
    {"", {}, "({C})300", "44"},
    // literals meeting floating and signed operands
    {"d", {"2.5"}, "$1 + 1", "3.5"},
    {"d", {"2.5"}, "$1 * 2", "5"},
    {"d", {"2.5"}, "$1 + -1", "1.5"},
    {"q", {"-1"}, "$1 < 0", "1"},
    {"q", {"-1"}, "$1 > -1", "0"},
    {"q", {"-1"}, "$1 / 2", "0"},
    // floating comparisons and floating to boolean
    {"d", {"2.5"}, "$1 > 1", "1"},
    {"d,d", {"nan", "nan"}, "$1 == $2", "0"},
    {"d,d", {"nan", "nan"}, "$1 != $2", "1"},
    {"d,f", {"0.5", "0.5"}, "$1 <= $2", "1"},
    {"d", {"0"}, "!$1", "1"},
    {"d", {"0.5"}, "$1 ? 1 : 2", "1"},
    {"d", {"0.5"}, "$1 && 1", "1"},
    {"d", {"-0.5"}, "-$1", "0.5"},
    {"d", {"2.5"}, "~$1", "-3"},
    // integers, strings, logic
    {"d,d", {"5", "1.5"}, "$1 - $2", "3.5"},
    {"Q,Q", {"3", "3"}, "$1 <= $2", "1"},
    {"Q,Q", {"2", "3"}, "$1 >= $2", "0"},
    {"Q,Q", {"2", "3"}, "$1 > $2", "0"},
    {"q,q", {"-1", "-1"}, "$1 >= $2", "1"},
    {"q,q", {"-2", "-1"}, "$1 <= $2", "1"},
    {"q,q", {"-2", "-1"}, "$1 > $2", "0"},
    {"q,q", {"-2", "-1"}, "$1 == $2", "0"},
    {"q,q", {"-2", "-1"}, "$1 != $2", "1"},
    {"q,q", {"-3", "4"}, "$1 * $2", "-12"},
    {"Q", {"0"}, "$1 - 1", "18446744073709551615"},
    {"C", {"0"}, "~$1", "18446744073709551615"},
    {"q", {"5"}, "-$1", "-5"},
    {"q,q", {"6", "3"}, "$1 & $2 | 8 ", "10"},
    {"q,q", {"6", "3"}, "$1 >= $2", "1"},
    {"q,I", {"-1", "1"}, "$1 < $2", "0"}, // unified to Q, as specified
    {"?,q", {"1", "-3"}, "$1 + $2", "-2"},
    {"", {}, "\"a\" == \"a\"", "1"},
    {"s", {nullptr}, "$1 != \"a\"", "1"},
    {"s", {nullptr}, "$1 == \"a\"", "0"},
    {"s,s", {"xy", "xy"}, "$1 == $2", "1"},
    {"s", {"xy"}, "$1", "'xy'"},
    {"q", {"0"}, "$1 ? 5 : 6", "6"},
    {"", {}, "0 || 2", "1"},
    {"", {}, "3 && 0", "0"},
    // structs, cells, arrays
    {"t[x]", {"[5, \"hi\"]"}, "$1.a + 1", "6"},
    {"t[x]", {"[5, \"hi\"]"}, "$1.b == \"hi\"", "1"},
    {"t[zarn.setval_q]", {"[1, 41]"}, "$1 + 1", "42"},
    {"t[zarn.avgval_d]", {"[2]"}, "$1 + 1", "1"},
    {"a[q,3]", {"[1, 2, 3]"}, "$1[2]", "3"},
    {"a[q,3]", {"[1, 2, 3]"}, "$1[3]", "#1"},
    {"a[q]", {"[1, 2]"}, "$1[1] + $1[0]", "3"},
    {"a[q]", {"[1, 2]"}, "$1[5]", "0"},
    {"a[s]", {"[\"u\"]"}, "$1[3]", "NULL"},
    {"a[L]", {"[4294967168, 4096, 4294966784]"}, "normalize_stack($1)",
     "[18446744073709551488,4096,18446744073709551104]"},
    {"a[i]", {"[-128, 7]"}, "normalize_stack($1)", "[18446744073709551488,7]"},
    {"a[Q]", {"[1, 2]"}, "normalize_stack($1)", "[1,2]"},
    {"a[L]", {"[]"}, "normalize_stack($1)", "[]"},
    // typename and the callbacks
    {"q,d", {"1", "2"}, "typename($2)", "'<d>'"},
    {"q", {"1"}, "0 && mm_gen(1)", "#1"},
    {"q", {"1"}, "1 ? 5 : mm_gen(1)", "5"},
    {"q", {"1"}, "mm_gen($1)", "#1"},
};

TEST_F(ExprEval, Table)
{
    for (const row &r : kRows) {
        SCOPED_TRACE(std::string(r.types) + " | " + r.text);
        set_values(r.types, r.vals);
        EXPECT_EQ(r.want, run(r.text));
        zarn_expr_eval_context_delete(&ec);
        EXPECT_EQ(0, ca.live());
    }
}

TEST_F(ExprEval, DictElements)
{
    set_values("D[t[row]],q,s", {"[[9, \"z\", 1]]", "5", "a"});
    zarn_dict *d0 = (zarn_dict *)data[0];
    ASSERT_EQ(1u, d0->count);
    EXPECT_EQ("1", run("$1[9, \"z\"].v"));
    set_values("D[t[row]],q,s", {"[]", "5", "a"});
    zarn_dict *d = (zarn_dict *)data[0];
    ctx.index_mode = 0;
    EXPECT_EQ("0", run("$1[$2, $3].v"));
    EXPECT_EQ(0u, d->count);
    EXPECT_EQ("null", run("$1[$2, $3]"));
    ctx.index_mode = 1;
    EXPECT_EQ("7", run("$1[$2, $3].v"));
    EXPECT_EQ(1u, d->count);
    ctx.index_mode = 0;
    EXPECT_EQ("7", run("$1[$2, \"a\"].v"));
    EXPECT_EQ("0", run("$1[$2, \"b\"].v"));
    ctx.index_mode = 2;
    EXPECT_EQ("null", run("$1[$2, $3]"));
    EXPECT_EQ(0u, d->count);
}

TEST_F(ExprEval, DynamicArrayReadAndWrite)
{
    set_values("a[q],I", {"[1, 2]", "0"});
    zarn_dynarray *arr = (zarn_dynarray *)data[0];
    EXPECT_EQ("0", run("$1[5]"));
    EXPECT_EQ(2u, arr->count);

    // Writing through the address grows the array.
    zarn_expr *e = parse_resolve("$1[5]");
    zarn_slot s{};
    ASSERT_EQ(0, zarn_expr_eval_addr(&ec, e, &s));
    EXPECT_EQ(6u, arr->count);
    EXPECT_EQ((char *)arr->elements + 5 * 8, zarn_slot_get_ptr(&s, 0));
    release(e);

    // An index that cannot be reached is refused.
    *(uint32_t *)data[1] = 4294967295u;
    e = parse_resolve("$1[$2]");
    EXPECT_EQ(2, zarn_expr_eval_addr(&ec, e, &s));
    EXPECT_EQ(6u, arr->count);
    EXPECT_EQ(0, zarn_expr_eval_value(&ec, e, &s));
    EXPECT_EQ(0u, zarn_slot_get_u64(&s));
    release(e);
}

TEST_F(ExprEval, PositionsOutsideTheEvent)
{
    set_values("q", {"3"});
    zarn_type *q = nullptr;
    ASSERT_EQ(0, zarn_builtin_type(ns, ZARN_KIND_S64, &q));
    zarn_expr *e = nullptr;
    ASSERT_EQ(0, zarn_expr_arg(&ctx, q, 4, &e));
    zarn_slot s{};
    zarn_slot_set_u64(&s, 99);
    EXPECT_EQ(0, zarn_expr_eval_value(&ec, e, &s));
    EXPECT_EQ(0u, zarn_slot_get_u64(&s));
    release(e);
    zarn_type *str = nullptr;
    ASSERT_EQ(0, zarn_builtin_type(ns, ZARN_KIND_STRING, &str));
    zarn_expr tn{};
    tn.op = ZARN_EXPR_TYPENAME;
    tn.type = str;
    tn.a = 9;
    EXPECT_EQ(0, zarn_expr_eval_value(&ec, &tn, &s));
    EXPECT_EQ(nullptr, zarn_slot_get_ptr(&s, 0));
}

int gen_cb(zarn_expr_eval_context *c, uint64_t operand, zarn_slot *slot)
{
    zarn_slot_set_u64(slot, operand * 10 + (uint64_t)(uintptr_t)c->cb_data);
    return 0;
}

int sym_cb_eval(zarn_expr_eval_context *c, zarn_dynarray *stack, uint64_t gen, uint64_t as, zarn_type *rt,
                zarn_dynarray *out)
{
    int st = zarn_vm_dynarray_set_size(out, stack ? stack->count : 0, rt);
    if (st)
        return st;
    for (uint32_t i = 0; i < out->count; i++) {
        uint64_t v = ((uint64_t *)stack->elements)[i] + gen + as;
        memcpy((char *)out->elements + i * 8, &v, 8);
    }
    return 0;
}

int accept(zarn_value_context *, zarn_type *, zarn_expr *, zarn_expr *) { return 1; }

TEST_F(ExprEval, Callbacks)
{
    set_values("a[Q],Q,Q", {"[1, 2]", "10", "100"});
    ec.mm_gen_cb = gen_cb;
    ec.cb_data = (void *)(uintptr_t)3;
    EXPECT_EQ("73", run("mm_gen(7)"));
    ec.mm_sym_resolve_cb = sym_cb_eval;
    ctx.sym_cb = accept;
    EXPECT_EQ("[111,112]", run("mm_sym_resolve($1, $2, $3, {Q})"));
    ec.mm_sym_resolve_cb = nullptr;
    EXPECT_EQ("#1", run("mm_sym_resolve($1, $2, $3, {Q})"));
}

TEST_F(ExprEval, Temporaries)
{
    set_values("q", {"1"});
    zarn_expr *e = parse_resolve("typename($1)");
    zarn_slot s{};
    ASSERT_EQ(0, zarn_expr_eval_value(&ec, e, &s));
    EXPECT_EQ(1u, ec.tmp_blobs_count);
    char *kept = (char *)zarn_slot_get_ptr(&s, 0);
    ASSERT_EQ(0, zarn_expr_eval_value(&ec, e, &s));
    EXPECT_EQ(2u, ec.tmp_blobs_count);
    // Persisting a registered string hands it over without a copy.
    char *p = kept;
    ASSERT_EQ(0, zarn_tmp_string_persist(&ec, &p));
    EXPECT_EQ(kept, p);
    EXPECT_EQ(1u, ec.tmp_blobs_count);
    // A buffer the context does not own is copied.
    char lit[] = "outside";
    char *q = lit;
    ASSERT_EQ(0, zarn_tmp_string_persist(&ec, &q));
    EXPECT_NE(lit, q);
    EXPECT_STREQ("outside", q);
    char *none = nullptr;
    EXPECT_EQ(0, zarn_tmp_string_persist(&ec, &none));
    zarn_blob b{3, (void *)"abc"};
    ASSERT_EQ(0, zarn_tmp_blob_persist(&ec, &b));
    EXPECT_EQ(0, memcmp(b.data, "abc", 3));

    zarn_type *aq = nullptr, *qt = nullptr;
    ASSERT_EQ(0, zarn_builtin_type(ns, ZARN_KIND_U64, &qt));
    ASSERT_EQ(0, zarn_type_dynarray(qt, &aq));
    for (int i = 0; i < 5; i++) {
        zarn_dynarray *a = nullptr;
        ASSERT_EQ(0, zarn_tmp_dynarray_new(&ec, aq, &a));
        ASSERT_EQ(0, zarn_vm_dynarray_set_size(a, 3, aq));
    }
    zarn_expr_eval_context_delete(&ec);
    EXPECT_EQ(nullptr, ec.tmp_arrays);
    release(e);
    // Only the persisted buffers are left, once each.
    EXPECT_EQ(3, ca.live());
    ca.get()->free(ca.get(), kept);
    ca.get()->free(ca.get(), q);
    ca.get()->free(ca.get(), b.data);
}

TEST_F(ExprEval, UnsetValues)
{
    set_values("", {});
    const char *types[] = {"q", "d", "s", "b", "t[x]", "a[q]"};
    for (const char *tt : types) {
        SCOPED_TRACE(tt);
        const char *cur = tt;
        zarn_type *t = nullptr;
        ASSERT_EQ(0, zarn_type_parse2(ns, &cur, nullptr, &t));
        zarn_expr *e = nullptr;
        ASSERT_EQ(0, zarn_expr_unset(&ctx, t, &e));
        zarn_slot s;
        memset(&s, 0x5a, sizeof s);
        ASSERT_EQ(0, zarn_expr_eval_value(&ec, e, &s));
        EXPECT_EQ(0u, s.w[0]);
        EXPECT_EQ(0u, s.w[1]);
        release(e);
    }
}

// The hot path of a filter allocates nothing.
TEST_F(ExprEval, FilterAllocatesNothing)
{
    set_values("t[x],q", {"[5, \"hi\"]", "7"});
    zarn_expr *e = parse_resolve("$1.a > 3 && $1.b == \"hi\" && bucket($2, 5) == 5");
    ASSERT_NE(nullptr, e->type);
    long before = ca.allocs;
    for (int i = 0; i < 100; i++) {
        zarn_slot s{};
        ASSERT_EQ(0, zarn_expr_eval_value(&ec, e, &s));
        EXPECT_EQ(1u, zarn_slot_get_u64(&s));
    }
    EXPECT_EQ(before, ca.allocs);
    release(e);
}

// Temporaries that cannot be had give status 2; the context still
// gives back everything it holds.
TEST_F(ExprEval, AllocationFailureSweep)
{
    set_values("q,a[L],a[Q],Q,Q", {"1", "[1, 4294967168]", "[5]", "2", "3"});
    ec.mm_sym_resolve_cb = sym_cb_eval;
    ctx.sym_cb = accept;
    const char *texts[] = {"typename($1) == typename($2)", "normalize_stack($2)",
                           "mm_sym_resolve($3, $4, $5, {Q})"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        zarn_expr *e = parse_resolve(t);
        ASSERT_NE(nullptr, e->type);
        for (long n = 0; n < 100; n++) {
            ca.refused = 0;
            ca.fail_after = ca.allocs + n;
            zarn_slot s{};
            int st = zarn_expr_eval_value(&ec, e, &s);
            ca.fail_after = -1;
            bool failed = ca.refused != 0;
            zarn_expr_eval_context_delete(&ec);
            if (!failed) {
                EXPECT_EQ(0, st);
                break;
            }
            EXPECT_EQ(2, st) << n;
        }
        release(e);
        EXPECT_EQ(0, ca.live());
    }
}

} // namespace
