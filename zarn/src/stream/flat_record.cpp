// Flat in-memory event records: fixed words, the values, then a tail with
// what they point to.
#include <stdio.h>
#include <string.h>

#include <vector>

#include <zarn/zarn_flat_record.h>

namespace {

zarn_type *ident_type(const zarn_ident *id) { return id ? id->type : nullptr; }

bool plain_kind(uint32_t k)
{
    return k <= ZARN_KIND_U64 || k == ZARN_KIND_BOOL || k == ZARN_KIND_FLOAT ||
           k == ZARN_KIND_DOUBLE || k == ZARN_KIND_FILTER;
}

// Bytes that hold no pointer: copying them cannot alias the original.
bool plain_type(zarn_type *type, int depth = 0)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t || depth > 64)
        return false;
    if (plain_kind(t->kind))
        return true;
    if (t->kind == ZARN_KIND_FIXARRAY)
        return plain_type(ident_type(t->base), depth + 1);
    if (t->kind == ZARN_KIND_STRUCT) {
        for (uint32_t i = 0; t->attrs && i < t->count; i++)
            if (!plain_type(ident_type(t->attrs[i].ident->children), depth + 1))
                return false;
        return true;
    }
    return false;
}

// What one attribute adds to the tail; false for a layout the flat form
// cannot copy without aliasing the original.
bool attr_tail(zarn_type *at, const char *v, uint64_t *size)
{
    zarn_type *t = zarn_type_look_through(at);
    if (!t)
        return false;
    if (plain_type(t))
        return true;
    switch (t->kind) {
    case ZARN_KIND_STRING: {
        const char *s;
        memcpy(&s, v, sizeof s);
        if (s)
            *size += strlen(s) + 1;
        return true;
    }
    case ZARN_KIND_BLOB: {
        zarn_blob b;
        memcpy(&b, v, sizeof b);
        if (b.data)
            *size += b.length;
        return true;
    }
    case ZARN_KIND_DYNARRAY: {
        zarn_dynarray a;
        memcpy(&a, v, sizeof a);
        zarn_type *et = ident_type(t->base);
        if (!et || !plain_type(et))
            break;
        if (a.elements)
            *size += (uint64_t)a.count * et->size;
        return true;
    }
    default:
        break;
    }
    printf("Can't handle type %d!\n", (int)t->kind);
    return false;
}

// Visits each value and attribute of ev; false when one cannot be copied.
template <class F> bool each_member(zarn_event *ev, void **values, F &&fn)
{
    for (uint32_t i = 0; i < ev->n; i++) {
        zarn_type *t = zarn_type_look_through(ev->types[i]);
        if (!t)
            return false;
        if (t->kind != ZARN_KIND_STRUCT) {
            if (!plain_type(t)) {
                printf("Can't handle type %d!\n", (int)t->kind);
                return false;
            }
            continue;
        }
        for (uint32_t j = 0; t->attrs && j < t->count; j++) {
            zarn_attr *a = &t->attrs[j];
            if (a->kind != ZARN_ATTR_V && a->kind != ZARN_ATTR_K)
                continue;
            if (!fn(i, a, ident_type(a->ident->children)))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

uint32_t calc_entry_size_static(zarn_event *ev)
{
    uint64_t n = 12;
    for (uint32_t i = 0; ev && i < ev->n; i++)
        n += ev->types[i] ? ev->types[i]->size : 0;
    return n > UINT32_MAX ? 0 : (uint32_t)n;
}

// The tail size, or -1 for a layout the flat form refuses.
int64_t calc_entry_size_variable(zarn_event *ev, void **values)
{
    uint64_t size = 0;
    bool ok = ev && each_member(ev, values, [&](uint32_t i, zarn_attr *a, zarn_type *at) {
        return attr_tail(at, (const char *)values[i] + a->offset, &size);
    });
    return ok && size <= UINT32_MAX ? (int64_t)size : -1;
}

uint8_t *zarn_write_event(uint8_t *dest, uint32_t id, uint32_t client, zarn_event *ev,
                          void **values, uint32_t tail_offset, uint32_t total)
{
    if (!dest || !ev || tail_offset != calc_entry_size_static(ev))
        return nullptr;
    int64_t tail = calc_entry_size_variable(ev, values);
    if (tail < 0 || (uint64_t)tail_offset + (uint64_t)tail != total)
        return nullptr;
    uint32_t words[3] = {id, client, total};
    memcpy(dest, words, sizeof words);
    std::vector<uint8_t *> starts(ev->n);
    uint8_t *p = dest + 12;
    for (uint32_t i = 0; i < ev->n; i++) {
        starts[i] = p;
        memcpy(p, values[i], ev->types[i]->size);
        p += ev->types[i]->size;
    }
    uint8_t *q = dest + tail_offset;
    each_member(ev, values, [&](uint32_t i, zarn_attr *a, zarn_type *at) {
        zarn_type *t = zarn_type_look_through(at);
        uint8_t *field = starts[i] + a->offset;
        switch (t->kind) {
        case ZARN_KIND_STRING: {
            char *s;
            memcpy(&s, field, sizeof s);
            if (s) {
                size_t n = strlen(s) + 1;
                memcpy(q, s, n);
                s = (char *)q;
                memcpy(field, &s, sizeof s);
                q += n;
            }
            break;
        }
        case ZARN_KIND_BLOB: {
            zarn_blob b;
            memcpy(&b, field, sizeof b);
            if (b.data) {
                memcpy(q, b.data, b.length);
                b.data = q;
                memcpy(field, &b, sizeof b);
                q += b.length;
            }
            break;
        }
        case ZARN_KIND_DYNARRAY: {
            zarn_dynarray d;
            memcpy(&d, field, sizeof d);
            if (d.elements) {
                size_t n = (size_t)d.count * ident_type(t->base)->size;
                memcpy(q, d.elements, n);
                d.elements = q;
                d.capacity = d.count;
                memcpy(field, &d, sizeof d);
                q += n;
            }
            break;
        }
        default:
            break;
        }
        return true;
    });
    return dest + total;
}

const uint8_t *zarn_parse_event(const uint8_t *record, uint32_t *id, uint32_t *client,
                                const uint8_t **values)
{
    uint32_t words[3];
    memcpy(words, record, sizeof words);
    *id = words[0];
    *client = words[1];
    *values = record + 12;
    return record + words[2];
}

} // extern "C"
