// Compiled records against the general decoder and encoder: the same
// values and results for encoded, damaged and arbitrary payloads, and no
// plan for events the general path must serve.
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "stream_test_fixture.h"

using namespace zarn_stream_test;

namespace {

// Events a plan serves, with typedefs, nesting, fixed arrays, every
// integer width and floats.
const char *const planned[] = {
    "S[px.flat,v[a,Q]v[b,i]v[c,Q]]",
    "S[px.ints,v[c,c]v[C,C]v[h,h]v[H,H]v[i,i]v[I,I]v[l,l]v[L,L]v[q,q]v[Q,Q]v[t,?]]",
    "S[px.fl,v[f,f]v[d,d]v[k,C]]",
    "T[px.td,q]S[px.in,v[p,h]v[q,t[px.td]]]S[px.nest,v[x,t[px.in]]v[arr,a[I,3]]k[key,L]]",
    "S[px.one,v[a,C]]S[px.two,v[b,q]]",
};

// Events it leaves to the general path.
const char *const unplanned[] = {
    "S[px.str,v[a,Q]v[s,s]]",
    "S[px.blob,v[b,b]]",
    "S[px.dyn,v[a,a[i]]]",
    "S[px.e]",
    "S[px.e2]S[px.f,v[a,Q]v[e,t[px.e2]]]",
};

struct decoded {
    int rc;
    std::vector<std::vector<uint8_t>> values;
};

decoded values_of(zarn_event *e, const bbuf &b, int rc)
{
    decoded d{rc, {}};
    if (rc)
        return d;
    void **tab = (void **)(void *)b.buf;
    for (uint32_t i = 0; i < e->n; i++) {
        const uint8_t *v = (const uint8_t *)tab[i];
        d.values.emplace_back(v, v + zarn_type_look_through(e->types[i])->size);
    }
    return d;
}

class Plan : public Stream {
protected:
    // Decodes the payload both ways; they must agree.
    void both(zarn_event *e, const zarn_slog_plan *plan, const bytes &payload)
    {
        // An exact-size copy, so a read past it is seen by ASan.
        std::vector<uint8_t> copy(payload);
        const uint8_t *p = copy.empty() ? nullptr : copy.data();
        bbuf g, c;
        bbuf_init(&g, zarn_stdlib_allocator);
        bbuf_init(&c, zarn_stdlib_allocator);
        int rg = zarn_mread_event_data(p, p + copy.size(), e, zarn_stdlib_allocator, nullptr, &g);
        int rc = zarn_slog_plan_mread(plan, p, p + copy.size(), &c);
        decoded dg = values_of(e, g, rg), dc = values_of(e, c, rc);
        EXPECT_EQ(dc.rc, dg.rc);
        EXPECT_EQ(dc.values, dg.values);
        if (rg == 0) {
            // The values encode back to the same bytes both ways.
            void **tab = (void **)(void *)c.buf;
            bytes out(zarn_slog_plan_max_payload(plan));
            out.resize(zarn_slog_plan_encode(plan, tab, out.data()));
            mem_out m;
            for (uint32_t i = 0; i < e->n; i++)
                ASSERT_GE(sencode_val(&m.ops, e->types[i], tab[i]), 0);
            EXPECT_EQ(out, m.data);
        }
        bbuf_release(&g);
        bbuf_release(&c);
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
                // Short and long, with many bytes that continue a number.
                bytes b(rng() % 40);
                for (auto &x : b)
                    x = (uint8_t)(rng() % 3 == 0 ? 0x80 | rng() : rng());
                both(one, plan, b);
            }
            both(one, plan, bytes());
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
        both(e, plan, m.data);
        bytes out(zarn_slog_plan_max_payload(plan));
        out.resize(zarn_slog_plan_encode(plan, vals, out.data()));
        EXPECT_EQ(out, m.data);
        // Cut short at every length, and one byte too many.
        for (size_t n = 0; n < m.data.size(); n++)
            both(e, plan, bytes(m.data.begin(), m.data.begin() + (long)n));
        bytes longer = m.data;
        longer.push_back(0);
        both(e, plan, longer);
    }
    // Over-long and out-of-range numbers: an 11-byte u64, a 6-byte i32,
    // a 10th byte with bits past 64.
    bytes overlong(10, 0x80);
    overlong.push_back(0);
    both(e, plan, overlong);
    bytes wide = B({0x80, 0x80, 0x80, 0x80, 0x80, 0x02});
    both(e, plan, wide);
    bytes high(9, 0xff);
    high.push_back(0x7f);
    both(e, plan, high);
    zarn_slog_plan_delete(plan);
}

TEST_F(Plan, NoneForEventsThatOwnMemoryOrHaveEmptyParts)
{
    for (const char *text : unplanned) {
        zarn_event *e = event(text);
        ASSERT_TRUE(e);
        EXPECT_EQ(zarn_slog_plan_create(e, zarn_stdlib_allocator), nullptr) << text;
    }
    EXPECT_EQ(zarn_slog_plan_create(nullptr, zarn_stdlib_allocator), nullptr);
}

} // namespace
