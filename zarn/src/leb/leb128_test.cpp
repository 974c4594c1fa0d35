#include <zarn/zarn_leb128.h>

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include <gtest/gtest.h>

#include <zarn/zarn_ostream.h>

namespace {

using Bytes = std::vector<uint8_t>;

FILE *file_with(const Bytes &b)
{
    FILE *f = tmpfile();
    if (!b.empty())
        fwrite(b.data(), 1, b.size(), f);
    rewind(f);
    return f;
}

Bytes file_bytes(FILE *f)
{
    fflush(f);
    rewind(f);
    Bytes out;
    int c;
    while ((c = getc(f)) != EOF)
        out.push_back((uint8_t)c);
    return out;
}

// A stream that collects what it is given, to check the put path.
struct collect_stream {
    zarn_ostream ops;
    Bytes bytes;
};

int collect_put(zarn_ostream *s, int ch)
{
    ((collect_stream *)s)->bytes.push_back((uint8_t)ch);
    return 0;
}

int collect_write(zarn_ostream *s, const void *d, size_t n)
{
    auto *c = (collect_stream *)s;
    c->bytes.insert(c->bytes.end(), (const uint8_t *)d, (const uint8_t *)d + n);
    return 0;
}

struct UnsignedCase {
    uint64_t value;
    Bytes bytes;
};

const UnsignedCase unsigned_cases[] = {
    {0, {0x00}},
    {127, {0x7f}},
    {128, {0x80, 0x01}},
    {624485, {0xe5, 0x8e, 0x26}},
    {0xffffffffull, {0xff, 0xff, 0xff, 0xff, 0x0f}},
    {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
};

struct SignedCase {
    int64_t value;
    Bytes bytes;
};

const SignedCase signed_cases[] = {
    {0, {0x00}},
    {-64, {0x40}},
    {63, {0x3f}},
    {64, {0xc0, 0x00}},
    {-65, {0xbf, 0x7f}},
    {-123456, {0xc0, 0xbb, 0x78}},
    {INT32_MIN, {0x80, 0x80, 0x80, 0x80, 0x78}},
    {INT32_MAX, {0xff, 0xff, 0xff, 0xff, 0x07}},
    {INT64_MIN, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}},
    {INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}},
};

TEST(Leb128, UnsignedWritersAgreeOnEveryTarget)
{
    for (const auto &c : unsigned_cases) {
        SCOPED_TRACE(c.value);
        uint8_t buf[10];
        int n = zarn_leb128_mwrite_ull(buf, c.value);
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
        EXPECT_EQ(zarn_leb128_mwrite_ull(NULL, c.value), (int)c.bytes.size());
        EXPECT_EQ(zarn_leb128_fwrite_ull(NULL, c.value), (int)c.bytes.size());
        EXPECT_EQ(zarn_leb128_swrite_ull(NULL, c.value), (int)c.bytes.size());

        FILE *f = tmpfile();
        EXPECT_EQ(zarn_leb128_fwrite_ull(f, c.value), (int)c.bytes.size());
        EXPECT_EQ(file_bytes(f), c.bytes);
        fclose(f);

        collect_stream s{{collect_put, collect_write}, {}};
        EXPECT_EQ(zarn_leb128_swrite_ull(&s.ops, c.value), (int)c.bytes.size());
        EXPECT_EQ(s.bytes, c.bytes);
    }
}

TEST(Leb128, SignedWritersAgreeOnEveryTarget)
{
    for (const auto &c : signed_cases) {
        SCOPED_TRACE(c.value);
        uint8_t buf[10];
        int n = zarn_leb128_mwrite_ll(buf, c.value);
        EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
        EXPECT_EQ(zarn_leb128_mwrite_ll(NULL, c.value), (int)c.bytes.size());
        EXPECT_EQ(zarn_leb128_fwrite_ll(NULL, c.value), (int)c.bytes.size());
        EXPECT_EQ(zarn_leb128_swrite_ll(NULL, c.value), (int)c.bytes.size());

        FILE *f = tmpfile();
        EXPECT_EQ(zarn_leb128_fwrite_ll(f, c.value), (int)c.bytes.size());
        EXPECT_EQ(file_bytes(f), c.bytes);
        fclose(f);

        collect_stream s{{collect_put, collect_write}, {}};
        EXPECT_EQ(zarn_leb128_swrite_ll(&s.ops, c.value), (int)c.bytes.size());
        EXPECT_EQ(s.bytes, c.bytes);
    }
}

