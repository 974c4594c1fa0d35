// The writer's compiled encoding against the value encoder: the same
// payload and record bytes for every kind it takes, nothing past the room
// it is given, and no compiled form for events the general encoder must
// serve.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slog_bmi2.h"
#include "slog_internal.h"
#include "slog_mrec.h"
#include "stream_test_fixture.h"
#include <zarn/zarn_leb128.h>

#include <sys/mman.h>
#include <unistd.h>

using namespace zarn_stream_test;

namespace {

// The payload the value encoder writes for the values of e.
bytes general_encoding(zarn_event *e, void *const *values)
{
    mem_out m;
    for (uint32_t i = 0; i < e->n; i++)
        EXPECT_GE(sencode_val(&m.ops, e->types[i], values[i]), 0);
    return m.data;
}

bytes uleb(uint64_t v)
{
    uint8_t b[10];
    int n = zarn_leb128_mwrite_ull(b, v);
    return bytes(b, b + n);
}

class Mrec : public Stream {
protected:
    void TearDown() override
    {
        for (zarn_slog_mrec *r : made_)
            zarn_slog::mrec_delete(r, zarn_stdlib_allocator);
        Stream::TearDown();
    }
    zarn_slog_mrec *compiled(zarn_event *e)
    {
        zarn_slog_mrec *r = zarn_slog::mrec_create(e, zarn_stdlib_allocator);
        if (r)
            made_.push_back(r);
        return r;
    }

    // The payload and the record of id for values, in rooms from none to
    // enough: refused (and nothing written past the room) below some room
    // that holds the fixed part and at most the payload besides, the value
    // encoder's bytes from there on.
    void check(zarn_event *e, zarn_slog_mrec *r, void *const *values, uint64_t id)
    {
        // The portable loops, and the BMI2 ones where built and the CPU
        // has them.
        for (bool fast : {false, true}) {
            zarn_slog::use_bits_fast(fast);
            check_one(e, r, values, id);
        }
        zarn_slog::use_bits_fast(true);
    }

