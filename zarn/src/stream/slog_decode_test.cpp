// The FILE and memory readers over one decoding core: headers, values,
// round trips from the writer, and damaged or truncated input.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_test_fixture.h"
#include "zarn_fault_alloc.h"

using namespace zarn_stream_test;

namespace {

TEST(StreamHeader, Variants)
{
    struct {
        bytes h;
        bool ok;
    } cases[] = {
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '0', 0}), true},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '0', '0', 0}), true},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '1', 0}), false},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', 0, 0}), false},
        {B({0x7f, 'Z', 'a', 'r', 'n', '_', '0', 0}), false},
        {B({0x7f, 'Z', 'a', 'r', 'n', ' ', '0'}), false},
        {B({0x7f, 'Z', 'a'}), false},
        {bytes(), false},
    };
    for (auto &c : cases) {
        // An exact-size heap copy, so reading past it is seen by ASan.
        uint8_t *p = new uint8_t[c.h.size() + 1];
        if (!c.h.empty())
            memcpy(p, c.h.data(), c.h.size());
        unsigned v = 7;
        const uint8_t *r = zarn_mdecode_stream_header(p, c.h.size(), &v);
        EXPECT_EQ(r != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(r, p + c.h.size());
            EXPECT_EQ(v, 0u);
        }
        FILE *f = tmpfile();
        if (!c.h.empty())
            fwrite(c.h.data(), 1, c.h.size(), f);
        rewind(f);
        EXPECT_EQ(zarn_fdecode_stream_header(f, &v), c.ok ? 0 : 1);
        fclose(f);
        delete[] p;
    }
}

// Two records of a value of every kind, written by ins_ and read back
// through rins_.
const char *const all_kinds =
    "S[ex.el,k[id,i]v[name,s]]"
    "T[ex.td,Q]"
    "S[ex.all,v[c,c]v[C,C]v[h,h]v[H,H]v[i,i]v[I,I]v[l,l]v[L,L]v[q,q]v[Q,Q]v[s,s]v[b,b]"
    "v[bo,?]v[f,f]v[d,d]v[dict,D[t[ex.el]]]v[fa,a[q,3]]v[da,a[s]]v[td,t[ex.td]]]";

