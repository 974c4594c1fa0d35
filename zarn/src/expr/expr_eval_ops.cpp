// Value operations of evaluation: conversions between kinds, division
// with defined results, and the bucket functions.
#include "expr_eval.h"

#include <float.h>
#include <math.h>

namespace zarn_expr_detail {

int64_t dbl_to_i64(double d)
{
    if (d != d)
        return 0;
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return (int64_t)d;
}

uint64_t dbl_to_u64(double d)
{
    // Values of 2^63 and more are shifted down before the truncation and
    // back up after it.
    if (d >= 9223372036854775808.0) {
        if (d >= 18446744073709551616.0)
            return UINT64_MAX;
        return (uint64_t)dbl_to_i64(d - 9223372036854775808.0) + 0x8000000000000000ull;
    }
    return (uint64_t)dbl_to_i64(d);
}

// Round to nearest: past the midpoint between FLT_MAX and 2^128 a double
// is infinite in single precision, below it FLT_MAX.
static double round_to_float(double d)
{
    if (d >= 0x1.ffffffp+127)
        return (double)INFINITY;
    if (d <= -0x1.ffffffp+127)
        return -(double)INFINITY;
    return (double)(float)d;
}

void convert_slot(zarn_slot *slot, unsigned from, unsigned to)
{
    if (k_integer(from)) {
        uint64_t v = zarn_slot_get_u64(slot);
        switch (to) {
        case 0: zarn_slot_set_i64(slot, (int8_t)v); return;
        case 1: zarn_slot_set_u64(slot, (uint8_t)v); return;
        case 2: zarn_slot_set_i64(slot, (int16_t)v); return;
        case 3: zarn_slot_set_u64(slot, (uint16_t)v); return;
        case 4:
        case 6: zarn_slot_set_i64(slot, (int32_t)v); return;
        case 5:
        case 7: zarn_slot_set_u64(slot, (uint32_t)v); return;
        case 8:
        case 9: return;
        case ZARN_KIND_BOOL: zarn_slot_set_u64(slot, v != 0); return;
        case ZARN_KIND_FLOAT:
        case ZARN_KIND_DOUBLE: {
            double d = k_unsigned(from) ? (double)v : (double)(int64_t)v;
            if (to == ZARN_KIND_FLOAT)
                d = round_to_float(d);
            zarn_slot_set_double(slot, d);
            return;
        }
        default:
            return;
        }
    }
    if (k_floating(from)) {
        double d = zarn_slot_get_double(slot);
        switch (to) {
        case 0: zarn_slot_set_i64(slot, (int8_t)(int16_t)dbl_to_i64(d)); return;
        case 1: zarn_slot_set_u64(slot, (uint8_t)(int16_t)dbl_to_i64(d)); return;
        case 2: zarn_slot_set_i64(slot, (int16_t)dbl_to_i64(d)); return;
        case 3: zarn_slot_set_u64(slot, (uint16_t)(int32_t)dbl_to_i64(d)); return;
        case 4:
        case 6: zarn_slot_set_i64(slot, (int32_t)dbl_to_i64(d)); return;
        case 5:
        case 7: zarn_slot_set_u64(slot, (uint32_t)dbl_to_i64(d)); return;
        case 8: zarn_slot_set_i64(slot, dbl_to_i64(d)); return;
        case 9: zarn_slot_set_u64(slot, dbl_to_u64(d)); return;
        case ZARN_KIND_BOOL: zarn_slot_set_u64(slot, d != 0.0); return;
        case ZARN_KIND_FLOAT: zarn_slot_set_double(slot, round_to_float(d)); return;
        default: return;
        }
    }
}

uint64_t udiv(uint64_t x, uint64_t y) { return y ? x / y : UINT64_MAX; }

int64_t sdiv(int64_t x, int64_t y)
{
    if (y == 0)
        return x >= 0 ? INT64_MAX : INT64_MIN;
    if (y == -1)
        return (int64_t)(0 - (uint64_t)x); // INT64_MIN / -1 stays INT64_MIN
    return x / y;
}

uint64_t umod(uint64_t x, uint64_t y) { return y ? x % y : x; }

int64_t smod(int64_t x, int64_t y)
{
    if (y == 0)
        return x;
    if (y == -1)
        return 0;
    return x % y;
}

uint64_t bucket_u(uint64_t x, uint64_t w) { return w ? (x / w) * w : 0; }

int64_t bucket_s(int64_t x, int64_t w)
{
    if (w == 0)
        return 0;
    return (int64_t)((uint64_t)sdiv(x, w) * (uint64_t)w);
}

namespace {

struct tables {
    uint64_t pow10[20];
    uint64_t pow2[65];
    tables()
    {
        pow10[0] = 0;
        uint64_t p = 1;
        for (int i = 1; i < 20; i++, p *= 10)
            pow10[i] = p;
        pow2[0] = 0;
        for (int i = 1; i < 65; i++)
            pow2[i] = 1ull << (i - 1);
    }
};

const tables kTables;

} // namespace

uint32_t floor_search(const uint64_t *t, uint32_t count, uint64_t key)
{
    int64_t lo = 0, hi = (int64_t)count - 1;
    while (hi >= lo) {
        int64_t mid = (lo + hi) / 2;
        if (t[mid] <= key) {
            if (mid + 1 == (int64_t)count || t[mid + 1] > key)
                return (uint32_t)mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return 0;
}

uint64_t bucket_log(uint64_t x, int32_t n, bool is_signed, bool log2)
{
    const uint64_t *t = log2 ? kTables.pow2 : kTables.pow10;
    uint32_t count = log2 ? 65 : 20;
    // Past the last entry the range reaches the type's limit.
    uint64_t top = is_signed ? (uint64_t)INT64_MAX : UINT64_MAX;
    uint64_t lo, hi;
    bool neg = is_signed && (int64_t)x < 0;
    uint32_t i;
    if (!neg) {
        i = floor_search(t, count, x);
        lo = t[i];
        if (n <= 1)
            return lo;
        hi = (i + 1 < count && t[i + 1] <= top) ? t[i + 1] : top;
    } else {
        uint64_t m = 0 - x;
        i = floor_search(t, count, m);
        if (t[i] == m)
            i--;
        // lo = -entry(i + 1), or the type's minimum past the table.
        lo = (i + 1 < count && t[i + 1] <= 0x8000000000000000ull) ? 0 - t[i + 1] : 0x8000000000000000ull;
        if (n <= 1)
            return lo;
        hi = 0 - t[i];
    }
    uint64_t range = hi - lo;
    uint64_t s = (range + (uint64_t)(n - 1)) / (uint64_t)n;
    if (s == 0)
        return lo;
    return lo + ((x - lo) / s) * s;
}

} // namespace zarn_expr_detail
