// The compiled record encoder's loops: the record's parts, and each record
// written from them.  Every function here has internal linkage, so that
// the translation unit built for BMI2 (slog_codec_bmi2.cpp) gets copies of
// its own, compiled for it, which never stand in for the others.
#ifndef ZARN_SLOG_MREC_ENCODE_H
#define ZARN_SLOG_MREC_ENCODE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __BMI2__
#include <immintrin.h>
#endif

#include "slog_mrec.h"
#include <zarn/zarn_leb128.h>

namespace zarn_slog_menc {

// One part of a record as its encoding takes it: an integer of a width
// and signedness, a boolean of a width, a float, a double or a string.
enum mcode : uint8_t {
    MU8, MU16, MU32, MU64, MS8, MS16, MS32, MS64, MB8, MB16, MB32, MB64, MF32, MF64, MSTR
};

struct mop {
    uint32_t offset; // in its value
    uint16_t value;  // which of the event's values
    uint8_t code;
};

} // namespace zarn_slog_menc

struct zarn_slog_mrec {
    size_t max_fixed; // most bytes of the payload but its strings' bytes
    uint32_t nops;
    // Integers and booleans only (no room to watch), and of them whether
    // every part lies in the first value.
    bool numbers;
    bool one_value;
    zarn_slog_menc::mop ops[1];
};

