// Typed equality and hashing of values and of dict keys given as slots.
#include "types_internal.h"

using namespace zarn_types_detail;

namespace {

// The step every hash here is built from. Unsigned arithmetic wraps at 32 bits, and the
// multiplication makes order count: from 0, the bytes of "ab" give 97, then 97 * 17 + 98 = 1747.
uint32_t mix(uint32_t h, uint32_t v) { return h * 17u + v; }

uint32_t fold_bytes(uint32_t h, const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        h = mix(h, b[i]);
    return h;
}

// Threads one running hash through members and elements in order, recursing into nested types. Two
// functions depend on its results: values that zarn_same_value calls equal need equal hashes here,
// and key_slot_hash has to reach the same number for the same key held in slots.
uint32_t hash_into(uint32_t h, zarn_type *type, const void *m)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t)
        return mix(h, 0);
    // Values of size 0 hold no words, and are all equal.
    if (t->size == 0 && t->align)
        return h;
    switch (t->kind) {
    // Signed narrow kinds are sign-extended before mixing, so an int8_t of -1 enters as
    // 0xFFFFFFFF, while a uint8_t of 255 enters as 255.
    case 0: { int8_t x; memcpy(&x, m, 1); return mix(h, (uint32_t)(int32_t)x); }
    case 1: { uint8_t x; memcpy(&x, m, 1); return mix(h, x); }
    case 2: { int16_t x; memcpy(&x, m, 2); return mix(h, (uint32_t)(int32_t)x); }
    case 3: { uint16_t x; memcpy(&x, m, 2); return mix(h, x); }
    // Kinds 8 and 9 are eight bytes wide in zarn_same_value, yet just their first four bytes are
    // hashed. Values that differ in the other half collide, and the equality check tells them
    // apart.
    case 4: case 5: case 6: case 7: case 8: case 9: case ZARN_KIND_BOOL: {
        uint32_t x;
        memcpy(&x, m, 4);
        return mix(h, x);
    }
    case ZARN_KIND_STRING: {
        const char *s;
        memcpy(&s, m, sizeof s);
        // NULL adds nothing, exactly like "", because equality treats the two as one value. No
        // length or terminator is mixed in, so adjacent members "ab","c" and "a","bc" hash alike.
        return s ? fold_bytes(h, s, strlen(s)) : h;
    }
    case ZARN_KIND_BLOB: {
        const zarn_blob *b = (const zarn_blob *)m;
        return b->data ? fold_bytes(h, b->data, b->length) : h;
    }
    // The four bytes are folded from 0 on their own and the result is then mixed in as one word,
    // which differs from folding them straight into h.
    case ZARN_KIND_FLOAT: return mix(h, fold_bytes(0, m, 4));
    case ZARN_KIND_DOUBLE: return mix(h, fold_bytes(0, m, 8));
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            // Going member by member keeps padding bytes out of the hash. Attributes of other
            // kinds are skipped, as they are in zarn_same_value.
            if (at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K)
                h = hash_into(h, ident_type(at->ident->children), (const char *)m + at->offset);
        }
        return h;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = ident_type(t->base);
        for (uint32_t i = 0; i < t->count; i++)
            h = hash_into(h, et, (const char *)m + (size_t)i * et->size);
        return h;
    }
    case ZARN_KIND_DYNARRAY: {
        const zarn_dynarray *d = (const zarn_dynarray *)m;
        zarn_type *et = ident_type(t->base);
        // The count itself is not mixed in, so an empty array leaves h as it was.
        for (uint32_t i = 0; i < d->count; i++)
            h = hash_into(h, et, (const char *)d->elements + (size_t)i * et->size);
        return h;
    }
    default:
        // A constant word is enough for the remaining kinds, since zarn_same_value reports them as
        // equal.
        return mix(h, 0);
    }
}

const char *nz(const char *s) { return s ? s : ""; }

} // namespace