class RoundTrip : public Stream {
protected:
    void fill(char *p)
    {
        zarn_type *t = e_->types[0];
        auto at = [&](const char *n) { return p + zarn_type_attr_by_name(t, n)->offset; };
        int8_t c = -100; memcpy(at("c"), &c, 1);
        uint8_t C = 250; memcpy(at("C"), &C, 1);
        int16_t h = -30000; memcpy(at("h"), &h, 2);
        uint16_t H = 65000; memcpy(at("H"), &H, 2);
        int32_t i = INT32_MIN; memcpy(at("i"), &i, 4);
        uint32_t I = UINT32_MAX; memcpy(at("I"), &I, 4);
        int32_t l = -7; memcpy(at("l"), &l, 4);
        uint32_t L = 123456; memcpy(at("L"), &L, 4);
        int64_t q = INT64_MIN; memcpy(at("q"), &q, 8);
        uint64_t Q = UINT64_MAX; memcpy(at("Q"), &Q, 8);
        static char str[] = "hello";
        char *s = str; memcpy(at("s"), &s, sizeof s);
        static char blob[] = {1, 0, 2};
        zarn_blob b = {3, blob}; memcpy(at("b"), &b, sizeof b);
        uint8_t bo = 1; memcpy(at("bo"), &bo, 1);
        float f = -1.5f; memcpy(at("f"), &f, 4);
        double d = 3.25e300; memcpy(at("d"), &d, 8);
        int64_t fa[3] = {1, -1, 1LL << 40}; memcpy(at("fa"), fa, sizeof fa);
        static char s1[] = "x", s2[] = "yz";
        static char *da_el[3] = {s1, nullptr, s2};
        zarn_dynarray da = {3, 3, da_el}; memcpy(at("da"), &da, sizeof da);
        uint64_t td = 42; memcpy(at("td"), &td, 8);
        zarn_dict *dict = (zarn_dict *)(void *)at("dict");
        zarn_dict_create(dict, ident_type(zarn_type_attr_by_name(t, "dict")));
        for (int k = 0; k < 3; k++) {
            zarn_slot key;
            memset(&key, 0, sizeof key);
            zarn_slot_set_i64(&key, k * 10);
            ASSERT_NE(zarn_dict_get(dict, &key), nullptr);
        }
    }
    static zarn_type *ident_type(zarn_attr *a) { return a->ident->children->type; }
    void SetUp() override
    {
        Stream::SetUp();
        e_ = event(all_kinds);
        ASSERT_NE(e_, nullptr);
        val_.assign(e_->types[0]->size, 0);
        fill((char *)val_.data());
        writer();
        void *v[1] = {val_.data()};
        ASSERT_GT(zarn_slog_encoded_write(w_, e_, v), 0);
        ASSERT_GT(zarn_slog_encoded_write(w_, e_, v), 0);
    }
    void TearDown() override
    {
        zarn_type *t = e_->types[0];
        zarn_dict_delete((zarn_dict *)(void *)(val_.data() +
                                               zarn_type_attr_by_name(t, "dict")->offset));
        Stream::TearDown();
    }
    // Reads out_.data from memory into rins_; the number of data records
    // equal to the written value, or -1 on a decoding failure.
    int read_memory(zarn_allocator *a, const bytes &data)
    {
        zarn_event_map *map = zarn_event_map_create(rins_);
        if (!map)
            return -2;
        zarn_type *mt = type(ZARN_SLOG_METADATA_TYPE, rins_);
        const uint8_t *p = zarn_mdecode_stream_header(data.data(), data.size(), nullptr);
        const uint8_t *end = data.data() + data.size();
        int same = 0, rc = 0;
        bbuf buf;
        bbuf_init(&buf, a);
        while (p && p < end) {
            uint64_t len, id;
            const uint8_t *q = zarn_mdecode_event_header(p, (size_t)(end - p), &len, &id);
            if (!q || len > (uint64_t)(end - q)) {
                rc = -1;
                break;
            }
            if (id == 0) {
                zarn_slog_metadata md;
                if (zarn_mdecode_val(mt, &md, a, nullptr, q, q + len) != q + len) {
                    zarn_release_values(mt, &md, a);
                    rc = -1;
                    break;
                }
                int st = zarn_event_map_add_event(map, &md, nullptr, nullptr);
                zarn_release_values(mt, &md, a);
                if (st) {
                    rc = -1;
                    break;
                }
            } else {
                zarn_remote_event *re = zarn_event_map_lookup(map, id);
                if (!re || zarn_mread_event_data(q, q + len, re->event, a, nullptr, &buf)) {
                    rc = -1;
                    break;
                }
                void **tab = (void **)(void *)buf.buf;
                zarn_type *rt = re->event->types[0];
                same += zarn_same_value(rt, tab[0], val_.data()) ? 1 : 0;
                zarn_release_values(rt, tab[0], a);
            }
            p = q + len;
        }
        bbuf_release(&buf);
        zarn_event_map_destroy(map);
        return rc ? rc : same;
    }
    zarn_event *e_ = nullptr;
    bytes val_;
};

