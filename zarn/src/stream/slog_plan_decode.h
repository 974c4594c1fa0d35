// The compiled records' decoder: the plan's layout and the loops that
// decode a payload with it.  Every function here has internal linkage, so
// that the translation unit built for BMI2 (slog_codec_bmi2.cpp) gets
// copies of its own, compiled for it, which never stand in for the others.
#ifndef ZARN_SLOG_PLAN_DECODE_H
#define ZARN_SLOG_PLAN_DECODE_H

#include <stdio.h>
#include <string.h>

#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_error.h>

#include "slog_internal.h"
#include "../leb/leb128_groups.h"

namespace zarn_slog_pdec {

enum code : uint8_t { U32, S32, U64, S64, BOOL, F32, F64, STR };

struct op {
    uint32_t offset; // in the buffer
    uint8_t code;
    uint8_t size;
    uint16_t value;  // index of the event value it belongs to
};

// The byte at the end of a payload viewed, when a string's NUL took it.
struct view_end {
    uint8_t *at; // NULL: nothing taken
    uint8_t saved;
};

} // namespace zarn_slog_pdec

struct zarn_slog_plan {
    zarn_allocator *allocator;
    uint32_t n;           // values of the event
    uint32_t nops;
    uint32_t nstrs;       // string ops
    size_t table;         // bytes of the pointer table
    size_t total;         // bytes of the table and the values
    size_t views_at;      // buffer offset of the view_end of a viewing decoding
    bool numeric;         // integers and booleans only
    uint32_t tail;        // the ops from this one on are integers and booleans
    bool strs_lead;       // every op before tail is a string
    uint32_t *value_at;   // buffer offset of each value
    zarn_slog_pdec::op *ops;
    // Words (buffer offsets) whose zeroing clears every byte of the values
    // that no part covers, when they are few; nzero UINT32_MAX otherwise.
    uint32_t nzero;
    uint32_t zero_at[4];
};


