// Compiled records against the general decoder and encoder: the same
// values and results for encoded, damaged and arbitrary payloads, strings
// copied or viewed in place, and no plan for events the general path must
// serve.
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_slog_window.h>

#include "decoded_equal.h"
#include "slog_bmi2.h"
#include "slog_mrec.h"
#include "stream_test_fixture.h"
#include "zarn_fault_alloc.h"

using namespace zarn_stream_test;
using zarn_stream_check::decoded_equal;

namespace {

// Events a plan serves, with typedefs, nesting, fixed arrays, every
// integer width, floats and strings (alone, last, in nested structs and in
// fixed arrays of structs).
const char *const planned[] = {
    "S[px.flat,v[a,Q]v[b,i]v[c,Q]]",
    "S[px.ints,v[c,c]v[C,C]v[h,h]v[H,H]v[i,i]v[I,I]v[l,l]v[L,L]v[q,q]v[Q,Q]v[t,?]]",
    "S[px.fl,v[f,f]v[d,d]v[k,C]]",
    "T[px.td,q]S[px.in,v[p,h]v[q,t[px.td]]]S[px.nest,v[x,t[px.in]]v[arr,a[I,3]]k[key,L]]",
    "S[px.one,v[a,C]]S[px.two,v[b,q]]",
    "S[px.str,v[a,Q]v[s,s]]",
    "S[px.pt,v[x,q]v[y,q]]S[px.rec,v[name,s]v[path,s]v[pos,t[px.pt]]v[n,I]]",
    "S[px.ps,v[s,s]v[k,i]]S[px.arrs,v[a,a[t[px.ps],3]]v[t,s]]S[px.deep,v[o,t[px.arrs]]v[z,s]]",
    "S[px.bare,v[s,s]]",
};

// Events it leaves to the general path.
const char *const unplanned[] = {
    "S[px.blob,v[b,b]]",
    "S[px.dyn,v[a,a[i]]]",
    "S[px.dstr,v[s,s]v[a,a[s]]]",
    "S[px.e]",
    "S[px.e2]S[px.f,v[a,Q]v[e,t[px.e2]]]",
};

struct decoded {
    int rc;
    const bbuf *buf;
};

// Both decodings of e agree: the result, then every value.
::testing::AssertionResult agree(zarn_event *e, decoded x, decoded y)
{
    if (x.rc != y.rc)
        return ::testing::AssertionFailure() << "results " << x.rc << " and " << y.rc;
    if (x.rc)
        return ::testing::AssertionSuccess();
    void **a = (void **)(void *)x.buf->buf, **b = (void **)(void *)y.buf->buf;
    for (uint32_t i = 0; i < e->n; i++)
        if (!decoded_equal(e->types[i], (const char *)a[i], (const char *)b[i]))
            return ::testing::AssertionFailure() << "value " << i << " differs";
    return ::testing::AssertionSuccess();
}

// The payload the general encoder writes for the values of e.
bytes general_encoding(zarn_event *e, void **values)
{
    mem_out m;
    for (uint32_t i = 0; i < e->n; i++)
        EXPECT_GE(sencode_val(&m.ops, e->types[i], values[i]), 0);
    return m.data;
}

// The payload the writer's compiled encoding writes for the values of e,
// given room for it and strings of up to extra bytes.
bytes compiled_encoding(zarn_event *e, void **values, size_t extra)
{
    zarn_slog_mrec *r = zarn_slog::mrec_create(e, zarn_stdlib_allocator);
    EXPECT_TRUE(r);
    if (!r)
        return bytes();
    bytes out(zarn_slog::mrec_max_fixed(r) + extra);
    out.resize(zarn_slog::mrec_encode(r, values, out.data(), out.size()));
    zarn_slog::mrec_delete(r, zarn_stdlib_allocator);
    return out;
}

class Plan : public Stream {
protected:
    // Two records of id 5 with the payload, then one of id 6: a run of id
    // 5 walks both when the payload decodes, else stops at the first; with
    // the bytes behind the records readable or not.
    void runs(const zarn_slog_plan *plan, const bytes &payload, bool decodes)
    {
        bytes recs;
        for (int id : {5, 5, 6}) {
            recs.push_back((uint8_t)id);
            recs.push_back((uint8_t)payload.size());
            append(recs, payload);
        }
        size_t stream = recs.size();
        // No bytes behind, a few, and more than a string's length byte can
        // step over.
        for (size_t pad : {0, 32, 400}) {
            std::vector<uint8_t> b(recs);
            b.resize(stream + pad, 0x80);
            const uint8_t *next = nullptr;
            size_t k = zarn_slog_plan_check_run(plan, 5, b.data(), b.data() + stream,
                                                b.data() + b.size(), 10, nullptr, nullptr, &next);
            EXPECT_EQ(k, decodes ? 2u : 0u) << "padding " << pad;
            EXPECT_EQ(next - b.data(), (ptrdiff_t)(k * (payload.size() + 2)));
        }
    }

