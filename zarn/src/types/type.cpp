// Queries on types: look-through, based-on, names, attributes, walks, natures.
#include <zarn/zarn_lock.h>

#include "types_internal.h"

using namespace zarn_types_detail;

// Typedefs and instances both lead to another type through base, so the walks below treat them
// alike. Null is no alias.
static bool is_alias(const zarn_type *t)
{
    return t && (t->kind == ZARN_KIND_TYPEDEF || t->kind == ZARN_KIND_INSTANCE);
}

// A builtin is named by one letter in angle brackets, and append_type_ref writes that letter
// alone. The kind is checked too, so another type with such a name is still written in full.
static bool is_builtin_ident(const zarn_ident *id)
{
    return id && id->name_len == 3 && id->name[0] == '<' && id->name[2] == '>' && id->type &&
           is_builtin_kind(id->type->kind);
}

// Status 2 means no name could be produced; otherwise the status of the append is passed on.
static int append_full_name(bbuf *b, const zarn_ident *id)
{
    char *n = zarn_ident_full_name(id, b->allocator);
    if (!n)
        return 2;
    int st = bbuf_append_str(b, n);
    za_free(b->allocator, n);
    return st;
}

static int append_ref(bbuf *b, const zarn_ident *id, int depth);

// Writes t in a form that parse_form accepts as a reference, so never as a declaration. A nonzero
// result leaves partial text in the buffer, which the caller must drop.
static int append_type_ref(bbuf *b, const zarn_type *t, int depth)
{
    if (depth > max_hops)
        return 1;
    const zarn_ident *id = t->ident;
    if (is_builtin_ident(id))
        return bbuf_append_char(b, id->name[1]);
    switch (t->kind) {
    case ZARN_KIND_FILTER: {
        const char *lt = (const char *)memchr(id->name, '<', id->name_len);
        const char *gt = id->name + id->name_len;
        // Searching back for the last '>' keeps operators inside the expression: "filter<a>b>"
        // gives "F[a>b]". The pointer ends one past that '>', or at the start of the name if there
        // is none, which the next test rejects.
        while (gt > id->name && gt[-1] != '>')
            gt--;
        if (!lt || gt <= lt + 1)
            return 1;
        int st = bbuf_append_str(b, "F[");
        st |= bbuf_append(b, lt + 1, (size_t)(gt - 1 - (lt + 1)));
        st |= bbuf_append_char(b, ']');
        return st;
    }
    case ZARN_KIND_DICT:
    case ZARN_KIND_DYNARRAY:
    case ZARN_KIND_FIXARRAY: {
        // Structural forms, so the text reads back in another namespace.
        int st = bbuf_append_str(b, t->kind == ZARN_KIND_DICT ? "D[" : "a[");
        // The element is written as a reference of its own, so four elements of a struct q give
        // "a[t[q],4]" and a dynamic array of them gives "a[t[q]]".
        if (!st)
            st = append_ref(b, t->base, depth + 1);
        if (!st && t->kind == ZARN_KIND_FIXARRAY)
            st = bbuf_printf(b, ",%u", t->count);
        if (!st)
            st = bbuf_append_char(b, ']');
        return st;
    }
    case ZARN_KIND_INSTANCE: {
        int st = bbuf_append_str(b, "P[");
        if (!st)
            st = append_full_name(b, t->base);
        for (zarn_expr *e = list_first(id->expr); e && !st; e = elem_next(e)) {
            st = bbuf_append_char(b, ',');
            if (!st && append_literal(b, elem_expr(e), true) == 2)
                st = 2;
        }
        if (!st)
            st = bbuf_append_char(b, ']');
        return st;
    }
    default: {
        int st = bbuf_append_str(b, "t[");
        if (!st)
            st = append_full_name(b, id);
        if (!st)
            st = bbuf_append_char(b, ']');
        return st;
    }
    }
}

static int append_ref(bbuf *b, const zarn_ident *id, int depth)
{
    if (!id)
        return 1;
    // An identifier without a type is still written by name, so a reference to something declared
    // later can be expressed.
    if (id->type)
        return append_type_ref(b, id->type, depth);
    int st = bbuf_append_str(b, "t[");
    if (!st)
        st = append_full_name(b, id);
    if (!st)
        st = bbuf_append_char(b, ']');
    return st;
}

namespace zarn_types_detail {
int append_ident_ref(bbuf *b, const zarn_ident *id) { return append_ref(b, id, 0); }
} // namespace zarn_types_detail