TEST(Leb128, ReadersRoundTripTheTables)
{
    for (const auto &c : unsigned_cases) {
        SCOPED_TRACE(c.value);
        const uint8_t *b = c.bytes.data(), *e = b + c.bytes.size();
        uint64_t v = 1;
        EXPECT_EQ(zarn_leb128_mread_ull(b, e, &v), e);
        EXPECT_EQ(v, c.value);
        v = 1;
        EXPECT_EQ(zarn_leb128_mread_ull_guarded(b, c.bytes.size(), &v), e);
        EXPECT_EQ(v, c.value);
        FILE *f = file_with(c.bytes);
        v = 1;
        EXPECT_EQ(zarn_leb128_fread_ull(f, &v), (int)c.bytes.size());
        EXPECT_EQ(v, c.value);
        fclose(f);
        if (c.value <= UINT32_MAX) {
            uint32_t w = 1;
            EXPECT_EQ(zarn_leb128_mread_ul(b, e, &w), e);
            EXPECT_EQ(w, c.value);
            f = file_with(c.bytes);
            w = 1;
            EXPECT_EQ(zarn_leb128_fread_ul(f, &w), (int)c.bytes.size());
            EXPECT_EQ(w, c.value);
            fclose(f);
        }
    }
    for (const auto &c : signed_cases) {
        SCOPED_TRACE(c.value);
        const uint8_t *b = c.bytes.data(), *e = b + c.bytes.size();
        int64_t v = 1;
        EXPECT_EQ(zarn_leb128_mread_ll(b, e, &v), e);
        EXPECT_EQ(v, c.value);
        FILE *f = file_with(c.bytes);
        v = 1;
        EXPECT_EQ(zarn_leb128_fread_ll(f, &v), (int)c.bytes.size());
        EXPECT_EQ(v, c.value);
        fclose(f);
        if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
            int32_t w = 1;
            EXPECT_EQ(zarn_leb128_mread_l(b, e, &w), e);
            EXPECT_EQ(w, c.value);
            f = file_with(c.bytes);
            w = 1;
            EXPECT_EQ(zarn_leb128_fread_l(f, &w), (int)c.bytes.size());
            EXPECT_EQ(w, c.value);
            fclose(f);
        }
    }
}

enum Reader { UL, ULL, L, LL };

struct OverflowCase {
    Reader reader;
    Bytes bytes;
    bool accepted;
};

const Bytes eleven_continuations = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                    0x80, 0x80, 0x80, 0x80, 0x80, 0x00};

const OverflowCase overflow_cases[] = {
    {UL, {0xff, 0xff, 0xff, 0xff, 0x0f}, true},
    {UL, {0xff, 0xff, 0xff, 0xff, 0x10}, false},
    {UL, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},   // six bytes
    {ULL, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true},
    {ULL, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false},
    {ULL, eleven_continuations, false},
    {L, {0x80, 0x80, 0x80, 0x80, 0x0f}, true},
    {L, {0x80, 0x80, 0x80, 0x80, 0x70}, true},
    {L, {0x80, 0x80, 0x80, 0x80, 0x10}, false},
    {L, {0x80, 0x80, 0x80, 0x80, 0x6f}, false},
    {L, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
    {LL, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true},
    {LL, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7e}, true},
    {LL, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false},
    {LL, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7d}, false},
    {LL, eleven_continuations, false},
};

