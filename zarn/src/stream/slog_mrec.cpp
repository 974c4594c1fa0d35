// Compiled record encoding: the parts of an event's values found once, then
// each record written straight into memory from them, for the stream
// writer's output and for the callers that give it their own memory.
#include <stddef.h>
#include <string.h>

#include <vector>

#include "slog_bmi2.h"
#include "slog_internal.h"
#include "slog_mrec.h"
#include "slog_mrec_encode.h"
#include <zarn/zarn_stream.h>

namespace {

// Parts past which the general encoder serves an event.
const uint32_t mrec_max_ops = 1024;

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
    r->numbers = true;
    r->one_value = true;
    for (const mop &o : b.ops) {
        r->numbers = r->numbers && o.code < MF32;
        r->one_value = r->one_value && o.value == 0;
    }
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
#ifdef ZARN_STREAM_BMI2
    if (bits_fast())
        return bmi2::mencode(r, values, out, room);
#endif
    return mencode(r, values, out, room);
}

size_t mrec_record(const zarn_slog_mrec *r, uint64_t id, void *const *values, uint8_t *out,
                   size_t room)
{
    // Room for the id, a length of up to ten bytes and the fixed part.
    if (room < 20 + r->max_fixed)
        return 0;
#ifdef ZARN_STREAM_BMI2
    if (bits_fast())
        return bmi2::record(r, id, values, out, room);
#endif
    return record(r, id, values, out, room);
}

} // namespace zarn_slog

extern "C" size_t zarn_slog_encoded_mwrite(zarn_slog_encoded *w, zarn_event *ev, void **values,
                                           uint8_t *out, size_t room)
{
    // The event written last comes first; an event of no values has no
    // compiled encoding, so values are never missing where one is used.
    if (!w || !ev || !values || !out)
        return 0;
    // Only an event with an id already: a new one is described through the
    // output first, ahead of where out points.
    if (__builtin_expect(ev != w->last_event, 0) && !zarn_slog::mrec_known(w, ev))
        return 0;
    const zarn_slog_mrec *r = w->last_rec;
    if (!r || room < 20 + r->max_fixed)
        return 0;
#ifdef ZARN_STREAM_BMI2
    if (zarn_slog::bits_fast())
        return zarn_slog::bmi2::record(r, w->last_id, values, out, room);
#endif
    return record(r, w->last_id, values, out, room);
}