extern "C" {

// Follows base through typedefs and instances to the first other kind. Null means either that a
// link has no type or that the chain is longer than max_hops, so callers need a single test.
zarn_type *zarn_type_look_through(const zarn_type *t)
{
    for (int hops = 0; t && is_alias(t); hops++) {
        if (hops >= max_hops)
            return nullptr;
        t = ident_type(t->base);
    }
    return (zarn_type *)t;
}

// Unlike zarn_type_look_through this stops at an instance, which lets zarn_type_based_on tell two
// instances of one struct apart.
zarn_type *zarn_type_skip_typedefs(const zarn_type *t)
{
    for (int hops = 0; t && t->kind == ZARN_KIND_TYPEDEF; hops++) {
        if (hops >= max_hops)
            return nullptr;
        t = ident_type(t->base);
    }
    return (zarn_type *)t;
}

zarn_allocator *zarn_type_allocator(const zarn_type *t) { return ns_alloc(type_ns(t)); }

// Strips typedefs from base, then follows type through its aliases until it meets base. If they do
// not meet, two containers of the same kind are compared again by their elements. With T a typedef
// of S, an array of 4 T is based on an array of 4 S, but not on one of 5 S. Types are compared by
// pointer, so separate structs with equal attributes do not match.
int zarn_type_based_on(const zarn_type *type, const zarn_type *base)
{
    for (int round = 0; round < max_hops; round++) {
        if (!type || !base)
            return 0;
        base = zarn_type_skip_typedefs(base);
        if (!base)
            return 0;
        if (type == base)
            return 1;
        // Every link is compared, not just the last, because base may be an instance in the middle
        // of the chain.
        for (int hops = 0; is_alias(type); hops++) {
            if (hops >= max_hops)
                return 0;
            type = ident_type(type->base);
            if (!type)
                return 0;
            if (type == base)
                return 1;
        }
        if (type->kind != base->kind)
            return 0;
        bool container = type->kind == ZARN_KIND_DICT || type->kind == ZARN_KIND_DYNARRAY ||
                         (type->kind == ZARN_KIND_FIXARRAY && type->count == base->count);
        if (!container)
            return 0;
        type = ident_type(type->base);
        base = ident_type(base->base);
    }
    return 0;
}

// The caller owns the returned string, which comes from the allocator of the type's namespace.
char *zarn_type_ref_str(const zarn_type *type)
{
    zarn_allocator *a = zarn_type_allocator(type);
    if (!a)
        return nullptr;
    bbuf b;
    if (bbuf_init_cap(&b, a, 4))
        return nullptr;
    if (append_type_ref(&b, type, 0) || bbuf_terminate(&b)) {
        bbuf_release(&b);
        return nullptr;
    }
    return b.buf;
}

char *zarn_type_name_str(const zarn_type *type)
{
    if (!type || !type->ident)
        return nullptr;
    return zarn_ident_full_name(type->ident, zarn_type_allocator(type));
}

// Calls post after the dependencies of t, so a callback sees parts before the types built from
// them. When pre returns nonzero, t is dropped whole: its dependencies are not walked and post is
// not called for it.
static void dep_walk(zarn_type *t, zarn_type_dep_pre_fn pre, zarn_type_dep_post_fn post,
                     void *arg, int depth)
{
    // Natures can make the graph cyclic; pre is where callers stop repeats,
    // the depth bound only keeps a careless caller off the stack limit.
    if (!t || depth > max_hops)
        return;
    if (pre && pre(t, arg, 0, 0))
        return;
    switch (t->kind) {
    case ZARN_KIND_DICT:
    case ZARN_KIND_FIXARRAY:
    case ZARN_KIND_DYNARRAY:
    case ZARN_KIND_TYPEDEF:
    case ZARN_KIND_INSTANCE:
        dep_walk(ident_type(t->base), pre, post, arg, depth + 1);
        break;
    case ZARN_KIND_NATURE:
    case ZARN_KIND_STRUCT:
        for (uint32_t i = 0; t->attrs && i < t->count; i++) {
            zarn_ident *ai = t->attrs[i].ident;
            dep_walk(ident_type(ai->children), pre, post, arg, depth + 1);
            for (zarn_nature_node *n = ai->natures; n; n = n->next)
                dep_walk(ident_type(n->ident), pre, post, arg, depth + 1);
        }
        break;
    default:
        break;
    }
    for (zarn_nature_node *n = t->ident ? t->ident->natures : nullptr; n; n = n->next)
        dep_walk(ident_type(n->ident), pre, post, arg, depth + 1);
    if (post)
        post(t, arg);
}

void zarn_type_iter_dep_types(zarn_type *type, zarn_type_dep_pre_fn pre, zarn_type_dep_post_fn post,
                              void *arg)
{
    dep_walk(type, pre, post, arg, 0);
}

// Arrays and dicts use count for a length or a number of keys, so the kind has to be checked
// before count is taken as a number of attributes.
static zarn_type *attr_owner(zarn_type *t)
{
    t = zarn_type_look_through(t);
    if (!t || (t->kind != ZARN_KIND_STRUCT && t->kind != ZARN_KIND_NATURE))
        return nullptr;
    return t;
}

zarn_attr *zarn_type_first_attr(zarn_type *type, zarn_attr_iter *it)
{
    zarn_type *t = attr_owner(type);
    // Cleared before the tests, so zarn_type_next_attr also returns null after a failed start.
    it->cur = it->end = nullptr;
    if (!t || !t->attrs || t->count == 0)
        return nullptr;
    it->cur = t->attrs;
    it->end = t->attrs + t->count;
    return it->cur;
}

zarn_attr *zarn_type_next_attr(zarn_attr_iter *it)
{
    // The iterator rests on the attribute handed out last and does not move past the final one, so
    // further calls keep returning null.
    if (!it->cur || it->cur == it->end || it->cur + 1 == it->end)
        return nullptr;
    return ++it->cur;
}

zarn_attr *zarn_type_attr_by_index(zarn_type *type, uint32_t i)
{
    zarn_type *t = attr_owner(type);
    if (!t || i >= t->count || !t->attrs)
        return nullptr;
    return &t->attrs[i];
}

zarn_attr *zarn_type_attr_by_name(zarn_type *type, const char *name)
{
    zarn_type *t = attr_owner(type);
    if (!t || !name)
        return nullptr;
    for (uint32_t i = 0; t->attrs && i < t->count; i++)
        if (strcmp(t->attrs[i].ident->name, name) == 0)
            return &t->attrs[i];
    return nullptr;
}

// Looks at the natures of ident first, then moves from an attribute to its type and from an alias
// or container to its base. The match nearest to ident wins, and the search ends at the first type
// that has no base to follow.
zarn_nature_node *zarn_find_nature_str(zarn_ident *ident, const char *nature_text)
{
    if (!ident || !nature_text)
        return nullptr;
    zarn_type *q = nullptr;
    const char *p = nature_text;
    // A search is a question, not a failure: an absent nature must not leave
    // its code in the error chain of whatever the caller reports later.
    zarn_status code = zarn_error_cur.code;
    uint32_t count = zarn_error_cur.count;
    int st = zarn_type_parse2(ident->ns, &p, nullptr, &q);
    if (st && zarn_islocked()) {
        // Drops just the messages added by the parse: with 2 before and 4 after, entries 3 and 2
        // are freed and the older ones stay.
        while (zarn_error_cur.count > count) {
            zarn_error_cur.count--;
            zarn_stdlib_allocator->free(zarn_stdlib_allocator, zarn_error_cur.messages[zarn_error_cur.count]);
        }
        zarn_error_cur.code = code;
    }
    if (st || !q)
        return nullptr;
    zarn_ident *cur = ident;
    for (int hops = 0; cur && hops < max_hops; hops++) {
        for (zarn_nature_node *n = cur->natures; n; n = n->next)
            if (zarn_type_based_on(ident_type(n->ident), q))
                return n;
        if (cur->kind == ZARN_IDENT_ATTR) {
            cur = cur->children;
            continue;
        }
        zarn_type *t = cur->type;
        if (t && (t->kind == ZARN_KIND_DICT || t->kind == ZARN_KIND_FIXARRAY ||
                  t->kind == ZARN_KIND_DYNARRAY || is_alias(t)))
            cur = t->base;
        else
            return nullptr;
    }
    return nullptr;
}

int zarn_nature_list_copy(zarn_allocator *a, const zarn_nature_node *src, zarn_nature_node **out)
{
    *out = nullptr;
    zarn_nature_node **tail = out;
    for (; src; src = src->next) {
        zarn_nature_node *n = (zarn_nature_node *)za_zalloc(a, sizeof *n);
        if (!n)
            goto fail;
        n->ident = src->ident;
        if (src->args) {
            n->args = zarn_expr_copy(a, src->args);
            if (!n->args) {
                // This node is not linked yet, so the shared failure path, which frees the list
                // built so far, would miss it.
                za_free(a, n);
                goto fail;
            }
        }
        *tail = n;
        tail = &n->next;
    }
    return 0;
fail:
    zarn_nature_list_free(a, *out);
    *out = nullptr;
    return ZARN_ERR_NOMEM;
}

// Order counts, and both lists must end together. Identifiers are compared by pointer and
// arguments by zarn_expr_same.
int zarn_nature_list_same(const zarn_nature_node *a, const zarn_nature_node *b)
{
    for (; a && b; a = a->next, b = b->next) {
        if (a->ident != b->ident)
            return 0;
        if (!zarn_expr_same(a->args, b->args))
            return 0;
    }
    return !a && !b;
}

} // extern "C"

extern "C" int zarn_type_dynarray(zarn_type *type, zarn_type **out)
{
    *out = nullptr;
    if (!type || !type->ident)
        return ZARN_ERR_LOGIC;
    zarn_namespace *ns = type->ident->ns;
    zarn_ident *id;
    if (zarn_ident_derive(ns, ZARN_KIND_DYNARRAY, 0, type->ident, nullptr, &id))
        return ZARN_ERR_LOGIC;
    if (!id->type) {
        zarn_type *t = zarn_type_new(ns, id, ZARN_KIND_DYNARRAY);
        if (!t)
            return ZARN_ERR_NOMEM;
        t->base = type->ident;
    }
    // An alignment of 0 marks a type without layout, which can also be one that an earlier parse
    // created. Nesting is checked first, so a type that is too deep keeps its 0 and stays
    // unusable.
    if (!id->type->align) {
        if (!set_nesting(id->type, type->nesting + 1))
            return ZARN_ERR_TYPE_STRING;
        id->type->size = sizeof(zarn_dynarray);
        id->type->align = abi_align<zarn_dynarray>::value;
    }
    *out = id->type;
    return 0;
}
