// The decoding core shared by the FILE and memory readers: values from a
// bounded byte source, event buffers, and the release of what decoding
// allocated.
#include <stdio.h>
#include <string.h>

#include "slog_internal.h"
#include <zarn/zarn_leb128.h>

namespace zarn_slog {

namespace {

zarn_type *ident_type(const zarn_ident *id) { return id ? id->type : nullptr; }

int get(src *s)
{
    if (s->left == 0)
        return -1;
    int c;
    if (s->file) {
        c = getc_unlocked(s->file);
        if (c == EOF)
            return -1;
    } else {
        if (s->p >= s->end)
            return -1;
        c = *s->p++;
    }
    s->left--;
    s->used++;
    return c;
}

bool get_bytes(src *s, void *dst, uint64_t n)
{
    if (n > s->left || n > SIZE_MAX)
        return false;
    if (s->file) {
        if (n && fread_unlocked(dst, 1, (size_t)n, s->file) != (size_t)n)
            return false;
    } else {
        if ((uint64_t)(s->end - s->p) < n)
            return false;
        memcpy(dst, s->p, (size_t)n);
        s->p += n;
    }
    s->left -= n;
    s->used += n;
    return true;
}

// Gathers one LEB128 number (up to 11 bytes: one more than any valid
// encoding, so an over-long one is seen as overflow).  Returns its length
// or -1 (nothing), -2 (ends inside), -3 (too long).
int gather(src *s, uint8_t *buf)
{
    if (!s->file) {
        // From memory the bytes are walked in place, consumed as get
        // would consume them.
        uint64_t avail = (uint64_t)(s->end - s->p);
        if (avail > s->left)
            avail = s->left;
        int i = 0;
        int r = -3;
        for (; i < 11; i++) {
            if ((uint64_t)i == avail) {
                r = i == 0 ? -1 : -2;
                break;
            }
            uint8_t c = s->p[i];
            buf[i] = c;
            if (!(c & 0x80)) {
                r = ++i;
                break;
            }
        }
        s->p += i;
        s->left -= (uint64_t)i;
        s->used += (uint64_t)i;
        return r;
    }
    for (int i = 0; i < 11; i++) {
        int c = get(s);
        if (c < 0)
            return i == 0 ? -1 : -2;
        buf[i] = (uint8_t)c;
        if (!(c & 0x80))
            return i + 1;
    }
    return -3;
}

int read_u64(src *s, uint64_t *v)
{
    uint8_t b[11];
    int n = gather(s, b);
    if (n < 0)
        return n;
    return zarn_leb128_mread_ull(b, b + n, v) ? 0 : -3;
}
int read_s64(src *s, int64_t *v)
{
    uint8_t b[11];
    int n = gather(s, b);
    if (n < 0)
        return n;
    return zarn_leb128_mread_ll(b, b + n, v) ? 0 : -3;
}
int read_u32(src *s, uint32_t *v)
{
    uint8_t b[11];
    int n = gather(s, b);
    if (n < 0)
        return n;
    return zarn_leb128_mread_ul(b, b + n, v) ? 0 : -3;
}
int read_s32(src *s, int32_t *v)
{
    uint8_t b[11];
    int n = gather(s, b);
    if (n < 0)
        return n;
    return zarn_leb128_mread_l(b, b + n, v) ? 0 : -3;
}

void store(void *out, uint64_t v, uint32_t size)
{
    switch (size) {
    case 1: { uint8_t x = (uint8_t)v; memcpy(out, &x, 1); break; }
    case 2: { uint16_t x = (uint16_t)v; memcpy(out, &x, 2); break; }
    case 4: { uint32_t x = (uint32_t)v; memcpy(out, &x, 4); break; }
    case 8: memcpy(out, &v, 8); break;
    default: break;
    }
}

// Fewest bytes a value of the type can encode in (saturating).  A laid-out
// type encodes in no bytes exactly when its size is 0.  Types can fan out
// (a struct of two members of a struct of two ...), so past `visits` the
// answer is the plain lower bound 1.
uint64_t min_encoding(zarn_type *type, unsigned *visits)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t)
        return 1;
    if (t->size == 0)
        return 0;
    if (*visits == 0)
        return 1;
    (*visits)--;
    switch (t->kind) {
    case ZARN_KIND_FLOAT:
        return 4;
    case ZARN_KIND_DOUBLE:
        return 8;
    case ZARN_KIND_STRUCT: {
        uint64_t sum = 0;
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            const zarn_attr *a = &t->attrs[i];
            if (a->kind == ZARN_ATTR_V || a->kind == ZARN_ATTR_K)
                sum += min_encoding(ident_type(a->ident->children), visits);
            if (sum > UINT32_MAX)
                return UINT32_MAX;
        }
        return sum ? sum : 1;
    }
    case ZARN_KIND_FIXARRAY: {
        uint64_t m = min_encoding(ident_type(t->base), visits);
        uint64_t r = m * t->count;
        return r > UINT32_MAX ? UINT32_MAX : r ? r : 1;
    }
    default:
        return 1;
    }
}