    // Decodes the payload the general way, the plan's copying way and its
    // viewing way; all must agree, and the byte behind the payload, which
    // a string last may end in, must be back once the views are done.
    void all_ways(zarn_event *e, const zarn_slog_plan *plan, const bytes &payload)
    {
        // The portable number loops, and the BMI2 ones where built and the
        // CPU has them.
        for (bool fast : {false, true}) {
            zarn_slog::use_bits_fast(fast);
            all_ways_once(e, plan, payload);
        }
        zarn_slog::use_bits_fast(true);
    }

    void all_ways_once(zarn_event *e, const zarn_slog_plan *plan, const bytes &payload)
    {
        // Exact-size copies, so a read past them is seen by ASan; the
        // viewed one has the byte behind it, which a view may take.
        std::vector<uint8_t> copy(payload), viewed(payload);
        viewed.push_back(0xa5);
        const uint8_t *p = copy.empty() ? nullptr : copy.data();
        uint8_t *vp = viewed.data();
        size_t n = copy.size();
        bbuf g, c, v;
        bbuf_init(&g, zarn_stdlib_allocator);
        bbuf_init(&c, zarn_stdlib_allocator);
        bbuf_init(&v, zarn_stdlib_allocator);
        int rg = zarn_mread_event_data(p, p + n, e, zarn_stdlib_allocator, nullptr, &g);
        int rc = zarn_slog_plan_mread(plan, p, p + n, zarn_stdlib_allocator, &c);
        int rv = zarn_slog_plan_mread_views(plan, vp, vp + n, &v);
        EXPECT_TRUE(agree(e, {rg, &g}, {rc, &c}));
        EXPECT_TRUE(agree(e, {rg, &g}, {rv, &v}));
        // The check says what the decoder says, alone and in a run.
        EXPECT_EQ(zarn_slog_plan_check(plan, p, p + n), rg ? 1 : 0);
        if (n < 128)
            runs(plan, payload, rg == 0);
        if (rg == 0) {
            void **tab = (void **)(void *)c.buf;
            // The values encode back to the same bytes both ways.
            bytes want = general_encoding(e, tab);
            EXPECT_EQ(compiled_encoding(e, tab, n), want);
            // The viewed strings are NUL-ended where they lie.
            void **vt = (void **)(void *)v.buf;
            EXPECT_EQ(general_encoding(e, vt), want);
            for (uint32_t i = 0; i < e->n; i++)
                zarn_release_values(e->types[i], tab[i], zarn_stdlib_allocator);
        }
        zarn_slog_plan_unview(plan, &v);
        EXPECT_EQ(viewed.back(), 0xa5);
        if (rg == 0) {
            void **tab = (void **)(void *)g.buf;
            for (uint32_t i = 0; i < e->n; i++)
                zarn_release_values(e->types[i], tab[i], zarn_stdlib_allocator);
        }
        bbuf_release(&g);
        bbuf_release(&c);
        bbuf_release(&v);
    }
};

TEST_F(Plan, AgreesWithTheGeneralDecoderOnAnyPayload)
{
    std::mt19937 rng(19);
    for (const char *text : planned) {
        zarn_event *e = event(text);
        ASSERT_TRUE(e);
        // The event of all the text's types, then each type alone.
        for (uint32_t k = 0; k <= e->n; k++) {
            zarn_event *one = e;
            if (k < e->n) {
                ASSERT_EQ(zarn_cfg_get_event(ins_, 1, &e->types[k], &one), 0);
            }
            zarn_slog_plan *plan = zarn_slog_plan_create(one, zarn_stdlib_allocator);
            ASSERT_TRUE(plan) << text;
            for (int round = 0; round < 3000; round++) {
                // Short and long, with many bytes that continue a number
                // and many small ones, which make short strings.
                bytes b(rng() % 40);
                for (auto &x : b) {
                    unsigned r = rng() % 4;
                    x = (uint8_t)(r == 0 ? 0x80 | rng() : r == 1 ? rng() % 4 : rng());
                }
                all_ways(one, plan, b);
            }
            all_ways(one, plan, bytes());
            zarn_slog_plan_delete(plan);
        }
    }
}

TEST_F(Plan, AgreesOnEncodedValuesAndTheirDamage)
{
    zarn_event *e = event("S[px.enc,v[a,Q]v[b,i]v[c,q]v[d,I]v[f,d]]");
    zarn_slog_plan *plan = zarn_slog_plan_create(e, zarn_stdlib_allocator);
    ASSERT_TRUE(plan);
    struct v {
        uint64_t a;
        int32_t b;
        int64_t c;
        uint32_t d;
        double f;
    };
    const v cases[] = {
        {0, 0, 0, 0, 0.0},
        {UINT64_MAX, INT32_MIN, INT64_MIN, UINT32_MAX, -1.5},
        {127, 63, -64, 128, 1e300},
        {1ull << 63, INT32_MAX, INT64_MAX, 1u << 31, 3.25},
    };
    for (const v &x : cases) {
        mem_out m;
        void *vals[1] = {const_cast<v *>(&x)};
        ASSERT_GT(sencode_val(&m.ops, e->types[0], &x), 0);
        all_ways(e, plan, m.data);
        EXPECT_EQ(compiled_encoding(e, vals, 0), m.data);
        // Cut short at every length, and one byte too many.
        for (size_t n = 0; n < m.data.size(); n++)
            all_ways(e, plan, bytes(m.data.begin(), m.data.begin() + (long)n));
        bytes longer = m.data;
        longer.push_back(0);
        all_ways(e, plan, longer);
    }
    // Over-long and out-of-range numbers: an 11-byte u64, a 6-byte i32,
    // a 10th byte with bits past 64.
    bytes overlong(10, 0x80);
    overlong.push_back(0);
    all_ways(e, plan, overlong);
    bytes wide = B({0x80, 0x80, 0x80, 0x80, 0x80, 0x02});
    all_ways(e, plan, wide);
    bytes high(9, 0xff);
    high.push_back(0x7f);
    all_ways(e, plan, high);
    zarn_slog_plan_delete(plan);
}

// Records of numbers only, whose last number lies in the payload's last
// 8 bytes: every width and signedness last, at the edges of its longest
// encoding, and with each of its bytes changed so that it runs on, ends
// early or no longer fits.
TEST_F(Plan, AgreesOnNumbersEndingInTheLastWord)
{
    // A number as the stream holds it: signed (s) or not.
    auto leb = [](bytes *out, bool s, uint64_t v) {
        for (;;) {
            uint8_t b = v & 0x7f;
            v = s ? (uint64_t)((int64_t)v >> 7) : v >> 7;
            bool done = s ? (v == 0 && !(b & 0x40)) || (v == ~0ull && (b & 0x40)) : v == 0;
            out->push_back(done ? b : (uint8_t)(b | 0x80));
            if (done)
                return;
        }
    };
    struct last {
        const char *text;
        bool sign[3];
        uint64_t values[3];
    };
    const last cases[] = {
        {"S[px.lu,v[a,Q]v[b,i]v[c,I]]", {false, true, false}, {1u << 20, (uint64_t)-5, UINT32_MAX}},
        {"S[px.lv,v[a,Q]v[b,i]v[c,I]]", {false, true, false}, {1u << 20, 300, 1u << 28}},
        {"S[px.ls,v[a,Q]v[b,q]v[c,i]]", {false, true, true},
         {5, (uint64_t)INT64_MIN, (uint64_t)(int64_t)INT32_MIN}},
        {"S[px.lw,v[a,Q]v[b,q]v[c,i]]", {false, true, true}, {5, 1ull << 40, INT32_MAX}},
        {"S[px.lq,v[a,C]v[b,Q]v[c,Q]]", {false, false, false}, {7, 1ull << 40, 2654435761ull * 199999}},
        {"S[px.lr,v[a,C]v[b,Q]v[c,q]]", {false, false, true}, {255, 1ull << 45, (uint64_t)-1}},
        {"S[px.lh,v[a,Q]v[b,Q]v[c,h]]", {false, false, true}, {1ull << 50, 3, (uint64_t)-32768}},
        {"S[px.lt,v[a,Q]v[b,I]v[c,?]]", {false, false, false}, {1ull << 62, 77, 1}},
    };
    for (const last &c : cases) {
        zarn_event *e = event(c.text);
        ASSERT_TRUE(e) << c.text;
        zarn_slog_plan *plan = zarn_slog_plan_create(e, zarn_stdlib_allocator);
        ASSERT_TRUE(plan) << c.text;
        bytes whole;
        for (int i = 0; i < 3; i++)
            leb(&whole, c.sign[i], c.values[i]);
        ASSERT_GE(whole.size(), 8u) << c.text;
        all_ways(e, plan, whole);
        for (size_t n = 0; n < whole.size(); n++)
            all_ways(e, plan, bytes(whole.begin(), whole.begin() + (long)n));
        for (size_t at = whole.size() - 8; at < whole.size(); at++)
            for (uint8_t to : {0x00, 0x01, 0x0f, 0x10, 0x3f, 0x40, 0x7f, 0x80, 0x8f, 0xff}) {
                bytes b = whole;
                b[at] = to;
                all_ways(e, plan, b);
            }
        zarn_slog_plan_delete(plan);
    }
}

// Records of two strings and a nested struct, and of strings in a fixed
// array of structs, written by the general encoder: whole, cut short at
// every length, one byte too long, each byte flipped, and with string
// lengths past the payload or over-long.
TEST_F(Plan, AgreesOnStringsAndNestedStructsAndTheirDamage)
{
    type("S[sx.pt,v[x,q]v[y,q]]");
    type("S[sx.ps,v[s,s]v[k,i]]");
    zarn_type *rt = type("S[sx.rec,v[name,s]v[path,s]v[pos,t[sx.pt]]v[n,I]]");
    zarn_type *at = type("S[sx.arrs,v[a,a[t[sx.ps],2]]v[t,s]]");
    ASSERT_TRUE(rt && at);
    struct pt {
        int64_t x, y;
    };
    struct r {
        const char *name, *path;
        pt pos;
        uint32_t n;
    };
    struct ps {
        const char *s;
        int32_t k;
    };
    struct arrs {
        ps a[2];
        const char *t;
    };
    ASSERT_EQ(zarn_type_attr_by_name(rt, "pos")->offset, offsetof(r, pos));
    ASSERT_EQ(zarn_type_attr_by_name(rt, "n")->offset, offsetof(r, n));
    ASSERT_EQ(zarn_type_attr_by_name(at, "t")->offset, offsetof(arrs, t));
    zarn_event *re, *ae;
    ASSERT_EQ(zarn_cfg_get_event(ins_, 1, &rt, &re), 0);
    ASSERT_EQ(zarn_cfg_get_event(ins_, 1, &at, &ae), 0);
    std::string long_text(300, 'q');
    const r recs[] = {
        {"task-1", "/usr/lib/libmod3.so.2", {7, -99}, 2654435761u},
        {nullptr, "", {INT64_MIN, INT64_MAX}, 0},
        {"a", long_text.c_str(), {0, 0}, UINT32_MAX},
    };
    const arrs arrays[] = {
        {{{"x", -1}, {nullptr, 5}}, "tail"},
        {{{"", 0}, {long_text.c_str(), INT32_MIN}}, nullptr},
    };
    std::vector<std::pair<zarn_event *, const void *>> values;
    for (const r &x : recs)
        values.push_back({re, &x});
    for (const arrs &x : arrays)
        values.push_back({ae, &x});
    for (auto &ev : values) {
        zarn_slog_plan *plan = zarn_slog_plan_create(ev.first, zarn_stdlib_allocator);
        ASSERT_TRUE(plan);
        void *vals[1] = {const_cast<void *>(ev.second)};
        bytes good = general_encoding(ev.first, vals);
        EXPECT_EQ(compiled_encoding(ev.first, vals, good.size()), good);
        all_ways(ev.first, plan, good);
        for (size_t n = 0; n < good.size(); n++)
            all_ways(ev.first, plan, bytes(good.begin(), good.begin() + (long)n));
        bytes longer = good;
        longer.push_back(1);
        all_ways(ev.first, plan, longer);
        for (size_t i = 0; i < good.size(); i++)
            for (int x : {0x01, 0x80, 0xff}) {
                bytes bad = good;
                bad[i] ^= (uint8_t)x;
                all_ways(ev.first, plan, bad);
            }
        zarn_slog_plan_delete(plan);
    }
    // The first string's length as 10 and 11 bytes, and as the largest
    // number: over-long or past the payload.
    zarn_slog_plan *plan = zarn_slog_plan_create(re, zarn_stdlib_allocator);
    for (size_t len : {10, 11}) {
        bytes b(len - 1, 0x81);
        b.push_back(0x00);
        append(b, B({0, 0, 0, 0, 0}));
        all_ways(re, plan, b);
    }
    bytes huge(9, 0xff);
    huge.push_back(0x01);
    append(huge, B({'a', 0, 0, 0, 0}));
    all_ways(re, plan, huge);
    // The last number, read among the payload's last bytes, in its
    // longest encoding (fitting, one bit too wide, not ending) and one
    // byte longer, behind payloads long and short.
    for (const char *name : {"", "task-12345"}) {
        for (bytes n : {B({0xff, 0xff, 0xff, 0xff, 0x0f}), B({0xff, 0xff, 0xff, 0xff, 0x10}),
                        B({0x80, 0x80, 0x80, 0x80, 0x80}), B({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
                        B({0x85, 0x01})}) {
            bytes b = {(uint8_t)strlen(name)};
            append(b, bytes(name, name + strlen(name)));
            append(b, B({0, 0x7f, 0x01}));
            append(b, n);
            all_ways(re, plan, b);
        }
    }
    zarn_slog_plan_delete(plan);
}

// Copies fail where the general decoder's do, with its message, and leave
// nothing allocated.
TEST_F(Plan, CopiesUnderFailingAllocations)
{
    type("S[fx.ps,v[s,s]v[k,i]]");
    zarn_type *t = type("S[fx.a,v[a,a[t[fx.ps],2]]v[t,s]]");
    zarn_event *one;
    ASSERT_EQ(zarn_cfg_get_event(ins_, 1, &t, &one), 0);
    zarn_slog_plan *plan = zarn_slog_plan_create(one, zarn_stdlib_allocator);
    ASSERT_TRUE(plan);
    // {{"one", 2}, {NULL, 1}}, "two": two strings to copy.
    bytes payload = B({3, 'o', 'n', 'e', 2, 0, 1, 3, 't', 'w', 'o'});
    for (uint64_t k = 1; k <= 3; k++) {
        SCOPED_TRACE(k);
        std::string printed[2];
        int rc[2];
        for (int way = 0; way < 2; way++) {
            zarn_test::FaultAllocator fa;
            bbuf b;
            bbuf_init(&b, zarn_stdlib_allocator);
            fa.fail_at(k);
            testing::internal::CaptureStdout();
            const uint8_t *p = payload.data();
            rc[way] = way ? zarn_slog_plan_mread(plan, p, p + payload.size(), fa.table(), &b)
                          : zarn_mread_event_data(p, p + payload.size(), one, fa.table(), nullptr, &b);
            printed[way] = testing::internal::GetCapturedStdout();
            if (rc[way] == 0)
                zarn_release_values(t, ((void **)(void *)b.buf)[0], fa.table());
            EXPECT_EQ(fa.leak_report(), "");
            bbuf_release(&b);
        }
        EXPECT_EQ(rc[1], rc[0]);
        EXPECT_EQ(printed[1], printed[0]);
        EXPECT_EQ(rc[0], k <= 2 ? 1 : 0);
        if (k <= 2) {
            EXPECT_EQ(printed[0], "mread_str: Error allocating\n");
        }
    }
    // Without an allocator a string cannot be copied; an empty one needs none.
    bbuf b;
    bbuf_init(&b, zarn_stdlib_allocator);
    const uint8_t *p = payload.data();
    EXPECT_EQ(zarn_slog_plan_mread(plan, p, p + payload.size(), nullptr, &b), 1);
    bytes empties = B({0, 2, 0, 1, 0});
    p = empties.data();
    EXPECT_EQ(zarn_slog_plan_mread(plan, p, p + empties.size(), nullptr, &b), 0);
    bbuf_release(&b);
    zarn_slog_plan_delete(plan);
}

// A run ends at its limit, at a watched word that is not 0, at another
// id, at the end given, and at a header it cannot read there; numbers of
// every length and longer headers and payloads walk as the short ones.
TEST_F(Plan, ChecksRunsUpToTheirLimits)
{
    zarn_event *e = event("S[rx.n,v[a,Q]v[b,i]v[c,Q]]");
    zarn_slog_plan *plan = zarn_slog_plan_create(e, zarn_stdlib_allocator);
    ASSERT_TRUE(plan);
    struct v {
        uint64_t a;
        int32_t b;
        uint64_t c;
    };
    // 1 to 10 bytes for a and c, 1 to 5 for b.
    bytes recs;
    std::vector<size_t> at;
    for (int i = 0; i < 40; i++) {
        v x = {i % 11 < 10 ? UINT64_MAX >> (7 * (i % 11)) : 0, (int32_t)(i % 3 ? INT32_MIN >> (7 * (i % 5)) : i),
               i % 4 ? (uint64_t)1 << (i + 24) : (uint64_t)i};
        mem_out m;
        ASSERT_GT(sencode_val(&m.ops, e->types[0], &x), 0);
        at.push_back(recs.size());
        recs.push_back(3);
        recs.push_back((uint8_t)m.data.size());
        append(recs, m.data);
    }
    // One with a two-byte id and one with a two-byte length end the
    // stream; the second is three numbers and zeros, and fails its check.
    size_t other = recs.size();
    append(recs, B({0x83, 0x01, 3, 0, 0, 0}));
    size_t wide = recs.size();
    append(recs, B({3, 0x81, 0x01}));
    recs.resize(recs.size() + 129, 0);
    size_t stream = recs.size();
    recs.resize(stream + 64, 0xff);
    const uint8_t *b = recs.data(), *end = b + stream, *rd = b + recs.size(), *next;
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b, end, rd, 100, nullptr, nullptr, &next), 40u);
    EXPECT_EQ(next, b + other);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b, end, rd, 7, nullptr, nullptr, &next), 7u);
    EXPECT_EQ(next, b + at[7]);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b + at[35], b + at[38] + 2, rd, 100, nullptr,
                                       nullptr, &next), 3u);
    EXPECT_EQ(next, b + at[38]);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 4, b, end, rd, 100, nullptr, nullptr, &next), 0u);
    EXPECT_EQ(next, b);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 131, b + other, end, rd, 100, nullptr, nullptr, &next),
              1u);
    EXPECT_EQ(next, b + wide);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b + wide, end, rd, 100, nullptr, nullptr, &next),
              0u);
    EXPECT_EQ(next, b + wide);
    EXPECT_EQ(zarn_slog_plan_check(plan, b + wide + 3, end), 1);
    EXPECT_EQ(zarn_slog_plan_check(plan, b + wide + 3, b + wide + 6), 0);
    // Cut inside a header.
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 131, b + other, b + other + 1, rd, 100, nullptr,
                                       nullptr, &next), 0u);
    uint32_t zero = 0, set = 1;
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b, end, rd, 100, &zero, &zero, &next), 40u);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b, end, rd, 100, &zero, &set, &next), 0u);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b, end, rd, 100, &set, nullptr, &next), 0u);
    EXPECT_EQ(next, b);
    // Records of one shape whose longest numbers fit, then one whose last
    // byte does not: the run ends there.
    for (uint8_t bad : {0x02, 0x7e}) {
        bytes same;
        for (uint8_t last : {(uint8_t)0x01, (uint8_t)0x00, (uint8_t)0x01, bad}) {
            append(same, B({3, 12}));
            bytes a(9, 0x80);
            a.push_back(last);
            append(same, a);
            append(same, B({0x7f, 0}));
        }
        same.resize(same.size() + 16, 0x80);
        EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, same.data(), same.data() + 4 * 14,
                                           same.data() + same.size(), 100, nullptr, nullptr,
                                           &next),
                  3u)
            << (int)bad;
    }
    // The same for a signed 32-bit number in five bytes, whose last group
    // must lie in -16..15: 0x7f and 0x70 do, 0x0f does, 0x4f does not.
    bytes signed5;
    for (uint8_t last : {0x7f, 0x0f, 0x70, 0x4f}) {
        append(signed5, B({3, 7, 0, 0x80, 0x80, 0x80, 0x80, last, 0}));
    }
    signed5.resize(signed5.size() + 16, 0x80);
    EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, signed5.data(), signed5.data() + 4 * 9,
                                       signed5.data() + signed5.size(), 100, nullptr, nullptr,
                                       &next),
              3u);
    // Each record checked alone agrees with the decoder.
    at.push_back(other);
    for (size_t i = 0; i + 1 < at.size(); i++) {
        bbuf g;
        bbuf_init(&g, zarn_stdlib_allocator);
        const uint8_t *q = b + at[i] + 2, *qe = b + at[i + 1];
        EXPECT_EQ(zarn_mread_event_data(q, qe, e, zarn_stdlib_allocator, nullptr, &g), 0);
        EXPECT_EQ(zarn_slog_plan_check(plan, q, qe), 0);
        bbuf_release(&g);
    }
    zarn_slog_plan_delete(plan);
}