TEST_F(RoundTrip, ThroughMemoryIntoASecondInstrument)
{
    zarn_test::FaultAllocator fa;
    EXPECT_EQ(read_memory(fa.table(), out_.data), 2);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST_F(RoundTrip, ThroughAFile)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(out_.data.data(), 1, out_.data.size(), f);
    rewind(f);
    zarn_test::FaultAllocator fa;
    zarn_event_map *map = zarn_event_map_create(rins_);
    zarn_type *mt = type(ZARN_SLOG_METADATA_TYPE, rins_);
    ASSERT_EQ(zarn_fdecode_stream_header(f, nullptr), 0);
    bbuf buf;
    bbuf_init(&buf, fa.table());
    int same = 0;
    for (;;) {
        uint64_t len, id;
        int r = zarn_fdecode_event_header(f, &len, &id);
        if (r < 0) {
            EXPECT_EQ(r, -1);
            break;
        }
        if (id == 0) {
            zarn_slog_metadata md;
            ASSERT_EQ(zarn_fdecode_val(mt, &md, fa.table(), nullptr, f, len), (int64_t)len);
            EXPECT_EQ(zarn_event_map_add_event(map, &md, nullptr, nullptr), 0);
            zarn_release_values(mt, &md, fa.table());
        } else {
            zarn_remote_event *re = zarn_event_map_lookup(map, id);
            ASSERT_NE(re, nullptr);
            ASSERT_EQ(zarn_fread_event_data(f, len, re->event, fa.table(), nullptr, &buf), 0);
            void **tab = (void **)(void *)buf.buf;
            EXPECT_NE(re->event->types[0], e_->types[0]);
            same += zarn_same_value(re->event->types[0], tab[0], val_.data());
            zarn_release_values(re->event->types[0], tab[0], fa.table());
        }
    }
    EXPECT_EQ(same, 2);
    bbuf_release(&buf);
    zarn_event_map_destroy(map);
    fclose(f);
    EXPECT_EQ(fa.leak_report(), "");
}

TEST_F(RoundTrip, EveryPrefixAndCorruptionIsHandled)
{
    zarn_test::FaultAllocator fa;
    const bytes &good = out_.data;
    for (size_t n = 0; n < good.size(); n++) {
        bytes cut(good.begin(), good.begin() + n);
        // The namespace keeps what a prefix declared; a fresh one each time.
        zarn_instrument_delete(rins_);
        ASSERT_EQ(zarn_instrument_create("r", &rins_), 0);
        int r = read_memory(fa.table(), cut);
        EXPECT_LT(r, 2) << n;
        ASSERT_EQ(fa.leak_report(), "") << n;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < good.size(); i += 1) {
        for (int x : {0x01, 0x80, 0xff}) {
            bytes bad = good;
            bad[i] ^= (uint8_t)x;
            zarn_instrument_delete(rins_);
            ASSERT_EQ(zarn_instrument_create("r", &rins_), 0);
            (void)read_memory(fa.table(), bad);
            ASSERT_EQ(fa.leak_report(), "") << i;
        }
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(RoundTrip, DecodingUnderFailingAllocations)
{
    EXPECT_TRUE(zarn_test::fault_sweep([&](zarn_test::FaultAllocator &fa) {
        int r = read_memory(fa.table(), out_.data);
        return r == 2 ? 0 : 2;
    }));
}

TEST_F(Stream, HugeCountsFailAtOnce)
{
    zarn_test::FaultAllocator fa;
    zarn_type *as = type("a[s]");
    zarn_type *az = type("S[ex.z]a[t[ex.z]]");
    zarn_type *ds = type("S[ex.k,k[k,i]]D[t[ex.k]]");
    struct {
        zarn_type *t;
        bytes data;
    } cases[] = {
        {as, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x20})},                          // 2^40
        {az, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10})},        // 2^60
        {ds, B({0xff, 0xff, 0xff, 0xff, 0x0f, 1, 2})},
        {type("s"), B({0x7f, 'a'})},
        {type("b"), B({0xff, 0xff, 0xff, 0xff, 0x7f})},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> v(c.t->size, 0xcc);
        EXPECT_EQ(zarn_mdecode_val(c.t, v.data(), fa.table(), nullptr, c.data.data(),
                                   c.data.data() + c.data.size()),
                  nullptr);
        FILE *f = tmpfile();
        fwrite(c.data.data(), 1, c.data.size(), f);
        rewind(f);
        EXPECT_LT(zarn_fdecode_val(c.t, v.data(), fa.table(), nullptr, f, c.data.size()), 0);
        fclose(f);
    }
    EXPECT_EQ(fa.leak_report(), "");
    // Nothing near the counts was asked for.
    for (size_t s : fa.sizes())
        EXPECT_LT(s, 4096u);
}