    void check_one(zarn_event *e, zarn_slog_mrec *r, void *const *values, uint64_t id)
    {
        bytes want = general_encoding(e, values);
        bytes rec = uleb(id);
        append(rec, uleb(want.size()));
        append(rec, want);
        size_t fixed = zarn_slog::mrec_max_fixed(r);
        const size_t guard = 16;
        for (int whole = 0; whole < 2; whole++) {
            // A record needs room for its id and a length of ten bytes.
            size_t least = whole ? 20 + fixed : fixed, most = least + want.size();
            std::vector<size_t> rooms;
            for (size_t room = 0; room <= most; room++)
                if (room < least + 40 || room + 40 > most)
                    rooms.push_back(room);
            bool taken = false;
            for (size_t room : rooms) {
                bytes out(room + guard, 0xa5);
                size_t n = whole ? zarn_slog::mrec_record(r, id, values, out.data(), room)
                                 : zarn_slog::mrec_encode(r, values, out.data(), room);
                for (size_t i = room; i < out.size(); i++)
                    ASSERT_EQ(out[i], 0xa5) << "room " << room << ", byte " << i;
                if (n == (whole ? 0 : SIZE_MAX)) {
                    ASSERT_FALSE(taken) << "refused in room " << room << " after a smaller one";
                    ASSERT_LT(room, most);
                    continue;
                }
                taken = true;
                ASSERT_GE(room, least);
                out.resize(n);
                ASSERT_EQ(out, whole ? rec : want) << "room " << room;
            }
            ASSERT_TRUE(taken);
        }
    }
    std::vector<zarn_slog_mrec *> made_;
};

TEST_F(Mrec, NumbersOfEveryWidthAndLength)
{
    zarn_event *e = event("S[mx.ints,v[q,q]v[u,Q]v[i,i]v[w,I]v[h,h]v[H,H]v[s,c]v[k,C]v[l,l]"
                          "v[L,L]v[b,?]v[f,f]v[d,d]]");
    struct v {
        int64_t q;
        uint64_t u;
        int32_t i;
        uint32_t w;
        int16_t h;
        uint16_t H;
        int8_t s;
        uint8_t k;
        int32_t l;
        uint32_t L;
        uint8_t b;
        float f;
        double d;
    };
    ASSERT_EQ(zarn_type_attr_by_name(e->types[0], "d")->offset, offsetof(v, d));
    zarn_slog_mrec *r = compiled(e);
    ASSERT_TRUE(r);
    EXPECT_EQ(zarn_slog::mrec_max_fixed(r), 11 * 10 + 4 + 8u);
    for (int k = 0; k < 64; k++) {
        for (int64_t d : {-1, 0, 1}) {
            uint64_t x = (1ull << k) + (uint64_t)d;
            v a = {(int64_t)x, x, (int32_t)x, (uint32_t)x, (int16_t)x, (uint16_t)x, (int8_t)x,
                   (uint8_t)x, (int32_t)x, (uint32_t)x, (uint8_t)(k % 3 == 0 ? 0 : 5),
                   (float)x, -(double)x};
            void *vals[1] = {&a};
            check(e, r, vals, 1);
            // Negated as two's complement: the smallest values stay.
            v n = {(int64_t)(0 - x), 0 - x, (int32_t)(0 - (uint32_t)x), 0 - (uint32_t)x,
                   (int16_t)(0 - (uint16_t)x), (uint16_t)(0 - x), (int8_t)(0 - (uint8_t)x),
                   (uint8_t)(0 - x), (int32_t)(0 - (uint32_t)x), 0 - (uint32_t)x, 1,
                   -1.5f, 1e300};
            vals[0] = &n;
            check(e, r, vals, (uint64_t)1 << k);
        }
    }
}

// Values of several types, nested structs, typedefs, keys and fixed
// arrays of structs, with random numbers and strings.
TEST_F(Mrec, EventsOfSeveralValuesNestingAndArrays)
{
    const char *texts[] = {
        "S[my.flat,v[a,Q]v[b,i]v[c,Q]]",
        "T[my.td,q]S[my.in,v[p,h]v[q,t[my.td]]]S[my.nest,v[x,t[my.in]]v[arr,a[I,3]]k[key,L]]",
        "S[my.one,v[a,C]]S[my.two,v[b,q]],S[my.ts,v[t,Q]]",
        "S[my.pt,v[x,q]v[y,q]]S[my.rec,v[name,s]v[path,s]v[pos,t[my.pt]]v[n,I]]",
        "S[my.ps,v[s,s]v[k,i]]S[my.arrs,v[a,a[t[my.ps],3]]v[t,s]]S[my.deep,v[o,t[my.arrs]]v[z,s]]",
        "S[my.bare,v[s,s]]",
        "q,s,d",
    };
    std::mt19937_64 rng(7);
    std::vector<std::string> strs = {"", "x", std::string(15, 'd'), std::string(16, 'e'),
                                     std::string(33, 'f'), std::string(127, 'a'),
                                     std::string(128, 'b'), std::string(20000, 'c')};
    for (const char *text : texts) {
        zarn_event *e = event(text);
        ASSERT_TRUE(e) << text;
        zarn_slog_mrec *r = compiled(e);
        ASSERT_TRUE(r) << text;
        std::vector<bytes> vals(e->n);
        std::vector<void *> ptrs(e->n);
        for (int round = 0; round < 40; round++) {
            for (uint32_t i = 0; i < e->n; i++) {
                // Random bytes, then every string part set to one of strs
                // or NULL: found as the value encoder sees them.
                zarn_type *t = e->types[i];
                vals[i].assign(t->size + sizeof(char *), 0);
                for (auto &b : vals[i])
                    b = (uint8_t)rng();
                ptrs[i] = vals[i].data();
            }
            // Strings: the compiled parts say where they are.
            for (uint32_t i = 0; i < e->n; i++) {
                std::vector<size_t> at;
                auto leaf = [&at](zarn_type *t, size_t off) {
                    if (t->kind == ZARN_KIND_STRING)
                        at.push_back(off);
                    return true;
                };
                ASSERT_TRUE(zarn_slog::compile_parts(e->types[i], 0, 0, 1024, leaf));
                for (size_t off : at) {
                    size_t k = rng() % (strs.size() + 1);
                    const char *s = k == strs.size() ? nullptr : strs[k].c_str();
                    memcpy(vals[i].data() + off, &s, sizeof s);
                }
            }
            uint64_t id = round < 20 ? (uint64_t)round + 1 : rng() >> (rng() % 64);
            check(e, r, ptrs.data(), id);
        }
    }
}

// Strings that end where readable memory ends, of lengths about the
// steps the encoder takes, in every room.
TEST_F(Mrec, StringsEndingAtTheEndOfReadableMemory)
{
    zarn_event *e = event("S[mx.se,v[a,s]v[n,I]v[b,s]]");
    zarn_slog_mrec *r = compiled(e);
    ASSERT_TRUE(r);
    long page = sysconf(_SC_PAGESIZE);
    void *m = mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    char *edge = (char *)m + page;
    ASSERT_EQ(mprotect(edge, (size_t)page, PROT_NONE), 0);
    struct se {
        const char *a;
        uint32_t n;
        const char *b;
    } x = {nullptr, 7, nullptr};
    void *vals[1] = {&x};
    for (size_t len : {0, 1, 14, 15, 16, 17, 31, 32, 33, 127, 128, 200}) {
        char *s = edge - len - 1;
        memset(s, 'k', len);
        s[len] = 0;
        x.a = s;
        x.b = "b";
        check(e, r, vals, 3);
        x.a = "a";
        x.b = s;
        check(e, r, vals, 3);
    }
    munmap(m, (size_t)page * 2);
}

// The room must hold the strings' bytes as well as the fixed part.
TEST_F(Mrec, EncodingNeedsRoomForTheStrings)
{
    zarn_event *e = event("S[mx.s2,v[a,s]v[n,I]v[b,s]]");
    zarn_slog_mrec *r = compiled(e);
    ASSERT_TRUE(r);
    struct s2 {
        const char *a;
        uint32_t n;
        const char *b;
    } x = {"abc", 300, "de"};
    ASSERT_EQ(zarn_type_attr_by_name(e->types[0], "b")->offset, offsetof(s2, b));
    void *vals[1] = {&x};
    size_t fixed = zarn_slog::mrec_max_fixed(r);
    EXPECT_EQ(fixed, 30u);
    bytes out(fixed + 5);
    EXPECT_EQ(zarn_slog::mrec_encode(r, vals, out.data(), fixed + 4), SIZE_MAX);
    EXPECT_EQ(zarn_slog::mrec_encode(r, vals, out.data(), fixed - 1), SIZE_MAX);
    size_t n = zarn_slog::mrec_encode(r, vals, out.data(), out.size());
    out.resize(n);
    EXPECT_EQ(out, B({3, 'a', 'b', 'c', 0xac, 0x02, 2, 'd', 'e'}));
    EXPECT_EQ(out, general_encoding(e, vals));
    check(e, r, vals, 300);
}

TEST_F(Mrec, NoneForWhatTheGeneralEncoderServes)
{
    type("S[mz.e2]");
    type("N[mz.nat]");
    const char *const texts[] = {
        "S[mz.blob,v[b,b]]", "S[mz.dyn,v[a,a[i]]]", "S[mz.dstr,v[s,s]v[a,a[s]]]", "S[mz.e]",
        "S[mz.f,v[a,Q]v[e,t[mz.e2]]]", "S[mz.kv,k[k,I]v[v,s]]D[t[mz.kv]]",
        "S[mz.n,v[a,q]v[z,a[t[mz.nat],2]]]",
    };
    for (const char *text : texts) {
        zarn_event *e = event(text);
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(compiled(e), nullptr) << text;
    }
}

} // namespace