namespace {

using namespace zarn_slog_pdec;

using zarn_leb_groups::extend;
using zarn_leb_groups::gather;
using zarn_leb_groups::last_group_fits;

template <unsigned W, bool S>
__attribute__((always_inline)) inline const uint8_t *leb(const uint8_t *p, const uint8_t *end, uint64_t *out)
{
    constexpr unsigned max_bytes = (W + 6) / 7;
    if ((size_t)(end - p) >= 8) {
        // A word at a time: the first byte without its high bit ends the
        // number.  Numbers of more than 8 bytes take the loop below.
        uint64_t w;
        memcpy(&w, p, 8);
        uint64_t stops = ~w & 0x8080808080808080ull;
        if (stops) {
            unsigned n = (unsigned)(__builtin_ctzll(stops) >> 3) + 1;
            if (n < max_bytes) {
                uint8_t last = p[n - 1];
                *out = extend<S>(gather(w, n), last, 7 * n);
                return p + n;
            }
            // A 32-bit number in its longest encoding, most often a large
            // one, ends within the word too.
            if (max_bytes <= 8 && n == max_bytes) {
                uint8_t last = p[n - 1];
                if (!last_group_fits<W, S>(last))
                    return nullptr;
                *out = extend<S>(gather(w, n), last, 7 * n);
                return p + n;
            }
        }
    }
    if ((size_t)(end - p) >= max_bytes) {
        // Room for the longest encoding: no end to watch.
        uint64_t acc = 0;
        for (unsigned i = 0; i < max_bytes - 1; i++) {
            uint8_t b = p[i];
            acc |= (uint64_t)(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) {
                *out = extend<S>(acc, b, 7 * (i + 1));
                return p + i + 1;
            }
        }
        uint8_t b = p[max_bytes - 1];
        if (!last_group_fits<W, S>(b))
            return nullptr;
        acc |= (uint64_t)(b & 0x7f) << (7 * (max_bytes - 1));
        *out = extend<S>(acc, b, 7 * max_bytes);
        return p + max_bytes;
    }
    return zarn_leb_groups::leb_bytes<W, S>(p, end, out);
}


// As leb, and a number among the last 8 bytes, where lo..end holds 8 or
// more, read from the word that ends at end.
template <unsigned W, bool S>
__attribute__((always_inline)) inline const uint8_t *leb_lo(const uint8_t *p, const uint8_t *end, uint64_t *out,
                                                            const uint8_t *lo)
{
    constexpr unsigned max_bytes = (W + 6) / 7;
    size_t left = (size_t)(end - p);
    if (left < 8 && left && (size_t)(end - lo) >= 8) {
        // The bytes left in the low end of the word, zeros above them.
        uint64_t w;
        memcpy(&w, end - 8, 8);
        w >>= 8 * (8 - left);
        unsigned n = (unsigned)(__builtin_ctzll(~w & 0x8080808080808080ull) >> 3) + 1;
        // Ended by the zeros past end: it runs past end.
        if (n > left)
            return nullptr;
        uint8_t last = p[n - 1];
        if (n < max_bytes) {
            *out = extend<S>(gather(w, n), last, 7 * n);
            return p + n;
        }
        // Longer than the width allows, or its last group too wide.
        if (n > max_bytes || !last_group_fits<W, S>(last))
            return nullptr;
        *out = extend<S>(gather(w, n), last, 7 * n);
        return p + n;
    }
    return leb<W, S>(p, end, out);
}

inline void store(char *out, uint64_t v, uint8_t size)
{
    switch (size) {
    case 1: { uint8_t x = (uint8_t)v; memcpy(out, &x, 1); break; }
    case 2: { uint16_t x = (uint16_t)v; memcpy(out, &x, 2); break; }
    case 4: { uint32_t x = (uint32_t)v; memcpy(out, &x, 4); break; }
    default: memcpy(out, &v, 8); break;
    }
}

// Frees the strings a copying decoding made.
void free_strings(const zarn_slog_plan *plan, char *buf, zarn_allocator *a)
{
    for (const op *o = plan->ops, *oe = o + plan->nops; o < oe; o++) {
        if (o->code != STR)
            continue;
        char *str;
        memcpy(&str, buf + o->offset, sizeof str);
        if (str)
            a->free(a, str);
        str = nullptr;
        memcpy(buf + o->offset, &str, sizeof str);
    }
}

// One integer or boolean part at p into buf: behind it, or NULL.
__attribute__((always_inline)) inline const uint8_t *number_at(const op *o, const uint8_t *p,
                                                               const uint8_t *end, const uint8_t *lo,
                                                               char *buf)
{
    uint64_t v;
    char *out = buf + o->offset;
    switch (o->code) {
    case U32:
    case BOOL:
        if ((p = leb_lo<32, false>(p, end, &v, lo)))
            store(out, o->code == BOOL ? v != 0 : v, o->size);
        return p;
    case S32:
        if ((p = leb_lo<32, true>(p, end, &v, lo)))
            store(out, (uint64_t)(int64_t)(int32_t)(uint32_t)v, o->size);
        return p;
    case U64:
        if ((p = leb_lo<64, false>(p, end, &v, lo)))
            store(out, v, o->size);
        return p;
    default:
        if ((p = leb_lo<64, true>(p, end, &v, lo)))
            store(out, v, o->size);
        return p;
    }
}

// Clears the bytes of the values that no part covers.
__attribute__((always_inline)) inline void clear_gaps(const zarn_slog_plan *plan, char *buf)
{
    static const uint64_t nothing = 0;
    if (plan->nzero == UINT32_MAX)
        memset(buf + plan->table, 0, plan->total - plan->table);
    else
        for (uint32_t i = 0; i < plan->nzero; i++)
            memcpy(buf + plan->zero_at[i], &nothing, 8);
}

// Strings viewed at most, in the loop for records of strings then numbers.
const uint32_t lead_strs_max = 8;

// Decodes data..end as the general decoder does, strings as copies from
// a (Views false) or as views into data (Views true).
template <bool Views>
int mread(const zarn_slog_plan *plan, const uint8_t *data, const uint8_t *end, zarn_allocator *a,
          bbuf *buffer)
{
    if (!plan || !buffer)
        return ZARN_ERR_LOGIC;
    if (!buffer->allocator)
        return ZARN_ERR_NOMEM;
    buffer->len = 0;
    size_t need = Views && plan->nstrs ? plan->views_at + sizeof(view_end) : plan->total;
    // As bbuf_reserve grows it, without the call while it has room.
    if (need >= buffer->cap && bbuf_reserve(buffer, need))
        return ZARN_ERR_NOMEM;
    buffer->len = (int)plan->total;
    char *buf = buffer->buf;
    void **tab = (void **)(void *)buf;
    for (uint32_t i = 0; i < plan->n; i++)
        tab[i] = buf + plan->value_at[i];
    view_end *ve = Views && plan->nstrs ? (view_end *)(void *)(buf + plan->views_at) : nullptr;
    if (ve)
        ve->at = nullptr;
    if (plan->numeric && plan->nzero != UINT32_MAX && data && end - data >= 8) {
        // Numbers only, the last read from the word that ends the payload
        // rather than a byte at a time; any record that fails goes to the
        // general loop, which stores every byte again.
        clear_gaps(plan, buf);
        const uint8_t *r = data;
        for (const op *o = plan->ops, *oe = o + plan->nops; r && o < oe; o++)
            r = number_at(o, r, end, data, buf);
        if (r == end)
            return 0;
    }
    if (Views && plan->strs_lead && plan->tail <= lead_strs_max && data && end >= data) {
        // Every part is stored: only the bytes between them are cleared.
        clear_gaps(plan, buf);
        // Strings of one-byte lengths, then numbers: every part placed
        // before any NUL is written, so that any other record is left to
        // the general loop untouched.
        const uint32_t nstr = plan->tail;
        uint8_t *ends[lead_strs_max];
        uint8_t *q = const_cast<uint8_t *>(data);
        uint32_t i = 0;
        for (; i < nstr && q < end && !(*q & 0x80); i++) {
            size_t n = *q++;
            if (n > (size_t)(end - q))
                break;
            char *str = n ? (char *)q : nullptr;
            memcpy(buf + plan->ops[i].offset, &str, sizeof str);
            q += n;
            ends[i] = n ? q : nullptr;
        }
        const uint8_t *r = i == nstr ? q : nullptr;
        for (const op *o = plan->ops + nstr, *oe = plan->ops + plan->nops; r && o < oe; o++)
            r = number_at(o, r, end, data, buf);
        if (r == end) {
            for (i = 0; i < nstr; i++) {
                if (!ends[i])
                    continue;
                if (ends[i] == end)
                    *ve = {ends[i], *end};
                *ends[i] = 0;
            }
            return 0;
        }
    }
    memset(buf + plan->table, 0, plan->total - plan->table);
    // Where the last string viewed ends: its NUL goes there once the part
    // behind it, which starts there, is decoded.
    uint8_t *pending = nullptr;
    const uint8_t *p = data;
    if (!data || end < data)
        p = end = data;
    const op *o = plan->ops, *oe = o + plan->nops;
    for (; o < oe; o++) {
        uint64_t v;
        char *out = buf + o->offset;
        if (Views && pending && p != pending) {
            *pending = 0;
            pending = nullptr;
        }
        switch (o->code) {
        case U32:
        case BOOL:
            if (!(p = leb<32, false>(p, end, &v)))
                goto fail;
            store(out, o->code == BOOL ? v != 0 : v, o->size);
            break;
        case S32:
            if (!(p = leb<32, true>(p, end, &v)))
                goto fail;
            // Sign-extended from 32 bits, as the general decoder stores it.
            store(out, (uint64_t)(int64_t)(int32_t)(uint32_t)v, o->size);
            break;
        case U64:
        case S64:
            if (!(p = o->code == U64 ? leb<64, false>(p, end, &v) : leb<64, true>(p, end, &v)))
                goto fail;
            store(out, v, o->size);
            break;
        case STR: {
            // Most strings are shorter than 128 bytes.
            if (p < end && !(*p & 0x80))
                v = *p++;
            else if (!(p = leb<64, false>(p, end, &v)))
                goto fail;
            if (Views && pending) {
                *pending = 0;
                pending = nullptr;
            }
            // An empty string is NULL.
            if (v == 0)
                break;
            if (v > (uint64_t)(end - p))
                goto fail;
            char *str;
            if (Views) {
                str = (char *)const_cast<uint8_t *>(p);
                pending = const_cast<uint8_t *>(p) + v;
            } else {
                if (!a)
                    goto fail;
                str = (char *)a->alloc(a, (size_t)v + 1);
                if (!str) {
                    printf("mread_str: Error allocating\n");
                    goto fail;
                }
                memcpy(str, p, (size_t)v);
                str[v] = 0;
            }
            memcpy(out, &str, sizeof str);
            p += v;
            break;
        }
        case F32: {
            if ((size_t)(end - p) < 4)
                goto fail;
            // Most significant byte first in the stream.  Swapped in a
            // register: a byte array here would put a stack guard on
            // every record.
            uint32_t w;
            memcpy(&w, p, 4);
            w = __builtin_bswap32(w);
            memcpy(out, &w, 4);
            p += 4;
            break;
        }
        default: {
            if ((size_t)(end - p) < 8)
                goto fail;
            uint64_t w;
            memcpy(&w, p, 8);
            w = __builtin_bswap64(w);
            memcpy(out, &w, 8);
            p += 8;
            break;
        }
        }
    }
    if (p != end)
        goto fail;
    if (Views && pending) {
        // A string last: its NUL takes the byte at end, given back by
        // zarn_slog_plan_unview.
        if (pending == end)
            *ve = {pending, *pending};
        *pending = 0;
    }
    return 0;
fail:
    if (!Views && plan->nstrs)
        free_strings(plan, buf, a);
    return 1;
}

} // namespace

#endif