// A count of elements the rest of the record can hold: by their bytes, or
// for elements of size 0 by the record's budget of such parts.
bool count_fits(src *s, zarn_type *et, uint64_t n)
{
    unsigned visits = 1024;
    uint64_t m = min_encoding(et, &visits);
    if (m == 0)
        return n <= s->empty_left;
    return n <= s->left / m;
}

void *zalloc(zarn_allocator *a, size_t n)
{
    if (!a)
        return nullptr;
    void *p = a->alloc(a, n ? n : 1);
    if (p)
        memset(p, 0, n);
    return p;
}

int decode_in(src *s, zarn_type *type, char *out, zarn_allocator *a, void *ctx);

int decode_dict(src *s, zarn_type *t, zarn_dict *d, zarn_allocator *a, void *ctx)
{
    zarn_dict_create(d, t);
    uint64_t n;
    int r = read_u64(s, &n);
    if (r)
        return r;
    zarn_type *et = zarn_dict_elem_type(t);
    if (!a || !et || !d->type || !count_fits(s, et, n))
        return -1;
    // Elements belong to the dictionary, which frees them through their
    // type's allocator.
    zarn_allocator *ea = zarn_type_allocator(et);
    if (!ea || (size_t)et->size > SIZE_MAX - sizeof(zarn_value))
        return -1;
    for (uint64_t i = 0; i < n; i++) {
        zarn_value *v = (zarn_value *)zalloc(ea, sizeof(zarn_value) + et->size);
        if (!v)
            return -1;
        r = decode_in(s, et, (char *)zarn_value_data(v), ea, ctx);
        if (r) {
            zarn_release_values(et, zarn_value_data(v), ea);
            ea->free(ea, v);
            return r;
        }
        v->type = et;
        if (!zarn_dict_replace(d, v)) // frees v itself
            return -1;
    }
    return 0;
}

