// Compiled records: the decoding of one event's records as a list of
// numbers and strings at fixed offsets, for events of numbers, strings,
// and structs and fixed arrays of them, with no part of size 0.  Results
// are those of the general decoder, byte for byte.
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_slog_window.h>

#include "slog_bmi2.h"
#include "slog_internal.h"
#include "slog_plan_decode.h"

namespace {

// Numbers of the compiled parts of one event, past which the general
// decoder serves it.
const uint32_t max_ops = 1024;

size_t align_up(size_t v, uint32_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

bool int_size(uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }

struct builder {
    zarn_slog_plan *plan;
    uint32_t cap;
    bool ok;
};

void add(builder *b, uint8_t code, uint8_t size, size_t offset, uint32_t value)
{
    if (!b->ok)
        return;
    if (b->plan->nops == max_ops || offset > UINT32_MAX) {
        b->ok = false;
        return;
    }
    zarn_allocator *a = b->plan->allocator;
    if (b->plan->nops == b->cap) {
        uint32_t cap = b->cap ? b->cap * 2 : 8;
        op *n = (op *)a->realloc(a, b->plan->ops, cap * sizeof(op));
        if (!n) {
            b->ok = false;
            return;
        }
        b->plan->ops = n;
        b->cap = cap;
    }
    b->plan->ops[b->plan->nops++] = {(uint32_t)offset, code, size, (uint16_t)value};
}

// The parts of a value of the type at offset, in the order the general
// decoder takes them.
void compile(builder *b, zarn_type *type, size_t offset, uint32_t value)
{
    auto leaf = [b, value](zarn_type *t, size_t at) {
        uint8_t c;
        switch (t->kind) {
        case ZARN_KIND_FLOAT:
            c = F32;
            break;
        case ZARN_KIND_DOUBLE:
            c = F64;
            break;
        case ZARN_KIND_STRING:
            c = STR;
            break;
        default:
            if (!int_size(t->size))
                return false;
            c = t->kind == ZARN_KIND_BOOL  ? BOOL
                : t->kind == ZARN_KIND_S64 ? S64
                : t->kind == ZARN_KIND_U64 ? U64
                : (t->kind == ZARN_KIND_C8 || t->kind == ZARN_KIND_S16 ||
                   t->kind == ZARN_KIND_S32 || t->kind == ZARN_KIND_LONG)
                    ? S32
                    : U32;
            break;
        }
        add(b, c, c == F32 || c == F64 || c == STR ? 0 : (uint8_t)t->size, at, value);
        return b->ok;
    };
    if (b->ok && !zarn_slog::compile_parts(type, offset, 0, max_ops, leaf))
        b->ok = false;
}

// The bytes of the values no part covers (padding), as a few words to
// clear before the parts are stored, each within the values.
void find_gaps(zarn_slog_plan *plan)
{
    plan->nzero = UINT32_MAX;
    size_t lo = plan->table, hi = plan->total;
    if (hi - lo < 8 || hi - lo > 512)
        return;
    bool covered[512] = {};
    for (uint32_t i = 0; i < plan->nops; i++) {
        const op &o = plan->ops[i];
        size_t w = o.code == STR ? sizeof(char *) : o.code == F32 ? 4 : o.code == F64 ? 8 : o.size;
        for (size_t b = o.offset; b < o.offset + w && b < hi; b++)
            covered[b - lo] = true;
    }
    uint32_t n = 0;
    for (size_t b = lo; b < hi; b++) {
        if (covered[b - lo])
            continue;
        if (n == 4)
            return;
        size_t at = b + 8 <= hi ? b : hi - 8;
        plan->zero_at[n++] = (uint32_t)at;
        b = at + 7;
    }
    plan->nzero = n;
}

} // namespace

extern "C" {

zarn_slog_plan *zarn_slog_plan_create(zarn_event *event, zarn_allocator *allocator)
{
    if (!event || !allocator || event->n == 0 || event->n > UINT16_MAX)
        return nullptr;
    auto *plan = (zarn_slog_plan *)allocator->alloc(allocator, sizeof(zarn_slog_plan));
    if (!plan)
        return nullptr;
    memset(plan, 0, sizeof *plan);
    plan->allocator = allocator;
    plan->n = event->n;
    plan->value_at = (uint32_t *)allocator->alloc(allocator, event->n * sizeof(uint32_t));
    builder b = {plan, 0, plan->value_at != nullptr};
    // Laid out as event_buffer lays the values out.
    size_t off = (size_t)event->n * sizeof(void *);
    plan->table = off;
    for (uint32_t i = 0; b.ok && i < event->n; i++) {
        zarn_type *t = event->types[i];
        if (!t || !t->size) {
            b.ok = false;
            break;
        }
        off = align_up(off, t->align);
        if (off > INT32_MAX / 4 || t->size > INT32_MAX / 4) {
            b.ok = false;
            break;
        }
        plan->value_at[i] = (uint32_t)off;
        compile(&b, t, off, i);
        off += t->size;
    }
    plan->total = off;
    if (!b.ok || plan->nops == 0) {
        zarn_slog_plan_delete(plan);
        return nullptr;
    }
    plan->tail = 0;
    for (uint32_t i = 0; i < plan->nops; i++) {
        uint8_t c = plan->ops[i].code;
        plan->nstrs += c == STR;
        if (c == STR || c == F32 || c == F64)
            plan->tail = i + 1;
    }
    plan->numeric = plan->tail == 0;
    plan->strs_lead = plan->tail > 0;
    for (uint32_t i = 0; i < plan->tail; i++)
        plan->strs_lead &= plan->ops[i].code == STR;
    plan->views_at = align_up(plan->total, alignof(view_end));
    find_gaps(plan);
    return plan;
}

void zarn_slog_plan_delete(zarn_slog_plan *plan)
{
    if (!plan)
        return;
    zarn_allocator *a = plan->allocator;
    a->free(a, plan->ops);
    a->free(a, plan->value_at);
    a->free(a, plan);
}

} // extern "C"

namespace {

// Bit i set for each of the 8 bytes i of w (little-endian) that ends a
// number: its high bit clear.
inline uint32_t ends8(uint64_t w)
{
    return (uint32_t)(((~w & 0x8080808080808080ull) >> 7) * 0x0102040810204080ull >> 56);
}

// The number ends among the len (at most 16) bytes at p, with 16 bytes
// readable there, and len above them: equal shapes, numbers of equal
// lengths.
__attribute__((always_inline)) inline uint32_t shape(const uint8_t *p, size_t len)
{
    uint64_t w0, w1;
    memcpy(&w0, p, 8);
    memcpy(&w1, p + 8, 8);
    return ((ends8(w0) | ends8(w1) << 8) & ((1u << len) - 1)) | (uint32_t)len << 16;
}

// A shape of numbers that passed, and the last bytes of its numbers in
// their longest encoding, which decide for each payload of that shape:
// those bits of the byte all clear, or for a signed number all set.
struct passed_shape {
    uint32_t shape = UINT32_MAX;
    uint8_t nfix = 0;
    uint8_t at[3], bits[3], sign[3];
};

// The shape's numbers between o and oe at p, checked from where they end;
// *ps records the shape when it passes (left alone when it has too many
// longest encodings to keep).
inline bool numbers_fit(const op *o, const op *oe, const uint8_t *p, uint32_t sh, passed_shape *ps)
{
    uint32_t ends = sh & 0xffff;
    unsigned from = 0;
    passed_shape next;
    next.shape = sh;
    bool keep = true;
    for (; o < oe; o++) {
        if (!ends)
            return false;
        unsigned last = (unsigned)__builtin_ctz(ends);
        ends &= ends - 1;
        unsigned n = last + 1 - from;
        from = last + 1;
        bool wide = o->code == U64 || o->code == S64;
        unsigned most = wide ? 10 : 5;
        if (n < most)
            continue;
        if (n > most)
            return false;
        uint8_t b = p[last];
        bool fits = o->code == U64   ? last_group_fits<64, false>(b)
                    : o->code == S64 ? last_group_fits<64, true>(b)
                    : o->code == S32 ? last_group_fits<32, true>(b)
                                     : last_group_fits<32, false>(b);
        if (!fits)
            return false;
        if (next.nfix == 3) {
            keep = false;
            continue;
        }
        next.at[next.nfix] = (uint8_t)last;
        next.bits[next.nfix] = wide ? 0x7e : 0x70;
        next.sign[next.nfix++] = o->code == S64 || o->code == S32;
    }
    // The last number ends the payload.
    if (from != sh >> 16)
        return false;
    if (keep)
        *ps = next;
    return true;
}

// A payload at p of the shape ps passed: its longest encodings decide.
inline bool fixes_fit(const passed_shape *ps, const uint8_t *p)
{
    for (unsigned i = 0; i < ps->nfix; i++) {
        uint8_t b = p[ps->at[i]] & ps->bits[i];
        if (b && !(ps->sign[i] && b == ps->bits[i]))
            return false;
    }
    return true;
}

// Behind the number at p as leb<W, S> reads it, or NULL where it fails:
// most numbers end within a word, the rest are read as leb reads them.
template <unsigned W, bool S>
__attribute__((always_inline)) inline const uint8_t *leb_end(const uint8_t *p, const uint8_t *end)
{
    constexpr unsigned most = (W + 6) / 7;
    if (end - p >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        uint64_t stops = ~w & 0x8080808080808080ull;
        unsigned n = (unsigned)(__builtin_ctzll(stops | (1ull << 63)) >> 3) + 1;
        if (stops && n < most)
            return p + n;
        // A 32-bit number in its longest encoding, or longer.
        if (stops && most <= 8)
            return n == most && last_group_fits<W, S>(p[n - 1]) ? p + n : nullptr;
    }
    uint64_t v;
    return leb<W, S>(p, end, &v);
}

// CHECK without the decoder's stores: where each part ends.  The numbers
// behind the last string or float, when they take at most 16 bytes with
// 16 readable there, are checked from where they end, and for the shape
// *passed by their last bytes alone.
bool walk(const zarn_slog_plan *plan, const uint8_t *p, const uint8_t *end, const uint8_t *readable,
          passed_shape *passed)
{
    const op *o = plan->ops, *oe = o + plan->nops, *tail = o + plan->tail;
    for (; o < oe && p; o++) {
        if (o == tail && end - p <= 16 && readable - p >= 16) {
            uint32_t sh = shape(p, (size_t)(end - p));
            if (sh == passed->shape)
                return fixes_fit(passed, p);
            return numbers_fit(o, oe, p, sh, passed);
        }
        switch (o->code) {
        case U32:
        case BOOL:
            p = leb_end<32, false>(p, end);
            break;
        case S32:
            p = leb_end<32, true>(p, end);
            break;
        case U64:
            p = leb_end<64, false>(p, end);
            break;
        case S64:
            p = leb_end<64, true>(p, end);
            break;
        case STR: {
            uint64_t v;
            if (p < end && !(*p & 0x80))
                v = *p++;
            else if (!(p = leb<64, false>(p, end, &v)))
                break;
            p = v <= (uint64_t)(end - p) ? p + v : nullptr;
            break;
        }
        default: {
            unsigned n = o->code == F32 ? 4 : 8;
            p = (size_t)(end - p) >= n ? p + n : nullptr;
            break;
        }
        }
    }
    return p == end;
}

__attribute__((always_inline)) inline bool check(const zarn_slog_plan *plan, const uint8_t *p,
                                                 size_t len, const uint8_t *readable,
                                                 passed_shape *passed)
{
    return walk(plan, p, p + len, readable, passed);
}

// Whether either watched word asks the run to stop.
inline bool watched(const uint32_t *w1, const uint32_t *w2)
{
    return (__atomic_load_n(w1, __ATOMIC_RELAXED) | __atomic_load_n(w2, __ATOMIC_RELAXED)) != 0;
}

// Records of strings, then numbers, with one-byte headers and string
// lengths, from *pp on: the strings stepped over in a loop of their own,
// the numbers behind them checked as the walk checks them; how many
// passed, *pp behind them.  NS, when not 0, is the plan's count of
// strings, known here so that where room allows they are stepped over
// with no branch per string.  Any other record is left to the caller.
template <uint32_t NS>
size_t strs_lead_run(const zarn_slog_plan *plan, uint64_t id, const uint8_t **pp,
                     const uint8_t *end, const uint8_t *readable, size_t max,
                     const uint32_t *w1, const uint32_t *w2)
{
    const uint8_t *p = *pp;
    size_t k = 0;
    const uint32_t nstr = NS ? NS : plan->tail;
    const op *tail = plan->ops + nstr, *oe = plan->ops + plan->nops;
    const bool last = tail == oe;
    // The shape that passed last as its length and the high bits of
    // its bytes: a payload with the same ones has the same shape.
    passed_shape ps;
    // No payload is of length UINT64_MAX: none matches at first.
    uint64_t m0 = 0, m1 = 0, h0 = 0, h1 = 0, plen = UINT64_MAX;
    for (; k < max && end - p >= 2; k++) {
        if (watched(w1, w2) || p[0] != id || (p[1] & 0x80) || p[1] > (size_t)(end - p) - 2)
            break;
        const uint8_t *q = p + 2, *e = q + p[1];
        if (NS && readable - e >= 128 * (ptrdiff_t)NS) {
            // Each length byte read lies within 128 bytes per string of
            // e, which is readable: the strings past e are judged at the
            // end, as one that runs past it fails.
            bool one_byte = true;
            for (uint32_t i = 0; i < NS; i++) {
                uint8_t n = *q;
                one_byte &= !(n & 0x80);
                q += 1 + (n & 0x7f);
            }
            if (!one_byte || q > e)
                break;
        } else {
            uint32_t i = 0;
            for (; i < nstr && q < e && !(*q & 0x80); i++)
                q += 1 + *q;
            if (i < nstr || q > e)
                break;
        }
        if (last) {
            if (q != e)
                break;
        } else if (e - q <= 16 && readable - q >= 16) {
            uint64_t x0, x1;
            memcpy(&x0, q, 8);
            memcpy(&x1, q + 8, 8);
            uint64_t len = (uint64_t)(e - q);
            if (((x0 & m0) ^ h0) | ((x1 & m1) ^ h1) | (len ^ plen)) {
                uint32_t sh = shape(q, (size_t)(e - q));
                ps.shape = UINT32_MAX;
                if (!numbers_fit(tail, oe, q, sh, &ps))
                    break;
                if (ps.shape == sh) {
                    // The bytes past the payload masked off.
                    uint64_t b0 = len >= 8 ? ~0ull : (1ull << (8 * len)) - 1;
                    uint64_t b1 = len <= 8 ? 0 : len >= 16 ? ~0ull : (1ull << (8 * (len - 8))) - 1;
                    m0 = b0 & 0x8080808080808080ull;
                    m1 = b1 & 0x8080808080808080ull;
                    h0 = x0 & m0;
                    h1 = x1 & m1;
                    plen = len;
                } else {
                    plen = UINT64_MAX;
                }
            } else if (!fixes_fit(&ps, q)) {
                break;
            }
        } else {
            break;
        }
        p = e;
    }
    *pp = p;
    return k;
}

} // namespace

extern "C" {

int zarn_slog_plan_check(const zarn_slog_plan *plan, const uint8_t *data, const uint8_t *end)
{
    // Every part takes a byte at least: no payload is empty.
    if (!plan || !data || end <= data)
        return 1;
    passed_shape passed;
    return check(plan, data, (size_t)(end - data), end, &passed) ? 0 : 1;
}

size_t zarn_slog_plan_check_run(const zarn_slog_plan *plan, uint64_t id, const uint8_t *p,
                                const uint8_t *end, const uint8_t *readable, size_t max,
                                const uint32_t *watch1, const uint32_t *watch2,
                                const uint8_t **next)
{
    size_t k = 0;
    if (!plan || !p) {
        *next = p;
        return 0;
    }
    // Unwatched words read as a 0 that never changes.
    static const uint32_t none = 0;
    passed_shape passed;
    const uint32_t *w1 = watch1 ? watch1 : &none, *w2 = watch2 ? watch2 : &none;
    if (plan->numeric && id < 128) {
        // Records of one-byte numbers at least 18 bytes before the end,
        // so that a header and 16 bytes behind it are there: the headers'
        // bytes compared, the payloads checked from where their numbers
        // end, and for the shape passed last by the last bytes of its
        // longest numbers alone.
        for (; k < max && end - p >= 18; k++) {
            if (watched(w1, w2) || p[0] != id || p[1] > 16)
                break;
            size_t len = p[1];
            uint32_t sh = shape(p + 2, len);
            if (sh == passed.shape) {
                if (!fixes_fit(&passed, p + 2))
                    break;
                // The step from the shape already known, not from the byte
                // just loaded, so that the next record's loads need not
                // wait for this one's.
                size_t known = passed.shape >> 16;
                __asm__("" : "+r"(known));
                p += 2 + known;
                continue;
            }
            if (!numbers_fit(plan->ops, plan->ops + plan->nops, p + 2, sh, &passed))
                break;
            p += 2 + len;
        }
    }
    if (plan->strs_lead && id < 128) {
        switch (plan->tail) {
        case 1: k += strs_lead_run<1>(plan, id, &p, end, readable, max - k, w1, w2); break;
        case 2: k += strs_lead_run<2>(plan, id, &p, end, readable, max - k, w1, w2); break;
        case 3: k += strs_lead_run<3>(plan, id, &p, end, readable, max - k, w1, w2); break;
        default: k += strs_lead_run<0>(plan, id, &p, end, readable, max - k, w1, w2); break;
        }
    }
    for (; k < max; k++) {
        if (watched(w1, w2))
            break;
        size_t left = (size_t)(end - p);
        uint64_t rid, len;
        size_t used = 2;
        if (left >= 2 && !((p[0] | p[1]) & 0x80)) {
            rid = p[0];
            len = p[1];
        } else {
            uint64_t i, l;
            size_t u;
            if (zarn_slog_record_header_long(p, left < 20 ? left : 20, &l, &i, &u) < 0)
                break;
            rid = i;
            len = l;
            used = u;
        }
        if (rid != id || len > left - used || !check(plan, p + used, (size_t)len, readable, &passed))
            break;
        p += used + (size_t)len;
    }
    *next = p;
    return k;
}

int zarn_slog_plan_mread(const zarn_slog_plan *plan, const uint8_t *data, const uint8_t *end,
                         zarn_allocator *allocator, bbuf *buffer)
{
    return mread<false>(plan, data, end, allocator, buffer);
}

int zarn_slog_plan_mread_views(const zarn_slog_plan *plan, uint8_t *data, uint8_t *end,
                               bbuf *buffer)
{
#ifdef ZARN_STREAM_BMI2
    if (zarn_slog::bits_fast())
        return zarn_slog::bmi2::mread_views(plan, data, end, buffer);
#endif
    return mread<true>(plan, data, end, nullptr, buffer);
}

void zarn_slog_plan_unview(const zarn_slog_plan *plan, bbuf *buffer)
{
    if (!plan || !plan->nstrs || !buffer || !buffer->buf ||
        (size_t)buffer->cap < plan->views_at + sizeof(view_end))
        return;
    view_end *ve = (view_end *)(void *)(buffer->buf + plan->views_at);
    if (ve->at)
        *ve->at = ve->saved;
    ve->at = nullptr;
}

} // extern "C"
