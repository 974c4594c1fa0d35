// Compiled value printers: what zarn_value_print prints for values of one
// type and one set of options, with the natures, labels and separators
// looked up once, numbers formatted by hand into a line buffer.
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_print.h>

#include "print_natures.h"
#include "types_internal.h"

using namespace zarn_print_detail;
using zarn_types_detail::load_int;

namespace {

enum code : uint8_t { TEXT, SIGNED, UNSIGNED, HEX, BOOL, FLOAT, DOUBLE, STRING };

struct op {
    uint8_t code;
    uint8_t kind;    // of the number, for load_int
    int32_t pad;     // printf field width: > 0 right-justified, < 0 left
    uint32_t offset; // of the value, or of the text
    uint32_t len;    // of the text
};

const uint32_t max_ops = 4096;
const int max_depth = 64;
// A type whose members repeat one struct many times over (each member a
// struct of two of the last) is small to declare and vast to unroll: such
// types go to the general printer, which walks them without unrolling.
const uint32_t max_visits = 4 * max_ops;
const size_t max_text = 64 * 1024;
// Longest %g of a double, and of a 64-bit number with its sign or prefix.
const size_t g_room = 32;
const size_t num_room = 24;

} // namespace

struct zarn_value_printer {
    zarn_allocator *allocator;
    op *ops;
    uint32_t nops, cap;
    char *text;
    size_t text_len, text_cap;
    size_t max;   // bytes of everything but the texts of strings
    uint32_t visits;
    bool strings; // some part is a string printed whole
    bool ok;
};