namespace zarn_types_detail {

uint32_t hash_member_into(uint32_t h, zarn_type *type, const void *m) { return hash_into(h, type, m); }

// Expects one slot per key attribute, in the order of dict_type->keys. The result equals chaining
// hash_member_into from 0 over the same keys stored in an element, so a change to a case here
// needs the same change in hash_into.
uint32_t key_slot_hash(zarn_type *dict_type, const zarn_slot *keys)
{
    uint32_t h = 0;
    for (uint32_t i = 0; i < dict_type->count; i++) {
        zarn_type *kt = zarn_type_look_through(ident_type(dict_type->keys[i]->ident->children));
        const zarn_slot *s = &keys[i];
        if (!kt) {
            h = mix(h, 0);
            continue;
        }
        switch (kt->kind) {
        // Slot words may carry more bits than the key type holds. Narrowing first makes 0x1FF and
        // 0xFF the same one-byte key.
        case 0: h = mix(h, (uint32_t)(int32_t)(int8_t)s->w[0]); break;
        case 1: h = mix(h, (uint8_t)s->w[0]); break;
        case 2: h = mix(h, (uint32_t)(int32_t)(int16_t)s->w[0]); break;
        case 3: h = mix(h, (uint16_t)s->w[0]); break;
        case 4: case 5: case 6: case 7: case 8: case 9: case ZARN_KIND_BOOL:
            h = mix(h, (uint32_t)s->w[0]);
            break;
        case ZARN_KIND_STRING: {
            const char *str = (const char *)zarn_slot_get_ptr(s, 0);
            if (str)
                h = fold_bytes(h, str, strlen(str));
            break;
        }
        case ZARN_KIND_BLOB: {
            // A blob key uses two words: the length in word 0 and the data pointer in word 1.
            const void *d = zarn_slot_get_ptr(s, 1);
            if (d)
                h = fold_bytes(h, d, (uint32_t)s->w[0]);
            break;
        }
        case ZARN_KIND_FLOAT: {
            // Slots carry floats as doubles, so the value is narrowed back to the four bytes that
            // a member would store.
            float f = (float)zarn_slot_get_double(s);
            h = mix(h, fold_bytes(0, &f, 4));
            break;
        }
        case ZARN_KIND_DOUBLE: {
            double d = zarn_slot_get_double(s);
            h = mix(h, fold_bytes(0, &d, 8));
            break;
        }
        case ZARN_KIND_STRUCT:
        case ZARN_KIND_FIXARRAY:
        case ZARN_KIND_DYNARRAY:
            // For aggregates, word 0 is the address of a value laid out like a member, which
            // hash_into can walk directly.
            h = hash_into(h, kt, zarn_slot_get_ptr(s, 0));
            break;
        default:
            h = mix(h, 0);
            break;
        }
    }
    return h;
}

// Compares the key members stored in el with the slots and stops at the first difference. Keys
// that collide in key_slot_hash are told apart here.
bool key_slots_match(zarn_type *dict_type, const zarn_value *el, const zarn_slot *keys)
{
    const char *data = (const char *)zarn_value_cdata(el);
    for (uint32_t i = 0; i < dict_type->count; i++) {
        zarn_attr *at = dict_type->keys[i];
        zarn_type *kt = zarn_type_look_through(ident_type(at->ident->children));
        const void *m = data + at->offset;
        const zarn_slot *s = &keys[i];
        // A key type that resolves to nothing matches whatever the slot holds, in line with its
        // constant contribution to the hash.
        if (!kt)
            continue;
        switch (kt->kind) {
        case 0: case 1: { uint8_t x = (uint8_t)s->w[0]; if (memcmp(m, &x, 1)) return false; break; }
        case 2: case 3: { uint16_t x = (uint16_t)s->w[0]; if (memcmp(m, &x, 2)) return false; break; }
        case 4: case 5: case 6: case 7: case ZARN_KIND_BOOL: {
            uint32_t x = (uint32_t)s->w[0];
            if (memcmp(m, &x, 4))
                return false;
            break;
        }
        // All eight bytes are compared, unlike in the hash, so 0x100000005 and 0x200000005 remain
        // distinct keys.
        case 8: case 9: {
            uint64_t x = zarn_slot_get_u64(s);
            if (memcmp(m, &x, 8))
                return false;
            break;
        }
        case ZARN_KIND_STRING: {
            const char *ms;
            memcpy(&ms, m, sizeof ms);
            const char *ss = (const char *)zarn_slot_get_ptr(s, 0);
            // A NULL member and an empty slot are one key, as equality has it.
            if (ms != ss && strcmp(nz(ms), nz(ss)) != 0)
                return false;
            break;
        }
        case ZARN_KIND_BLOB: {
            const zarn_blob *b = (const zarn_blob *)m;
            uint32_t len = (uint32_t)s->w[0];
            // Testing len first keeps memcmp away from the pointers of empty blobs, which may be
            // NULL.
            if (b->length != len || (len && memcmp(b->data, zarn_slot_get_ptr(s, 1), len)))
                return false;
            break;
        }
        case ZARN_KIND_FLOAT: {
            float f = (float)zarn_slot_get_double(s);
            if (memcmp(m, &f, 4))
                return false;
            break;
        }
        case ZARN_KIND_DOUBLE: {
            double d = zarn_slot_get_double(s);
            if (memcmp(m, &d, 8))
                return false;
            break;
        }
        case ZARN_KIND_STRUCT:
        case ZARN_KIND_FIXARRAY:
        case ZARN_KIND_DYNARRAY:
            if (!zarn_same_value(kt, m, zarn_slot_get_ptr(s, 0)))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace zarn_types_detail

extern "C" {

uint32_t zarn_hash_value(zarn_type *type, const void *data) { return hash_into(0, type, data); }

// Returns 1 for equal and 0 for different, recursing in the same order as hash_into. Numbers are
// compared as bytes, so 0.0 differs from -0.0, and two NaNs with the same bits are equal.
int zarn_same_value(zarn_type *type, const void *a, const void *b)
{
    zarn_type *t = zarn_type_look_through(type);
    // Besides giving the right answer, the early exit avoids walking size-0 types, whose nesting
    // or element count can be enormous.
    if (!t || (t->size == 0 && t->align))
        return 1;
    switch (t->kind) {
    case 0: case 1: return memcmp(a, b, 1) == 0;
    case 2: case 3: return memcmp(a, b, 2) == 0;
    case 4: case 5: case 6: case 7: case ZARN_KIND_BOOL: case ZARN_KIND_FLOAT: return memcmp(a, b, 4) == 0;
    case 8: case 9: case ZARN_KIND_DOUBLE: return memcmp(a, b, 8) == 0;
    case ZARN_KIND_STRING: {
        const char *x, *y;
        memcpy(&x, a, sizeof x);
        memcpy(&y, b, sizeof y);
        return strcmp(nz(x), nz(y)) == 0;
    }
    case ZARN_KIND_BLOB: {
        const zarn_blob *x = (const zarn_blob *)a, *y = (const zarn_blob *)b;
        return x->length == y->length && (!x->length || memcmp(x->data, y->data, x->length) == 0);
    }
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            if ((at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K) &&
                !zarn_same_value(ident_type(at->ident->children), (const char *)a + at->offset,
                                 (const char *)b + at->offset))
                return 0;
        }
        return 1;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = ident_type(t->base);
        for (uint32_t i = 0; i < t->count; i++)
            if (!zarn_same_value(et, (const char *)a + (size_t)i * et->size, (const char *)b + (size_t)i * et->size))
                return 0;
        return 1;
    }
    case ZARN_KIND_DYNARRAY: {
        const zarn_dynarray *x = (const zarn_dynarray *)a, *y = (const zarn_dynarray *)b;
        // Counts must agree before the loop, which indexes both arrays by x->count.
        if (x->count != y->count)
            return 0;
        zarn_type *et = ident_type(t->base);
        for (uint32_t i = 0; i < x->count; i++)
            if (!zarn_same_value(et, (const char *)x->elements + (size_t)i * et->size,
                                 (const char *)y->elements + (size_t)i * et->size))
                return 0;
        return 1;
    }
    default:
        return 1;
    }
}

} // extern "C"