namespace {

using namespace zarn_slog_menc;

// The 7-bit groups of the low 56 bits of v, one to a byte.
inline uint64_t scatter(uint64_t v)
{
#ifdef __BMI2__
    return _pdep_u64(v, 0x7f7f7f7f7f7f7f7full);
#else
    uint64_t x = v & 0x00ffffffffffffffull;
    x = ((x & 0x00fffffff0000000ull) << 4) | (x & 0x000000000fffffffull);
    x = ((x & 0x0fffc0000fffc000ull) << 2) | (x & 0x00003fff00003fffull);
    return ((x & 0x3f803f803f803f80ull) << 1) | (x & 0x007f007f007f007full);
#endif
}

// A number of more than 56 significant bits, a byte at a time.
__attribute__((noinline)) uint8_t *put_long(uint8_t *p, uint64_t x, bool s)
{
    if (s) {
        int64_t v = (int64_t)x;
        while (v < -64 || v > 63) {
            *p++ = (uint8_t)(v | 0x80);
            v >>= 7;
        }
        *p++ = (uint8_t)(v & 0x7f);
        return p;
    }
    while (x >= 0x80) {
        *p++ = (uint8_t)(x | 0x80);
        x >>= 7;
    }
    *p++ = (uint8_t)x;
    return p;
}

// By the count of significant bits (0 to 56): the bytes a number takes,
// and the continuation bits of all its bytes but the last.  A table, so
// that where the next part goes waits on no division.
struct groups_of {
    uint8_t len[57];
    uint64_t cont[57];
    constexpr groups_of() : len(), cont()
    {
        for (unsigned b = 0; b <= 56; b++) {
            unsigned n = b ? (b + 6) / 7 : 1;
            len[b] = (uint8_t)n;
            cont[b] = 0x8080808080808080ull & ((1ull << (8 * (n - 1))) - 1);
        }
    }
};
constexpr groups_of groups;

// x as an unsigned or (s) a signed LEB128 number.  Its significant bits
// are those of x, or for a signed one those of x or ~x and a sign bit: one
// count for both.  Up to 8 bytes are stored as one word, the bytes past
// the number's being scratch that later parts overwrite.
inline uint8_t *put_num(uint8_t *p, uint64_t x, bool s)
{
    uint64_t y = s ? (x ^ (uint64_t)((int64_t)x >> 63)) << 1 : x;
    if (y < 0x80) {
        *p = (uint8_t)(x & 0x7f);
        return p + 1;
    }
    if (__builtin_expect(y >= (1ull << 56), 0))
        return put_long(p, x, s);
    unsigned bits = (unsigned)(64 - __builtin_clzll(y | 1));
    uint64_t w = scatter(x) | groups.cont[bits];
    memcpy(p, &w, 8);
    return p + groups.len[bits];
}

template <class T> inline T load(const char *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A number or boolean part as the stream holds it; false for any other.
inline bool number(const mop *o, const char *v, uint64_t *x, bool *s)
{
    *s = false;
    switch (o->code) {
    case MU8: *x = load<uint8_t>(v); return true;
    case MU16: *x = load<uint16_t>(v); return true;
    case MU32: *x = load<uint32_t>(v); return true;
    case MU64: *x = load<uint64_t>(v); return true;
    case MS8: *x = (uint64_t)(int64_t)load<int8_t>(v); *s = true; return true;
    case MS16: *x = (uint64_t)(int64_t)load<int16_t>(v); *s = true; return true;
    case MS32: *x = (uint64_t)(int64_t)load<int32_t>(v); *s = true; return true;
    case MS64: *x = load<uint64_t>(v); *s = true; return true;
    case MB8: *x = load<uint8_t>(v) != 0; return true;
    case MB16: *x = load<uint16_t>(v) != 0; return true;
    case MB32: *x = load<uint32_t>(v) != 0; return true;
    case MB64: *x = load<uint64_t>(v) != 0; return true;
    default: return false;
    }
}

// The payload of a record of numbers only at out (room for max_fixed).
template <bool OneValue>
__attribute__((always_inline)) inline size_t mencode_numbers(const zarn_slog_mrec *r,
                                                             void *const *values, uint8_t *out)
{
    const char *base = (const char *)values[0];
    uint8_t *p = out;
    for (const mop *o = r->ops, *oe = o + r->nops; o < oe; o++) {
        const char *v = (OneValue ? base : (const char *)values[o->value]) + o->offset;
        uint64_t x = 0;
        bool s = false;
        number(o, v, &x, &s);
        p = put_num(p, x, s);
    }
    return (size_t)(p - out);
}

// The payload of len bytes at p + 1 moves up behind its length at p.
__attribute__((noinline)) size_t put_length(uint8_t *p, size_t len)
{
    uint8_t lb[10];
    size_t ln = (size_t)zarn_leb128_mwrite_ull(lb, (uint64_t)len);
    memmove(p + ln, p + 1, len);
    memcpy(p, lb, ln);
    return ln + len;
}

// Reads past a string's NUL, within its page, are no fault but would be
// taken for one by a sanitizer (ThreadSanitizer too: the bytes behind may
// be freed memory).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define ZARN_MREC_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARN_MREC_SANITIZED 1
#endif
#if defined(__SSE2__) && !defined(ZARN_MREC_SANITIZED)
#define ZARN_MREC_STR16 1
#endif

// The bytes of str at p + 1, where a length of one byte leaves them, with
// at least 9 + spare bytes there: str's length, or more than spare when it
// does not fit.  16 bytes at a time, found and copied in one pass, while
// the room allows and a load stays within its page; the rest as strlen
// and memcpy.
inline size_t put_str(uint8_t *p, const char *str, size_t spare)
{
    uint8_t *d = p + 1;
    size_t n = 0;
#ifdef ZARN_MREC_STR16
    const __m128i zero = _mm_setzero_si128();
    while (n + 16 <= spare && ((uintptr_t)(str + n) & 4095) <= 4096 - 16) {
        __m128i c = _mm_loadu_si128((const __m128i *)(const void *)(str + n));
        _mm_storeu_si128((__m128i *)(void *)(d + n), c);
        unsigned z = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(c, zero));
        if (z)
            return n + (unsigned)__builtin_ctz(z);
        n += 16;
    }
#endif
    size_t m = strlen(str + n);
    if (m > spare - n)
        return spare + 1;
    memcpy(d + n, str + n, m);
    return n + m;
}

// The payload of a record at out: its length, or SIZE_MAX when its
// strings need more than room (which holds at least max_fixed).
__attribute__((always_inline)) inline size_t mencode_any(const zarn_slog_mrec *r,
                                                         void *const *values, uint8_t *out,
                                                         size_t room)
{
    size_t spare = room - r->max_fixed;
    uint8_t *p = out;
    for (const mop *o = r->ops, *oe = o + r->nops; o < oe; o++) {
        const char *v = (const char *)values[o->value] + o->offset;
        switch (o->code) {
        case MU8: p = put_num(p, load<uint8_t>(v), false); break;
        case MU16: p = put_num(p, load<uint16_t>(v), false); break;
        case MU32: p = put_num(p, load<uint32_t>(v), false); break;
        case MU64: p = put_num(p, load<uint64_t>(v), false); break;
        case MS8: p = put_num(p, (uint64_t)(int64_t)load<int8_t>(v), true); break;
        case MS16: p = put_num(p, (uint64_t)(int64_t)load<int16_t>(v), true); break;
        case MS32: p = put_num(p, (uint64_t)(int64_t)load<int32_t>(v), true); break;
        case MS64: p = put_num(p, load<uint64_t>(v), true); break;
        case MB8: *p++ = load<uint8_t>(v) != 0; break;
        case MB16: *p++ = load<uint16_t>(v) != 0; break;
        case MB32: *p++ = load<uint32_t>(v) != 0; break;
        case MB64: *p++ = load<uint64_t>(v) != 0; break;
        case MF32:
        case MF64: {
            // Most significant byte first on a little-endian host.
            unsigned n = o->code == MF32 ? 4 : 8;
            for (unsigned i = 0; i < n; i++)
                p[i] = (uint8_t)v[n - 1 - i];
            p += n;
            break;
        }
        default: {
            const char *str = load<const char *>(v);
            size_t n = str ? put_str(p, str, spare) : 0;
            if (n > spare)
                return SIZE_MAX;
            spare -= n;
            if (n < 0x80) {
                *p = (uint8_t)n;
                p += 1 + n;
            } else {
                p += put_length(p, n);
            }
            break;
        }
        }
    }
    return (size_t)(p - out);
}

__attribute__((always_inline)) inline size_t mencode(const zarn_slog_mrec *r, void *const *values,
                                                    uint8_t *out, size_t room)
{
    if (r->numbers)
        return r->one_value ? mencode_numbers<true>(r, values, out)
                            : mencode_numbers<false>(r, values, out);
    return mencode_any(r, values, out, room);
}

// The record of id at out, room bytes holding at least 20 + max_fixed.
__attribute__((always_inline)) inline size_t record(const zarn_slog_mrec *r, uint64_t id,
                                                    void *const *values, uint8_t *out, size_t room)
{
    uint8_t *p = put_num(out, id, false);
    size_t idn = (size_t)(p - out);
    // The payload goes behind a one-byte length, moved up when longer.
    size_t len = mencode(r, values, p + 1, room - idn - 10);
    if (len == SIZE_MAX)
        return 0;
    if (__builtin_expect(len < 0x80, 1)) {
        *p = (uint8_t)len;
        return idn + 1 + len;
    }
    return idn + put_length(p, len);
}

} // namespace

#endif