namespace {

void add(zarn_value_printer *p, const op &o)
{
    if (!p->ok)
        return;
    if (p->nops == max_ops) {
        p->ok = false;
        return;
    }
    if (p->nops == p->cap) {
        uint32_t cap = p->cap ? p->cap * 2 : 16;
        op *n = (op *)p->allocator->realloc(p->allocator, p->ops, cap * sizeof(op));
        if (!n) {
            p->ok = false;
            return;
        }
        p->ops = n;
        p->cap = cap;
    }
    p->ops[p->nops++] = o;
}

// Fixed text; glued to the text before it when that was the last part.
void add_text(zarn_value_printer *p, const char *s, size_t n)
{
    if (!p->ok || n == 0)
        return;
    if (p->text_len + n > max_text) {
        p->ok = false;
        return;
    }
    if (p->text_len + n > p->text_cap) {
        size_t cap = p->text_cap ? p->text_cap : 64;
        while (cap < p->text_len + n)
            cap *= 2;
        char *t = (char *)p->allocator->realloc(p->allocator, p->text, cap);
        if (!t) {
            p->ok = false;
            return;
        }
        p->text = t;
        p->text_cap = cap;
    }
    memcpy(p->text + p->text_len, s, n);
    if (p->nops && p->ops[p->nops - 1].code == TEXT &&
        p->ops[p->nops - 1].offset + p->ops[p->nops - 1].len == p->text_len) {
        p->ops[p->nops - 1].len += (uint32_t)n;
    } else {
        add(p, {TEXT, 0, 0, (uint32_t)p->text_len, (uint32_t)n});
    }
    p->text_len += n;
    p->max += n;
}

size_t field(int32_t pad, size_t room)
{
    size_t w = pad < 0 ? (size_t)-(int64_t)pad : (size_t)pad;
    return w > room ? w : room;
}

void compile(zarn_value_printer *p, zarn_ident *ident, zarn_type *type, uint32_t offset,
             const zarn_value_print_options *opt, int depth);

// As print_struct walks a struct's members.
void compile_struct(zarn_value_printer *p, zarn_ident *ident, zarn_type *t, uint32_t offset,
                    const zarn_value_print_options *opt, int depth)
{
    zarn_ident *sid = ident ? ident : t->ident;
    // Its text depends on the value: left to the general printer.
    if (find_nature(sid, "AGGREGATOR_TABLE")) {
        p->ok = false;
        return;
    }
    bool first = true;
    zarn_attr_iter it;
    for (zarn_attr *a = zarn_type_first_attr(t, &it); a && p->ok; a = zarn_type_next_attr(&it)) {
        if (!is_member_attr(a))
            continue;
        if (!opt->show_private && is_private(a->ident))
            continue;
        zarn_type *at = attr_type(a);
        if ((uint64_t)offset + a->offset > UINT32_MAX) {
            p->ok = false;
            return;
        }
        if (opt->width == -1 && !first)
            add_text(p, ", ", 2);
        first = false;
        if (opt->show_labels) {
            label_text l = label_of(a->ident);
            add_text(p, l.text, l.len);
            add_text(p, ":", 1);
        }
        compile(p, a->ident, at, offset + a->offset, opt, depth + 1);
    }
}

// As print_value prints one value; anything else ends the compiling.
void compile(zarn_value_printer *p, zarn_ident *ident, zarn_type *type, uint32_t offset,
             const zarn_value_print_options *opt, int depth)
{
    zarn_type *t = type ? zarn_type_look_through(type) : NULL;
    if (!p->ok || depth > max_depth || opt->show_type || !t || ++p->visits > max_visits) {
        p->ok = false;
        return;
    }
    zarn_ident *id = ident ? ident : type->ident;
    int width = opt->width;
    if (width == 0)
        width = default_width(t);
    int32_t w = width == -1 ? 0 : width;
    bool hex = opt->radix == 16 || (opt->radix == 0 && find_nature(id, "zarn.ADDRESS"));
    switch (t->kind) {
    case ZARN_KIND_C8: case ZARN_KIND_S16: case ZARN_KIND_S32: case ZARN_KIND_LONG:
    case ZARN_KIND_S64:
    case ZARN_KIND_U8: case ZARN_KIND_U16: case ZARN_KIND_U32: case ZARN_KIND_ULONG:
    case ZARN_KIND_U64: {
        bool is_signed = t->kind == ZARN_KIND_C8 || t->kind == ZARN_KIND_S16 ||
                         t->kind == ZARN_KIND_S32 || t->kind == ZARN_KIND_LONG ||
                         t->kind == ZARN_KIND_S64;
        add(p, {(uint8_t)(hex ? HEX : is_signed ? SIGNED : UNSIGNED), (uint8_t)t->kind, w, offset, 0});
        p->max += field(w, num_room);
        return;
    }
    case ZARN_KIND_BOOL:
        add(p, {BOOL, (uint8_t)t->kind, width, offset, 0});
        p->max += field(width, 5);
        return;
    case ZARN_KIND_FLOAT:
    case ZARN_KIND_DOUBLE:
        add(p, {(uint8_t)(t->kind == ZARN_KIND_FLOAT ? FLOAT : DOUBLE), 0, w, offset, 0});
        p->max += field(w, g_room);
        return;
    case ZARN_KIND_STRING:
        // As print_string: the width of the options, not the default.
        add(p, {STRING, 0, opt->width, offset, 0});
        p->max += opt->width > 4 ? (size_t)opt->width : 4;
        if (opt->width <= 0)
            p->strings = true;
        return;
    case ZARN_KIND_STRUCT:
        compile_struct(p, ident, t, offset, opt, depth);
        return;
    default:
        // Blobs, arrays, dictionaries and the rest print through
        // zarn_value_print.
        p->ok = false;
        return;
    }
}

// Writes s (n bytes) in a printf field of width pad.
char *put_field(char *out, const char *s, size_t n, int32_t pad)
{
    size_t w = pad < 0 ? (size_t)-(int64_t)pad : (size_t)pad;
    size_t fill = w > n ? w - n : 0;
    if (pad > 0) {
        memset(out, ' ', fill);
        out += fill;
    }
    memcpy(out, s, n);
    out += n;
    if (pad < 0) {
        memset(out, ' ', fill);
        out += fill;
    }
    return out;
}

// "00" to "99": decimal digits are made two at a time.
const char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                           "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                           "8081828384858687888990919293949596979899";

// The digits of v in the radix (10 or 16), at the end of buf; their start.
char *digits(char *end, uint64_t v, unsigned radix)
{
    if (radix == 16) {
        do {
            *--end = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        return end;
    }
    while (v >= 100) {
        unsigned i = (unsigned)(v % 100) * 2;
        v /= 100;
        *--end = digit_pairs[i + 1];
        *--end = digit_pairs[i];
    }
    if (v >= 10) {
        *--end = digit_pairs[v * 2 + 1];
        *--end = digit_pairs[v * 2];
    } else {
        *--end = (char)('0' + v);
    }
    return end;
}

} // namespace

extern "C" {

zarn_value_printer *zarn_value_printer_create(zarn_ident *ident, zarn_type *type,
                                              const zarn_value_print_options *options,
                                              zarn_allocator *allocator)
{
    static const zarn_value_print_options defaults = {0, 0, 0, -1, 0};
    if (!allocator)
        return NULL;
    auto *p = (zarn_value_printer *)allocator->alloc(allocator, sizeof(zarn_value_printer));
    if (!p)
        return NULL;
    memset(p, 0, sizeof *p);
    p->allocator = allocator;
    p->ok = true;
    compile(p, ident, type, 0, options ? options : &defaults, 0);
    if (!p->ok) {
        zarn_value_printer_delete(p);
        return NULL;
    }
    return p;
}

void zarn_value_printer_delete(zarn_value_printer *p)
{
    if (!p)
        return;
    zarn_allocator *a = p->allocator;
    a->free(a, p->ops);
    a->free(a, p->text);
    a->free(a, p);
}

size_t zarn_value_printer_need(const zarn_value_printer *p, const void *data)
{
    if (!p)
        return 0;
    size_t n = p->max > 4 ? p->max : 4;
    if (!p->strings || !data)
        return n;
    const char *base = (const char *)data;
    for (const op *o = p->ops, *e = o + p->nops; o < e; o++) {
        if (o->code != STRING || o->pad > 0)
            continue;
        const char *str;
        memcpy(&str, base + o->offset, sizeof str);
        if (str)
            n += strlen(str);
    }
    return n;
}

char *zarn_value_printer_put(const zarn_value_printer *p, const void *data, char *out)
{
    if (!data) {
        memcpy(out, "NULL", 4);
        return out + 4;
    }
    const char *base = (const char *)data;
    for (const op *o = p->ops, *e = o + p->nops; o < e; o++) {
        char num[num_room];
        char *end = num + sizeof num;
        switch (o->code) {
        case TEXT:
            memcpy(out, p->text + o->offset, o->len);
            out += o->len;
            break;
        case SIGNED: {
            int64_t v = (int64_t)load_int(o->kind, base + o->offset);
            char *s = digits(end, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, 10);
            if (v < 0)
                *--s = '-';
            out = put_field(out, s, (size_t)(end - s), o->pad);
            break;
        }
        case UNSIGNED: {
            char *s = digits(end, load_int(o->kind, base + o->offset), 10);
            out = put_field(out, s, (size_t)(end - s), o->pad);
            break;
        }
        case HEX: {
            // %#llx: no prefix on 0.
            uint64_t v = load_int(o->kind, base + o->offset);
            char *s = digits(end, v, 16);
            if (v) {
                *--s = 'x';
                *--s = '0';
            }
            out = put_field(out, s, (size_t)(end - s), o->pad);
            break;
        }
        case STRING: {
            const char *str;
            memcpy(&str, base + o->offset, sizeof str);
            if (!str) {
                memcpy(out, "NULL", 4);
                out += 4;
                break;
            }
            size_t n = strlen(str);
            if (o->pad > 0) {
                // Right-justified in the width, cut to it.
                size_t w = (size_t)o->pad;
                if (n < w) {
                    memset(out, ' ', w - n);
                    out += w - n;
                }
                n = n < w ? n : w;
            }
            memcpy(out, str, n);
            out += n;
            break;
        }
        case BOOL: {
            bool v = load_int(o->kind, base + o->offset) != 0;
            out = put_field(out, v ? "true" : "false", v ? 4 : 5, o->pad);
            break;
        }
        default: {
            double x;
            if (o->code == FLOAT) {
                float f;
                memcpy(&f, base + o->offset, sizeof f);
                x = f;
            } else {
                memcpy(&x, base + o->offset, sizeof x);
            }
            char g[g_room + 1];
            int n = snprintf(g, sizeof g, "%g", x);
            if (n < 0)
                n = 0;
            if ((size_t)n > g_room)
                n = (int)g_room;
            out = put_field(out, g, (size_t)n, o->pad);
            break;
        }
        }
    }
    return out;
}

} // extern "C"
