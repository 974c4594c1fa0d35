// Whether two decodings of one value agree: numbers byte for byte, strings
// by their text wherever each decoder put it.  For the tests and the fuzz
// target that hold the compiled records against the general decoder.
#ifndef ZARN_DECODED_EQUAL_H
#define ZARN_DECODED_EQUAL_H

#include <string.h>

#include <zarn/zarn_types.h>

namespace zarn_stream_check {

inline bool decoded_equal(zarn_type *type, const char *a, const char *b, int depth = 0)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t || depth > ZARN_TYPE_MAX_NESTING)
        return false;
    switch (t->kind) {
    case ZARN_KIND_STRING: {
        const char *x, *y;
        memcpy(&x, a, sizeof x);
        memcpy(&y, b, sizeof y);
        return (x == nullptr) == (y == nullptr) && (!x || strcmp(x, y) == 0);
    }
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            const zarn_attr *at = &t->attrs[i];
            if ((at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K) &&
                !decoded_equal(at->ident->children ? at->ident->children->type : nullptr,
                               a + at->offset, b + at->offset, depth + 1))
                return false;
        }
        return true;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = t->base ? t->base->type : nullptr;
        for (uint32_t i = 0; et && i < t->count; i++)
            if (!decoded_equal(et, a + (size_t)i * et->size, b + (size_t)i * et->size, depth + 1))
                return false;
        return et != nullptr || t->count == 0;
    }
    default:
        return memcmp(a, b, t->size) == 0;
    }
}

} // namespace zarn_stream_check

#endif
