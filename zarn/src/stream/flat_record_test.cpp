// Flat records: copies of values and what they point to, or a refusal.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_test_fixture.h"
#include <zarn/zarn_flat_record.h>

using namespace zarn_stream_test;

namespace {

TEST_F(Stream, FlatRecordsCopyWhatValuesPointTo)
{
    zarn_event *e = event("S[ex.f,v[a,i]v[s,s]v[b,b]v[d,a[q]]],f");
    zarn_type *t = e->types[0];
    std::vector<uint8_t> v(t->size, 0);
    auto at = [&](const char *n) { return v.data() + zarn_type_attr_by_name(t, n)->offset; };
    int32_t a = 9;
    memcpy(at("a"), &a, 4);
    char str[] = "abc";
    char *sp = str;
    memcpy(at("s"), &sp, sizeof sp);
    char bl[] = {7, 8};
    zarn_blob b = {2, bl};
    memcpy(at("b"), &b, sizeof b);
    int64_t el[2] = {-1, 5};
    zarn_dynarray d = {4, 2, el};
    memcpy(at("d"), &d, sizeof d);
    float f = 2.5f;
    void *vals[2] = {v.data(), &f};
    uint32_t st = calc_entry_size_static(e);
    EXPECT_EQ(st, 12 + t->size + 4);
    int64_t var = calc_entry_size_variable(e, vals);
    EXPECT_EQ(var, 4 + 2 + 16);
    std::vector<uint8_t> rec(st + var + 1, 0xee);
    EXPECT_EQ(zarn_write_event(rec.data(), 3, 4, e, vals, st, (uint32_t)(st + var)),
              rec.data() + st + var);
    EXPECT_EQ(zarn_write_event(rec.data(), 3, 4, e, vals, st, (uint32_t)(st + var + 1)), nullptr);
    // Nothing in the record points back into the original.
    str[0] = 'X';
    bl[0] = 0;
    el[0] = 0;
    uint32_t id, client;
    const uint8_t *values;
    EXPECT_EQ(zarn_parse_event(rec.data(), &id, &client, &values), rec.data() + st + var);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(client, 4u);
    std::vector<uint8_t> copy(values, values + t->size);
    auto cat = [&](const char *n) { return copy.data() + zarn_type_attr_by_name(t, n)->offset; };
    char *cs;
    memcpy(&cs, cat("s"), sizeof cs);
    EXPECT_STREQ(cs, "abc");
    zarn_blob cb;
    memcpy(&cb, cat("b"), sizeof cb);
    EXPECT_EQ(((char *)cb.data)[0], 7);
    zarn_dynarray cd;
    memcpy(&cd, cat("d"), sizeof cd);
    int64_t first;
    memcpy(&first, cd.elements, 8);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(cd.count, 2u);
    float cf;
    memcpy(&cf, values + t->size, 4);
    EXPECT_EQ(cf, 2.5f);
}

TEST_F(Stream, FlatRecordsRefuseLayoutsThatWouldAlias)
{
    testing::internal::CaptureStdout();
    const char *texts[] = {"S[ex.in,v[s,s]]S[ex.out,v[in,t[ex.in]]]", "s",
                           "S[ex.el,k[k,i]]S[ex.dd,v[d,D[t[ex.el]]]]", "S[ex.as,v[x,a[s]]]"};
    for (const char *text : texts) {
        zarn_event *e = event(text);
        std::vector<uint8_t> v(e->types[0]->size + 16, 0);
        void *vals[1] = {v.data()};
        EXPECT_EQ(calc_entry_size_variable(e, vals), -1) << text;
        std::vector<uint8_t> rec(256);
        EXPECT_EQ(zarn_write_event(rec.data(), 1, 0, e, vals, calc_entry_size_static(e),
                                   calc_entry_size_static(e)),
                  nullptr)
            << text;
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Can't handle type"), std::string::npos);
}

} // namespace