// Runs of records of strings, then numbers, of varying lengths: a run
// walks them all, and with one record damaged stops where the decoder
// first refuses one.
TEST_F(Plan, ChecksRunsOfStringRecordsAsTheDecoderJudges)
{
    for (const char *text : {"S[sr.pt,v[x,q]v[y,q]]S[sr.rec,v[name,s]v[path,s]v[pos,t[sr.pt]]v[n,I]]",
                             "S[sr.two,v[a,s]v[b,s]]"}) {
        zarn_event *e = event(text);
        ASSERT_TRUE(e) << text;
        zarn_slog_plan *plan = zarn_slog_plan_create(e, zarn_stdlib_allocator);
        ASSERT_TRUE(plan) << text;
        zarn_type *t = e->types[e->n - 1];
        bool nums = zarn_type_attr_by_name(t, "n") != nullptr;
        bytes recs;
        std::vector<size_t> at;
        std::string s1, s2;
        for (int i = 0; i < 60; i++) {
            s1.assign((size_t)(i * 7 % 50), 'a' + i % 26);
            s2.assign((size_t)(i * 13 % 60), '/');
            std::vector<char> v(t->size, 0);
            const char *p1 = s1.c_str(), *p2 = s2.c_str();
            memcpy(v.data(), &p1, sizeof p1);
            memcpy(v.data() + sizeof p1, &p2, sizeof p2);
            if (nums) {
                int64_t x = i % 5 ? (int64_t)1 << (i % 40) : -i, y = -((int64_t)i * 7919 % 100003);
                uint32_t n = (uint32_t)((uint64_t)i * 2654435761u);
                size_t pos = zarn_type_attr_by_name(t, "pos")->offset;
                memcpy(v.data() + pos, &x, 8);
                memcpy(v.data() + pos + 8, &y, 8);
                memcpy(v.data() + zarn_type_attr_by_name(t, "n")->offset, &n, 4);
            }
            mem_out m;
            ASSERT_GT(sencode_val(&m.ops, t, v.data()), 0);
            ASSERT_LT(m.data.size(), 128u);
            at.push_back(recs.size());
            recs.push_back(3);
            recs.push_back((uint8_t)m.data.size());
            append(recs, m.data);
        }
        at.push_back(recs.size());
        // Damage to record 20: a string's length of two bytes, a string
        // past the record, the last number's last byte too large, a
        // number cut short by the record's end.
        // A last byte 0 leaves it whole, as does any byte of a string.
        struct damage {
            // From the record's start, -1 from its end, -2 the second
            // string's length; -3 the first string's length, set so that
            // it ends where the record does.
            int byte;
            uint8_t value;
            bool refused;
        };
        const damage cases[] = {{2, 0x81, true},  {2, 0x7f, true},   {-2, 0x7f, true},
                                {-2, 0x81, true}, {-3, 0, true},     {-1, 0x1f, nums},
                                {-1, 0x80, nums}, {-1, 0, false}};
        for (size_t c = 0; c <= sizeof cases / sizeof cases[0]; c++) {
            bytes b(recs);
            if (c < sizeof cases / sizeof cases[0]) {
                size_t r = at[20], re = at[21];
                int at_b = cases[c].byte;
                if (at_b == -3)
                    b[r + 2] = (uint8_t)(re - r - 3);
                else
                    b[at_b == -1 ? re - 1 : at_b == -2 ? r + 3 + b[r + 2] : r + (size_t)at_b] =
                        cases[c].value;
            }
            size_t stream = b.size();
            b.resize(stream + 16, 0x80);
            // Where the decoder first refuses a record.
            size_t want = 0;
            for (; want < 60; want++) {
                bbuf g;
                bbuf_init(&g, zarn_stdlib_allocator);
                const uint8_t *q = b.data() + at[want] + 2, *qe = b.data() + at[want + 1];
                int rc = zarn_mread_event_data(q, qe, e, zarn_stdlib_allocator, nullptr, &g);
                for (uint32_t k = 0; rc == 0 && k < e->n; k++)
                    zarn_release_values(e->types[k], ((void **)(void *)g.buf)[k], zarn_stdlib_allocator);
                bbuf_release(&g);
                if (rc)
                    break;
            }
            EXPECT_EQ(want, c < sizeof cases / sizeof cases[0] && cases[c].refused ? 20u : 60u)
                << text << " case " << c;
            const uint8_t *next = nullptr;
            EXPECT_EQ(zarn_slog_plan_check_run(plan, 3, b.data(), b.data() + stream,
                                               b.data() + b.size(), 100, nullptr, nullptr, &next),
                      want)
                << text << " case " << c;
            EXPECT_EQ(next, b.data() + at[want]) << text << " case " << c;
        }
        zarn_slog_plan_delete(plan);
    }
}

TEST_F(Plan, NoneForBlobsArraysDictionariesOrEmptyParts)
{
    for (const char *text : unplanned) {
        zarn_event *e = event(text);
        ASSERT_TRUE(e);
        EXPECT_EQ(zarn_slog_plan_create(e, zarn_stdlib_allocator), nullptr) << text;
    }
    EXPECT_EQ(zarn_slog_plan_create(nullptr, zarn_stdlib_allocator), nullptr);
}

} // namespace