bytes uleb(uint64_t n)
{
    bytes b;
    do {
        uint8_t c = n & 0x7f;
        n >>= 7;
        b.push_back(n ? c | 0x80 : c);
    } while (n);
    return b;
}

// A length past 32 bits, inside a record that claims as many bytes (as a
// file over 4 GiB holds), is no short string or blob on any build: the
// decoding fails and nothing of it is kept.
TEST_F(Stream, LengthsPast32BitsAreNotTruncated)
{
    zarn_test::FaultAllocator fa;
    struct {
        const char *text;
        uint64_t n;
    } cases[] = {
        {"s", (1ull << 32) + 5},
        {"s", (1ull << 32) - 1},
        {"b", (1ull << 32) + 5},
        {"a[C]", (1ull << 32) + 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        zarn_type *t = type(c.text);
        bytes data = uleb(c.n);
        for (char ch : std::string("hello world, and more bytes after it"))
            data.push_back((uint8_t)ch);
        std::vector<uint8_t> v(t->size, 0xcc);
        FILE *f = tmpfile();
        fwrite(data.data(), 1, data.size(), f);
        rewind(f);
        EXPECT_LT(zarn_fdecode_val(t, v.data(), fa.table(), nullptr, f, c.n + 16), 0);
        fclose(f);
        EXPECT_EQ(std::vector<uint8_t>(t->size, 0), v);
    }
    EXPECT_EQ(fa.leak_report(), "");
}

// Decodes data as one record of ev, from memory and from a file; true
// when both succeed (each releases what it decoded).
bool decodes(zarn_event *ev, const bytes &data)
{
    bbuf buf;
    bbuf_init(&buf, zarn_stdlib_allocator);
    bool mem = zarn_mread_event_data(data.data(), data.data() + data.size(), ev, zarn_stdlib_allocator,
                                     nullptr, &buf) == 0;
    void **tab = (void **)(void *)buf.buf;
    for (uint32_t i = 0; mem && i < ev->n; i++)
        zarn_release_values(ev->types[i], tab[i], zarn_stdlib_allocator);
    FILE *f = tmpfile();
    fwrite(data.data(), 1, data.size(), f);
    rewind(f);
    bool file = zarn_fread_event_data(f, data.size(), ev, zarn_stdlib_allocator, nullptr, &buf) == 0;
    tab = (void **)(void *)buf.buf;
    for (uint32_t i = 0; file && i < ev->n; i++)
        zarn_release_values(ev->types[i], tab[i], zarn_stdlib_allocator);
    fclose(f);
    bbuf_release(&buf);
    EXPECT_EQ(mem, file);
    return mem && file;
}

// Parts of size 0 take no bytes, so one budget per record bounds them,
// counted across all the record's values and however they nest.
TEST_F(Stream, EmptyPartsHaveOneBudgetPerRecord)
{
    type("S[ex.z]", rins_);
    std::string fan = "S[ex.f0]", wide = "S[ex.y0,v[a,i]]";
    for (int k = 1; k <= 60; k++) {
        std::string n = std::to_string(k), p = std::to_string(k - 1);
        fan += "S[ex.f" + n + ",v[a,t[ex.f" + p + "]]v[b,t[ex.f" + p + "]]]";
        if (k <= 29)
            wide += "S[ex.y" + n + ",v[a,t[ex.y" + p + "]]v[b,t[ex.y" + p + "]]]";
    }
    type(fan.c_str(), rins_);
    type(wide.c_str(), rins_);
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes b;
        for (const bytes &p : parts)
            append(b, p);
        return b;
    };
    struct Case {
        const char *event;
        bytes data;
        bool ok;
    } cases[] = {
        {"a[a[t[ex.z]]]", cat({uleb(2), uleb(65535), uleb(1)}), true},
        {"a[a[t[ex.z]]]", cat({uleb(2), uleb(65535), uleb(2)}), false},
        {"a[a[t[ex.z]]]", cat({uleb(1), uleb(65537)}), false},
        {"a[t[ex.z]],a[t[ex.z]]", cat({uleb(30000), uleb(30000)}), true},
        {"a[t[ex.z]],a[t[ex.z]]", cat({uleb(40000), uleb(30000)}), false},
        {"S[ex.u1,v[n,i]v[f,a[a[t[ex.z],255],255]]]", uleb(5), true},
        {"S[ex.u2,v[n,i]v[f,a[a[t[ex.z],256],256]]]", uleb(5), false},
        {"S[ex.u3,v[n,i]v[f,a[F[1],4294967295]]]", uleb(5), false},
        {"S[ex.u4,v[n,i]v[f,t[ex.f15]]]", uleb(5), true},
        {"S[ex.u5,v[n,i]v[f,t[ex.f60]]]", uleb(5), false},
        {"a[t[ex.y29]]", uleb(0), true},
        {"a[t[ex.y29]]", uleb(1), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodes(event(c.event, rins_), c.data), c.ok) << c.event << " " << c.data.size();
}

TEST_F(Stream, DecodedBooleansAndEmptyValues)
{
    zarn_type *bo = type("?");
    bytes d = B({5});
    uint8_t v[8];
    memset(v, 0xcc, sizeof v);
    EXPECT_EQ(zarn_mdecode_val(bo, v, zarn_stdlib_allocator, nullptr, d.data(), d.data() + 1),
              d.data() + 1);
    EXPECT_EQ(v[0], 1);
    char *s = (char *)1;
    d = B({0});
    EXPECT_EQ(zarn_mdecode_val(type("s"), &s, zarn_stdlib_allocator, nullptr, d.data(),
                               d.data() + 1),
              d.data() + 1);
    EXPECT_EQ(s, nullptr);
    zarn_dynarray a = {9, 9, (void *)1};
    EXPECT_NE(zarn_mdecode_val(type("a[i]"), &a, zarn_stdlib_allocator, nullptr, d.data(),
                               d.data() + 1),
              nullptr);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.elements, nullptr);
    // A structure whose second member runs past the end of the data.
    zarn_type *st = type("S[ex.two,v[a,i]v[b,s]]");
    std::vector<uint8_t> sv(st->size);
    d = B({1, 5, 'a', 'b'});
    EXPECT_EQ(zarn_mdecode_val(st, sv.data(), zarn_stdlib_allocator, nullptr, d.data(),
                               d.data() + d.size()),
              nullptr);
    FILE *f = tmpfile();
    fwrite(d.data(), 1, d.size(), f);
    rewind(f);
    EXPECT_LT(zarn_fdecode_val(st, sv.data(), zarn_stdlib_allocator, nullptr, f, 100), 0);
    fclose(f);
}

