// Setting results and setting values as JSON.
#include <string.h>

#include "arg_readers.h"

int write_setting_value(OutputStream *out, zarn_type *type, const void *m)
{
    zarn_type *t = zarn_type_skip_typedefs(type);
    if (!t)
        return 0;
    switch (t->kind) {
    case ZARN_KIND_C8: { int8_t v; memcpy(&v, m, 1); json_write_int64(out, v); return 1; }
    case ZARN_KIND_S16: { int16_t v; memcpy(&v, m, 2); json_write_int64(out, v); return 1; }
    case ZARN_KIND_S32: case ZARN_KIND_LONG: { int32_t v; memcpy(&v, m, 4); json_write_int64(out, v); return 1; }
    case ZARN_KIND_U8: { uint8_t v; memcpy(&v, m, 1); json_write_uint64(out, v); return 1; }
    case ZARN_KIND_U16: { uint16_t v; memcpy(&v, m, 2); json_write_uint64(out, v); return 1; }
    case ZARN_KIND_U32: case ZARN_KIND_ULONG: { uint32_t v; memcpy(&v, m, 4); json_write_uint64(out, v); return 1; }
    case ZARN_KIND_S64: { int64_t v; memcpy(&v, m, 8); json_write_int64(out, v); return 1; }
    case ZARN_KIND_U64: { uint64_t v; memcpy(&v, m, 8); json_write_uint64(out, v); return 1; }
    case ZARN_KIND_STRING: { const char *s; memcpy(&s, m, sizeof s); json_write_string(out, s); return 1; }
    case ZARN_KIND_BOOL: { uint8_t v; memcpy(&v, m, 1); json_write_boolean(out, v != 0); return 1; }
    case ZARN_KIND_FLOAT: { float v; memcpy(&v, m, 4); json_write_double(out, v); return 1; }
    case ZARN_KIND_DOUBLE: { double v; memcpy(&v, m, 8); json_write_double(out, v); return 1; }
    case ZARN_KIND_DYNARRAY: {
        const auto *d = static_cast<const zarn_dynarray *>(m);
        zarn_type *et = t->base ? t->base->type : nullptr;
        write_stream(out, '[');
        for (uint32_t i = 0; et && i < d->count; i++) {
            if (i)
                write_stream(out, ',');
            write_setting_value(out, et, static_cast<const char *>(d->elements) + (size_t)i * et->size);
        }
        write_stream(out, ']');
        return 1;
    }
    default:
        return 0;
    }
}

void write_setting_results(OutputStream *out, zarn_type *workarea_type, const void *data)
{
    write_stream(out, '[');
    if (workarea_type && data) {
        zarn_attr_iter it;
        bool first = true;
        for (zarn_attr *at = zarn_type_first_attr(workarea_type, &it); at; at = zarn_type_next_attr(&it)) {
            if (!zarn_find_nature_str(at->ident, "N[zarn.setting_result]"))
                continue;
            if (!first)
                write_stream(out, ',');
            first = false;
            write_stream(out, '[');
            json_write_string(out, at->ident->name);
            write_stream(out, ',');
            if (!write_setting_value(out, config_attr_type(at), static_cast<const char *>(data) + at->offset))
                write_string(out, "null");
            write_stream(out, ']');
        }
    }
    write_stream(out, ']');
    write_stream(out, 0);
}
