// Compiled record encoding: the parts of an event's values found once, then
// each record written straight into memory from them.
#include <stddef.h>
#include <string.h>

#include <vector>

#include "slog_internal.h"
#include "slog_mrec.h"
#include <zarn/zarn_leb128.h>

namespace {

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

// Parts past which the general encoder serves an event.
const uint32_t mrec_max_ops = 1024;

} // namespace

struct zarn_slog_mrec {
    size_t max_fixed; // most bytes of the payload but its strings' bytes
    uint32_t nops;
    mop ops[1];
};

namespace {

struct mbuilder {
    std::vector<mop> ops;
    size_t max_fixed = 0;
    bool ok = true;
};

uint8_t int_code(uint32_t kind, uint32_t size)
{
    unsigned w = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : 4;
    if (w == 4)
        return 0xff;
    switch (kind) {
    case ZARN_KIND_C8:
    case ZARN_KIND_S16:
    case ZARN_KIND_S32:
    case ZARN_KIND_LONG:
    case ZARN_KIND_S64:
        return (uint8_t)(MS8 + w);
    case ZARN_KIND_BOOL:
        return (uint8_t)(MB8 + w);
    default:
        return (uint8_t)(MU8 + w);
    }
}

// The parts of a value of type at offset, in the order sencode_val takes
// them; kinds it encodes otherwise than part by part (blobs, dynamic
// arrays, dictionaries) and size-0 parts are left to it.
void mcompile(mbuilder *b, zarn_type *type, uint16_t value)
{
    auto leaf = [b, value](zarn_type *t, size_t offset) {
        if (offset > UINT32_MAX || b->ops.size() >= mrec_max_ops)
            return false;
        uint8_t c;
        switch (t->kind) {
        case ZARN_KIND_FLOAT:
            c = MF32;
            b->max_fixed += 4;
            break;
        case ZARN_KIND_DOUBLE:
            c = MF64;
            b->max_fixed += 8;
            break;
        default:
            // Numbers and a string's length take 10 bytes at most.
            c = t->kind == ZARN_KIND_STRING ? (uint8_t)MSTR : int_code(t->kind, t->size);
            if (c == 0xff)
                return false;
            b->max_fixed += 10;
            break;
        }
        b->ops.push_back({(uint32_t)offset, value, c});
        return true;
    };
    if (b->ok && !zarn_slog::compile_parts(type, 0, 0, mrec_max_ops, leaf))
        b->ok = false;
}

// The 7-bit groups of the low 56 bits of v, one to a byte.
inline uint64_t scatter(uint64_t v)
{
    uint64_t x = v & 0x00ffffffffffffffull;
    x = ((x & 0x00fffffff0000000ull) << 4) | (x & 0x000000000fffffffull);
    x = ((x & 0x0fffc0000fffc000ull) << 2) | (x & 0x00003fff00003fffull);
    return ((x & 0x3f803f803f803f80ull) << 1) | (x & 0x007f007f007f007full);
}

// n (1 to 8) bytes of groups with their continuation bits, stored as one
// word: the bytes past the n-th are scratch that later parts overwrite.
inline uint8_t *put_groups(uint8_t *p, uint64_t v, unsigned n)
{
    uint64_t w = scatter(v) | (0x8080808080808080ull & ((1ull << (8 * (n - 1))) - 1));
    memcpy(p, &w, 8);
    return p + n;
}

inline uint8_t *mput_uleb(uint8_t *p, uint64_t v)
{
    if (v < 0x80) {
        *p = (uint8_t)v;
        return p + 1;
    }
    if (v < (1ull << 56))
        return put_groups(p, v, (unsigned)(64 - __builtin_clzll(v) + 6) / 7);
    while (v >= 0x80) {
        *p++ = (uint8_t)(v | 0x80);
        v >>= 7;
    }
    *p++ = (uint8_t)v;
    return p;
}

inline uint8_t *mput_sleb(uint8_t *p, int64_t v)
{
    if (v >= -64 && v < 64) {
        *p = (uint8_t)(v & 0x7f);
        return p + 1;
    }
    unsigned n = (unsigned)(64 - __builtin_clrsbll(v) + 6) / 7;
    if (n <= 8)
        return put_groups(p, (uint64_t)v, n);
    while (v < -64 || v > 63) {
        *p++ = (uint8_t)(v | 0x80);
        v >>= 7;
    }
    *p++ = (uint8_t)(v & 0x7f);
    return p;
}

template <class T> inline T load(const char *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The payload of a record at out: its length, or SIZE_MAX when its
// strings need more than room (which holds at least max_fixed).
size_t mencode(const zarn_slog_mrec *r, void *const *values, uint8_t *out, size_t room)
{
    size_t spare = room - r->max_fixed;
    uint8_t *p = out;
    for (const mop *o = r->ops, *oe = o + r->nops; o < oe; o++) {
        const char *v = (const char *)values[o->value] + o->offset;
        switch (o->code) {
        case MU8: p = mput_uleb(p, load<uint8_t>(v)); break;
        case MU16: p = mput_uleb(p, load<uint16_t>(v)); break;
        case MU32: p = mput_uleb(p, load<uint32_t>(v)); break;
        case MU64: p = mput_uleb(p, load<uint64_t>(v)); break;
        case MS8: p = mput_sleb(p, load<int8_t>(v)); break;
        case MS16: p = mput_sleb(p, load<int16_t>(v)); break;
        case MS32: p = mput_sleb(p, load<int32_t>(v)); break;
        case MS64: p = mput_sleb(p, load<int64_t>(v)); break;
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
            size_t n = str ? strlen(str) : 0;
            if (n > spare)
                return SIZE_MAX;
            spare -= n;
            p = mput_uleb(p, n);
            if (n)
                memcpy(p, str, n);
            p += n;
            break;
        }
        }
    }
    return (size_t)(p - out);
}

} // namespace

