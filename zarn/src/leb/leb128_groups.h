// The pieces of a LEB128 number read from a word at a time, shared by the
// compiled-record decoder and the record printers, which both read
// numbers as zarn_leb128_mread_* reads them.  Internal linkage: a
// translation unit built for BMI2 gets copies of its own.
#ifndef ZARN_LEB128_GROUPS_H
#define ZARN_LEB128_GROUPS_H

#include <stdint.h>

#ifdef __BMI2__
#include <immintrin.h>
#endif

namespace zarn_leb_groups {
namespace {

// The last byte the width W allows must end the number and its group fit
// the width.
template <unsigned W, bool S> inline bool last_group_fits(uint8_t b)
{
    constexpr unsigned spare = W - (W - 1) / 7 * 7;
    uint64_t g = b & 0x7f;
    if (b & 0x80)
        return false;
    if (!S)
        return (g >> spare) == 0;
    int gi = (g & 0x40) ? (int)g - 128 : (int)g;
    return gi >= -(1 << spare) && gi <= (1 << spare) - 1;
}

// acc, of bits bits ending in the group of b, sign-extended when signed.
template <bool S> inline uint64_t extend(uint64_t acc, uint8_t b, unsigned bits)
{
    if (S && (b & 0x40) && bits < 64)
        acc |= ~(uint64_t)0 << bits;
    return acc;
}

// The 7-bit groups of the first n (1 to 8) bytes of a little-endian word,
// side by side.
inline uint64_t gather(uint64_t w, unsigned n)
{
#ifdef __BMI2__
    return _pext_u64(w, _bzhi_u64(0x7f7f7f7f7f7f7f7full, 8 * n));
#else
    uint64_t x = w & (n == 8 ? ~(uint64_t)0 : ((uint64_t)1 << (8 * n)) - 1) & 0x7f7f7f7f7f7f7f7full;
    x = ((x & 0x7f007f007f007f00ull) >> 1) | (x & 0x007f007f007f007full);
    x = ((x & 0x3fff00003fff0000ull) >> 2) | (x & 0x00003fff00003fffull);
    return ((x & 0x0fffffff00000000ull) >> 4) | (x & 0x000000000fffffffull);
#endif
}

// A number of width W read a byte at a time, ending before end: behind
// it, or NULL where it does not end or its last group does not fit.
template <unsigned W, bool S>
inline const uint8_t *leb_bytes(const uint8_t *p, const uint8_t *end, uint64_t *out)
{
    constexpr unsigned max_bytes = (W + 6) / 7;
    uint64_t acc = 0;
    for (unsigned i = 0; p + i < end; i++) {
        uint8_t b = p[i];
        if (i == max_bytes - 1 && !last_group_fits<W, S>(b))
            return nullptr;
        acc |= (uint64_t)(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            *out = extend<S>(acc, b, 7 * (i + 1));
            return p + i + 1;
        }
    }
    return nullptr;
}

} // namespace
} // namespace zarn_leb_groups

#endif