int decode_in(src *s, zarn_type *type, char *out, zarn_allocator *a, void *ctx)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t) {
        fprintf(stderr, "%s: UNKNOWN TYPE: %d\n", s->name, type ? (int)type->kind : -1);
        return -1;
    }
    if (t->size == 0) {
        if (s->empty_left == 0)
            return -1;
        s->empty_left--;
    }
    int r;
    switch (t->kind) {
    case ZARN_KIND_C8:
    case ZARN_KIND_S16:
    case ZARN_KIND_S32:
    case ZARN_KIND_LONG: {
        int32_t v;
        if ((r = read_s32(s, &v)))
            return r;
        store(out, (uint64_t)(int64_t)v, t->size);
        return 0;
    }
    case ZARN_KIND_U8:
    case ZARN_KIND_U16:
    case ZARN_KIND_U32:
    case ZARN_KIND_ULONG:
    case ZARN_KIND_BOOL: {
        uint32_t v;
        if ((r = read_u32(s, &v)))
            return r;
        // A boolean holds 0 or 1 whatever the stream says.
        store(out, t->kind == ZARN_KIND_BOOL ? v != 0 : v, t->size);
        return 0;
    }
    case ZARN_KIND_S64: {
        int64_t v;
        if ((r = read_s64(s, &v)))
            return r;
        store(out, (uint64_t)v, t->size);
        return 0;
    }
    case ZARN_KIND_U64: {
        uint64_t v;
        if ((r = read_u64(s, &v)))
            return r;
        store(out, v, t->size);
        return 0;
    }
    case ZARN_KIND_STRING: {
        uint64_t n;
        if ((r = read_u64(s, &n)))
            return r;
        if (n == 0)
            return 0;
        // The copy and its NUL must fit a size_t: 32 bits on i386.
        if (n > s->left || n >= SIZE_MAX || !a)
            return -1;
        char *str = (char *)a->alloc(a, (size_t)n + 1);
        if (!str) {
            if (s->str_name)
                printf("%s: Error allocating\n", s->str_name);
            return -1;
        }
        if (!get_bytes(s, str, n)) {
            a->free(a, str);
            return -1;
        }
        str[n] = 0;
        memcpy(out, &str, sizeof str);
        return 0;
    }
    case ZARN_KIND_BLOB: {
        uint64_t n;
        if ((r = read_u64(s, &n)))
            return r;
        if (n == 0)
            return 0;
        if (n > s->left || n > UINT32_MAX || !a)
            return -1;
        zarn_blob b;
        b.length = (uint32_t)n;
        b.data = a->alloc(a, (size_t)n);
        if (!b.data) {
            printf("%s: Error allocating\n", s->name);
            return -1;
        }
        if (!get_bytes(s, b.data, n)) {
            a->free(a, b.data);
            return -1;
        }
        memcpy(out, &b, sizeof b);
        return 0;
    }
    case ZARN_KIND_FLOAT:
    case ZARN_KIND_DOUBLE: {
        unsigned n = t->kind == ZARN_KIND_FLOAT ? 4 : 8;
        uint8_t b[8], le[8];
        if (!get_bytes(s, b, n))
            return -1;
        for (unsigned i = 0; i < n; i++)
            le[i] = b[n - 1 - i];
        memcpy(out, le, n);
        return 0;
    }
    case ZARN_KIND_DICT:
        return decode_dict(s, t, (zarn_dict *)(void *)out, a, ctx);
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            if (at->kind != ZARN_ATTR_V && at->kind != ZARN_ATTR_K)
                continue;
            if ((r = decode_in(s, ident_type(at->ident->children), out + at->offset, a, ctx)))
                return r;
        }
        return 0;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = ident_type(t->base);
        if (!et || (et->size == 0 && t->count > s->empty_left))
            return -1;
        for (uint32_t i = 0; i < t->count; i++)
            if ((r = decode_in(s, et, out + (size_t)i * et->size, a, ctx)))
                return r;
        return 0;
    }
    case ZARN_KIND_DYNARRAY: {
        zarn_type *et = ident_type(t->base);
        uint64_t n;
        if ((r = read_u64(s, &n)))
            return r;
        if (n == 0)
            return 0;
        if (!et || !a || n > UINT32_MAX || !count_fits(s, et, n) ||
            (et->size && n > SIZE_MAX / et->size))
            return -1;
        void *el = zalloc(a, (size_t)n * et->size);
        if (!el)
            return -1;
        zarn_dynarray arr = {(uint32_t)n, (uint32_t)n, el};
        memcpy(out, &arr, sizeof arr);
        for (uint64_t i = 0; i < n; i++)
            if ((r = decode_in(s, et, (char *)el + (size_t)i * et->size, a, ctx)))
                return r;
        return 0;
    }
    case ZARN_KIND_FILTER:
        return 0;
    default:
        fprintf(stderr, "%s: UNKNOWN TYPE: %d\n", s->name, (int)t->kind);
        return -1;
    }
}

} // namespace

int decode(src *s, zarn_type *type, void *out, zarn_allocator *a, void *context)
{
    zarn_type *t = zarn_type_look_through(type);
    if (t && t->size)
        memset(out, 0, t->size);
    int r = decode_in(s, type, (char *)out, a, context);
    if (r)
        zarn_release_values(type, out, a);
    return r;
}