TEST(Leb128, OverflowIsJudgedOnTheLastByteAllowed)
{
    for (size_t i = 0; i < sizeof overflow_cases / sizeof overflow_cases[0]; i++) {
        const auto &c = overflow_cases[i];
        SCOPED_TRACE(i);
        const uint8_t *b = c.bytes.data(), *e = b + c.bytes.size();
        const uint8_t *r = NULL;
        int fr = 0;
        FILE *f = file_with(c.bytes);
        // The value stays untouched on overflow.
        uint32_t ul = 7;
        uint64_t ull = 7;
        int32_t l = 7;
        int64_t ll = 7;
        switch (c.reader) {
        case UL:
            r = zarn_leb128_mread_ul(b, e, &ul);
            fr = zarn_leb128_fread_ul(f, &ul);
            if (!c.accepted) {
                EXPECT_EQ(ul, 7u);
            }
            break;
        case ULL:
            r = zarn_leb128_mread_ull(b, e, &ull);
            fr = zarn_leb128_fread_ull(f, &ull);
            if (!c.accepted) {
                EXPECT_EQ(ull, 7u);
            }
            break;
        case L:
            r = zarn_leb128_mread_l(b, e, &l);
            fr = zarn_leb128_fread_l(f, &l);
            if (!c.accepted) {
                EXPECT_EQ(l, 7);
            }
            break;
        case LL:
            r = zarn_leb128_mread_ll(b, e, &ll);
            fr = zarn_leb128_fread_ll(f, &ll);
            if (!c.accepted) {
                EXPECT_EQ(ll, 7);
            }
            break;
        }
        fclose(f);
        if (c.accepted) {
            EXPECT_EQ(r, e);
            EXPECT_EQ(fr, (int)c.bytes.size());
        } else {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(fr, -3);
        }
    }
}

TEST(Leb128, LenientSignedFifthGroupWrapsToTheWidth)
{
    // -16 in the fifth group is accepted: the value is -16 << 28 truncated.
    const Bytes b = {0x80, 0x80, 0x80, 0x80, 0x70};
    int32_t v = 0;
    ASSERT_NE(zarn_leb128_mread_l(b.data(), b.data() + b.size(), &v), nullptr);
    EXPECT_EQ(v, 0);
    const Bytes m = {0x80, 0x80, 0x80, 0x80, 0x78};
    ASSERT_NE(zarn_leb128_mread_l(m.data(), m.data() + m.size(), &v), nullptr);
    EXPECT_EQ(v, INT32_MIN);
}

TEST(Leb128, InputEndingEarly)
{
    uint64_t v = 5;
    uint32_t w = 5;
    FILE *f = file_with({});
    EXPECT_EQ(zarn_leb128_fread_ull(f, &v), -1);
    fclose(f);
    f = file_with({0x80});
    EXPECT_EQ(zarn_leb128_fread_ull(f, &v), -2);
    fclose(f);
    f = file_with({0xff, 0xff});
    EXPECT_EQ(zarn_leb128_fread_ul(f, &w), -2);
    fclose(f);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(w, 5u);

    const uint8_t three[] = {0x80, 0x80, 0x80};
    EXPECT_EQ(zarn_leb128_mread_ull_guarded(three, 3, &v), nullptr);
    EXPECT_EQ(zarn_leb128_mread_ull(three, three + 3, &v), nullptr);
    EXPECT_EQ(zarn_leb128_mread_ul(three, three, &w), nullptr);
    EXPECT_EQ(v, 5u);

    // Reading stops at the number's end, leaving the next one in place.
    const uint8_t two[] = {0x05, 0x81, 0x01};
    const uint8_t *p = zarn_leb128_mread_ull(two, two + 3, &v);
    EXPECT_EQ(p, two + 1);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(zarn_leb128_mread_ull(p, two + 3, &v), two + 3);
    EXPECT_EQ(v, 129u);
}

TEST(Leb128, FileReaderConsumesOnlyItsNumber)
{
    FILE *f = file_with({0xe5, 0x8e, 0x26, 0x7f});
    uint32_t v = 0;
    EXPECT_EQ(zarn_leb128_fread_ul(f, &v), 3);
    EXPECT_EQ(v, 624485u);
    int32_t s = 0;
    EXPECT_EQ(zarn_leb128_fread_l(f, &s), 1);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(zarn_leb128_fread_l(f, &s), -1);
    fclose(f);
}

TEST(Leb128, WritersReportARefusingTarget)
{
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, NULL, _IONBF, 0);
    EXPECT_EQ(zarn_leb128_fwrite_ull(f, 1000), -1);
    fclose(f);
}

} // namespace