namespace zarn_slog {

zarn_slog_mrec *mrec_create(zarn_event *ev, zarn_allocator *a)
{
    if (!ev || !a || ev->n > UINT16_MAX)
        return nullptr;
    mbuilder b;
    for (uint32_t i = 0; i < ev->n && b.ok; i++)
        mcompile(&b, ev->types[i], (uint16_t)i);
    if (!b.ok || b.ops.empty())
        return nullptr;
    size_t bytes = offsetof(zarn_slog_mrec, ops) + b.ops.size() * sizeof(mop);
    auto *r = (zarn_slog_mrec *)a->alloc(a, bytes);
    if (!r)
        return nullptr;
    r->max_fixed = b.max_fixed;
    r->nops = (uint32_t)b.ops.size();
    memcpy(r->ops, b.ops.data(), b.ops.size() * sizeof(mop));
    return r;
}

void mrec_delete(zarn_slog_mrec *r, zarn_allocator *a)
{
    if (r)
        a->free(a, r);
}

size_t mrec_max_fixed(const zarn_slog_mrec *r) { return r->max_fixed; }

size_t mrec_encode(const zarn_slog_mrec *r, void *const *values, uint8_t *out, size_t room)
{
    if (room < r->max_fixed)
        return SIZE_MAX;
    return mencode(r, values, out, room);
}

size_t mrec_record(const zarn_slog_mrec *r, uint64_t id, void *const *values, uint8_t *out,
                   size_t room)
{
    // Room for the id, a length of up to ten bytes and the fixed part.
    if (room < 20 + r->max_fixed)
        return 0;
    uint8_t *p = mput_uleb(out, id);
    size_t idn = (size_t)(p - out);
    // The payload goes behind a one-byte length, moved up when longer.
    size_t len = mencode(r, values, p + 1, room - idn - 10);
    if (len == SIZE_MAX)
        return 0;
    if (len < 0x80) {
        *p = (uint8_t)len;
        return idn + 1 + len;
    }
    uint8_t lb[10];
    size_t ln = (size_t)zarn_leb128_mwrite_ull(lb, (uint64_t)len);
    memmove(p + ln, p + 1, len);
    memcpy(p, lb, ln);
    return idn + ln + len;
}

} // namespace zarn_slog