static size_t align_up(size_t v, uint32_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

bool event_layout(zarn_event *ev, size_t *total)
{
    size_t off = (size_t)ev->n * sizeof(void *);
    for (uint32_t i = 0; i < ev->n; i++) {
        zarn_type *t = ev->types[i];
        if (!t || !t->size)
            continue;
        off = align_up(off, t->align);
        if (off > SIZE_MAX / 2 || t->size > SIZE_MAX / 2 - off)
            return false;
        off += t->size;
    }
    *total = off;
    return true;
}

int event_buffer(zarn_event *ev, bbuf *buffer, void ***table)
{
    size_t need;
    if (!buffer->allocator || !event_layout(ev, &need) || need > INT32_MAX / 2)
        return ZARN_ERR_NOMEM;
    buffer->len = 0;
    if (bbuf_reserve(buffer, need))
        return ZARN_ERR_NOMEM;
    buffer->len = (int)need;
    // The bbuf is malloc-aligned; values are aligned within it.
    void **tab = (void **)(void *)buffer->buf;
    size_t off = (size_t)ev->n * sizeof(void *);
    for (uint32_t i = 0; i < ev->n; i++) {
        zarn_type *t = ev->types[i];
        if (!t || !t->size) {
            tab[i] = nullptr;
            continue;
        }
        off = align_up(off, t->align);
        tab[i] = buffer->buf + off;
        off += t->size;
    }
    *table = tab;
    return 0;
}

int decode_event(src *s, zarn_event *ev, zarn_allocator *a, void *context, void **table)
{
    for (uint32_t i = 0; i < ev->n; i++) {
        if (!table[i])
            continue;
        if (decode(s, ev->types[i], table[i], a, context)) {
            release_event(ev, table, i, a);
            return 1;
        }
    }
    return 0;
}

void release_event(zarn_event *ev, void **table, uint32_t n, zarn_allocator *a)
{
    for (uint32_t i = 0; i < n; i++)
        if (table[i])
            zarn_release_values(ev->types[i], table[i], a);
}

} // namespace zarn_slog

namespace {

// Mirrors decode_in: frees exactly what it allocates.
void release_in(zarn_type *type, char *v, zarn_allocator *a, int depth)
{
    zarn_type *t = zarn_type_look_through(type);
    // A value of size 0 owns nothing, however many parts its type has.
    if (!t || t->size == 0 || depth > ZARN_TYPE_MAX_NESTING)
        return;
    switch (t->kind) {
    case ZARN_KIND_STRING: {
        char *str;
        memcpy(&str, v, sizeof str);
        if (a && str)
            a->free(a, str);
        if (a) {
            str = nullptr;
            memcpy(v, &str, sizeof str);
        }
        break;
    }
    case ZARN_KIND_BLOB: {
        zarn_blob b;
        memcpy(&b, v, sizeof b);
        if (a && b.data)
            a->free(a, b.data);
        if (a)
            memset(v, 0, sizeof b);
        break;
    }
    case ZARN_KIND_DICT: {
        zarn_dict *d = (zarn_dict *)(void *)v;
        if (d->type)
            zarn_dict_delete(d);
        memset(d, 0, sizeof *d);
        break;
    }
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            if (at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K)
                release_in(at->ident->children ? at->ident->children->type : nullptr,
                           v + at->offset, a, depth + 1);
        }
        break;
    case ZARN_KIND_FIXARRAY: {
        zarn_type *et = t->base ? t->base->type : nullptr;
        for (uint32_t i = 0; et && i < t->count; i++)
            release_in(et, v + (size_t)i * et->size, a, depth + 1);
        break;
    }
    case ZARN_KIND_DYNARRAY: {
        zarn_dynarray arr;
        memcpy(&arr, v, sizeof arr);
        zarn_type *et = t->base ? t->base->type : nullptr;
        if (arr.elements && et)
            for (uint32_t i = 0; i < arr.count; i++)
                release_in(et, (char *)arr.elements + (size_t)i * et->size, a, depth + 1);
        if (a && arr.elements) {
            a->free(a, arr.elements);
            memset(v, 0, sizeof arr);
        }
        break;
    }
    default:
        break;
    }
}

// Mirrors release_in: whether a value of the type can own memory.
bool owns_memory(zarn_type *type, int depth)
{
    zarn_type *t = zarn_type_look_through(type);
    if (!t || t->size == 0 || depth > ZARN_TYPE_MAX_NESTING)
        return false;
    switch (t->kind) {
    case ZARN_KIND_STRING:
    case ZARN_KIND_BLOB:
    case ZARN_KIND_DICT:
    case ZARN_KIND_DYNARRAY:
        return true;
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            zarn_attr *at = &t->attrs[i];
            if ((at->kind == ZARN_ATTR_V || at->kind == ZARN_ATTR_K) &&
                owns_memory(at->ident->children ? at->ident->children->type : nullptr, depth + 1))
                return true;
        }
        return false;
    case ZARN_KIND_FIXARRAY:
        return t->count && t->base && owns_memory(t->base->type, depth + 1);
    default:
        return false;
    }
}

} // namespace

extern "C" int zarn_values_own_memory(zarn_type *type) { return owns_memory(type, 0); }

extern "C" void zarn_release_values(zarn_type *type, void *value, zarn_allocator *allocator)
{
    if (value)
        release_in(type, (char *)value, allocator, 0);
}