TEST_F(Stream, RecordHeaders)
{
    bytes d = B({0x05, 0x80});
    uint64_t len = 0, id = 0;
    EXPECT_EQ(zarn_mdecode_event_header(d.data(), d.size(), &len, &id), nullptr);
    d = B({0x05, 0x03});
    EXPECT_EQ(zarn_mdecode_event_header(d.data(), d.size(), &len, &id), d.data() + 2);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(len, 3u);
    struct {
        bytes b;
        int r;
    } cases[] = {{bytes(), -1}, {B({5}), -1}, {B({0x85}), -2}, {B({5, 0x83}), -2}, {B({5, 3}), 2}};
    for (auto &c : cases) {
        FILE *f = tmpfile();
        if (!c.b.empty())
            fwrite(c.b.data(), 1, c.b.size(), f);
        rewind(f);
        EXPECT_EQ(zarn_fdecode_event_header(f, &len, &id), c.r);
        fclose(f);
    }
}

TEST_F(Stream, MetadataLayoutMatchesItsType)
{
    zarn_type *mt = type(ZARN_SLOG_METADATA_TYPE);
    EXPECT_EQ(zarn_type_attr_by_name(mt, "eid")->offset, offsetof(zarn_slog_metadata, eid));
    EXPECT_EQ(zarn_type_attr_by_name(mt, "event_data")->offset,
              offsetof(zarn_slog_metadata, event_data));
    EXPECT_EQ(mt->size, sizeof(zarn_slog_metadata));
}

} // namespace
