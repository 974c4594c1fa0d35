// Identifiers: name components, dotted names and derived names.
#include <ctype.h>

#include "types_internal.h"

using namespace zarn_types_detail;

static bool is_hex(char c) { return isxdigit((unsigned char)c) != 0; }
static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

extern "C" {

int zarn_ident_scan(const char *text, size_t *len)
{
    const char *p = text;
    if (!(is_alpha(*p) || *p == '_' || *p == '%'))
        return ZARN_ERR_TYPE_STRING;
    p++; // a leading "%" needs no digits
    for (;;) {
        char c = *p;
        if (is_alpha(c) || (c >= '0' && c <= '9') || c == '_') {
            p++;
        } else if (c == '%') {
            if (!is_hex(p[1]) || !is_hex(p[2]))
                return ZARN_ERR_TYPE_STRING;
            p += 3;
        } else {
            break;
        }
    }
    *len = (size_t)(p - text);
    return 0;
}

zarn_ident *zarn_ident_new(zarn_namespace *ns, uint32_t kind, const char *name, size_t len)
{
    if (len > UINT32_MAX - sizeof(zarn_ident))
        return nullptr;
    size_t bytes = offsetof(zarn_ident, name) + len + 1;
    // Never smaller than the record, so whole-record reads stay inside.
    if (bytes < sizeof(zarn_ident))
        bytes = sizeof(zarn_ident);
    zarn_ident *id = (zarn_ident *)za_zalloc(ns->allocator, bytes);
    if (!id)
        return nullptr;
    id->kind = kind;
    id->ns = ns;
    id->name_len = (uint32_t)len;
    memcpy(id->name, name, len);
    id->name[len] = 0;
    return id;
}

zarn_ident *zarn_ident_lookup(zarn_ident *first, const char *name, size_t len)
{
    for (zarn_ident *id = first; id; id = id->next)
        if (id->name_len == len && memcmp(id->name, name, len) == 0)
            return id;
    return nullptr;
}

void zarn_ident_append(zarn_namespace *ns, zarn_ident *parent, zarn_ident *id)
{
    zarn_ident **link = parent ? &parent->children : &ns->root;
    while (*link)
        link = &(*link)->next;
    id->parent = parent;
    id->next = nullptr;
    *link = id;
}

int zarn_ident_resolve(zarn_namespace *ns, const char *text, zarn_ident **out, const char **end)
{
    zarn_ident *parent = nullptr;
    const char *p = text;
    for (;;) {
        size_t len;
        if (zarn_ident_scan(p, &len) != 0) {
            zarn_error_set(NULL, ZARN_ERR_TYPE_STRING, "Badly formed identifier \"%s\"", p);
            return ZARN_ERR_TYPE_STRING;
        }
        zarn_ident *id = zarn_ident_lookup(parent ? parent->children : ns->root, p, len);
        if (!id) {
            id = zarn_ident_new(ns, ZARN_IDENT_NAMED, p, len);
            if (!id) {
                zarn_error_set(NULL, ZARN_ERR_NOMEM, "Building new identifier");
                return ZARN_ERR_NOMEM;
            }
            zarn_ident_append(ns, parent, id);
        }
        p += len;
        if (*p != '.') {
            *out = id;
            if (end)
                *end = p;
            return 0;
        }
        p++;
        parent = id;
    }
}

char *zarn_ident_full_name(const zarn_ident *ident, zarn_allocator *a)
{
    size_t total = 0;
    int depth = 0;
    for (const zarn_ident *id = ident; id; id = id->parent, depth++)
        total += id->name_len + 1;
    char *s = (char *)za_alloc(a, total ? total : 1);
    if (!s)
        return nullptr;
    size_t pos = total ? total - 1 : 0;
    s[pos] = 0;
    for (const zarn_ident *id = ident; id; id = id->parent) {
        pos -= id->name_len;
        memcpy(s + pos, id->name, id->name_len);
        if (pos) {
            pos--;
            s[pos] = '.';
        }
    }
    return s;
}

int zarn_ident_derive(zarn_namespace *ns, unsigned kind, uint32_t n, zarn_ident *base,
                      zarn_expr *args, zarn_ident **out)
{
    bbuf b;
    bbuf_init(&b, ns->allocator);
    int st = 0;
    const char *prefix = kind == ZARN_KIND_DICT ? "dict<" : kind == ZARN_KIND_INSTANCE ? "instance<" : "array<";
    st |= bbuf_append_str(&b, prefix);
    st |= bbuf_append(&b, base->name, base->name_len);
    if (kind == ZARN_KIND_FIXARRAY)
        st |= bbuf_printf(&b, ",%u>", n);
    else if (kind == ZARN_KIND_DICT || kind == ZARN_KIND_DYNARRAY)
        st |= bbuf_append_char(&b, '>');
    else if (kind == ZARN_KIND_INSTANCE) {
        for (zarn_expr *e = list_first(args); e && !st; e = elem_next(e)) {
            st |= bbuf_append_char(&b, ',');
            if (!st)
                st = append_literal(&b, elem_expr(e), false);
        }
    }
    if (st) {
        bbuf_release(&b);
        zarn_error_set(NULL, ZARN_ERR_NOMEM, "Failed to build ident string");
        return ZARN_ERR_NOMEM;
    }
    zarn_ident *first = base->parent ? base->parent->children : ns->root;
    zarn_ident *id = zarn_ident_lookup(first, b.buf, (size_t)b.len);
    if (!id) {
        id = zarn_ident_new(ns, ZARN_IDENT_NAMED, b.buf, (size_t)b.len);
        if (!id) {
            bbuf_release(&b);
            zarn_error_set(NULL, ZARN_ERR_NOMEM, "allocating identifier object");
            return ZARN_ERR_NOMEM;
        }
        zarn_ident_append(ns, base->parent, id);
    }
    bbuf_release(&b);
    *out = id;
    return 0;
}

} // extern "C"

namespace zarn_types_detail {

int append_literal(bbuf *b, const zarn_expr *e, bool parseable)
{
    if (!e)
        return 1;
    if (e->op == ZARN_EXPR_ULIT)
        return bbuf_printf(b, "%llu", (unsigned long long)zarn_expr_lit_value(e)) ? 2 : 0;
    if (e->op == ZARN_EXPR_SLIT)
        return bbuf_printf(b, "%lld", (long long)zarn_expr_lit_value(e)) ? 2 : 0;
    if (e->op != ZARN_EXPR_STRING)
        return 1;
    const unsigned char *s = (const unsigned char *)e->b;
    size_t n = (size_t)e->a;
    if (bbuf_append_char(b, '"'))
        return 2;
    for (size_t i = 0; i < n; i++) {
        int st;
        if (s[i] == 0)
            st = parseable ? bbuf_append(b, "\\x00", 4) : bbuf_append(b, "\\00", 3);
        else if (s[i] == '"')
            st = bbuf_append(b, "\\x22", 4);
        else if (s[i] == '\\')
            st = bbuf_append(b, "\\x5c", 4);
        else
            st = bbuf_append_char(b, (char)s[i]);
        if (st)
            return 2;
    }
    return bbuf_append_char(b, '"') ? 2 : 0;
}

} // namespace zarn_types_detail
