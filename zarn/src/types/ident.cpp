// Identifiers: name components, dotted names and derived names.
#include <ctype.h>

#include "types_internal.h"

using namespace zarn_types_detail;

static bool is_hex(char c) { return isxdigit((unsigned char)c) != 0; }
static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Named identifiers by (level, name), so that finding and appending a name
// costs the same however many names a level holds.  Open addressing; the
// first identifier of a name stays (filters repeat theirs).
struct zarn_ident_index {
    uint32_t cap; // a power of two
    uint32_t count;
    // Declared with one entry but allocated with cap entries by index_new. A null entry is free.
    zarn_ident *slot[1];
};

namespace {

const uint32_t index_first_cap = 64;

// Mixes in the address of the parent before the name, so the same name under two parents gets
// different hashes as a rule. The final fold brings the high half into the low bits, which are the
// ones the index mask uses.
uint32_t key_hash(const zarn_ident *parent, const char *name, size_t len)
{
    uint64_t h = 1469598103934665603ull;
    uintptr_t p = (uintptr_t)parent;
    for (size_t i = 0; i < sizeof p; i++, p >>= 8)
        h = (h ^ (p & 0xff)) * 1099511628211ull;
    for (size_t i = 0; i < len; i++)
        h = (h ^ (unsigned char)name[i]) * 1099511628211ull;
    return (uint32_t)(h ^ (h >> 32));
}

// Lengths are compared before the bytes, so name need not end in a NUL and a mere prefix does not
// match.
bool same_key(const zarn_ident *id, const zarn_ident *parent, const char *name, size_t len)
{
    return id->parent == parent && id->name_len == len && memcmp(id->name, name, len) == 0;
}

// Linear probing: returns the slot that holds the key, or the free slot where it belongs. The loop
// ends only because index_reserve keeps at least half of the slots free, and the mask works only
// with a power of two.
zarn_ident **index_slot(zarn_ident_index *ix, const zarn_ident *parent, const char *name, size_t len)
{
    uint32_t mask = ix->cap - 1;
    for (uint32_t i = key_hash(parent, name, len) & mask;; i = (i + 1) & mask)
        if (!ix->slot[i] || same_key(ix->slot[i], parent, name, len))
            return &ix->slot[i];
}

zarn_ident *index_find(zarn_ident_index *ix, const zarn_ident *parent, const char *name, size_t len)
{
    return *index_slot(ix, parent, name, len);
}

zarn_ident_index *index_new(zarn_allocator *a, uint32_t cap)
{
    // Counted from the offset of slot, so the one declared entry is not added twice.
    size_t bytes = offsetof(zarn_ident_index, slot) + (size_t)cap * sizeof(zarn_ident *);
    zarn_ident_index *ix = (zarn_ident_index *)za_zalloc(a, bytes);
    if (ix)
        ix->cap = cap;
    return ix;
}

// Room for one more name: 0, or 2 without memory.  A namespace that holds
// names but no index (it never does) keeps walking its levels.
int index_reserve(zarn_namespace *ns)
{
    if (!ns->index) {
        if (ns->root)
            return 0;
        ns->index = index_new(ns->allocator, index_first_cap);
        return ns->index ? 0 : ZARN_ERR_NOMEM;
    }
    zarn_ident_index *ix = ns->index;
    // Keeps the table at most half full. With cap 64 the 32nd name still fits, as 32 * 2 = 64, and
    // the 33rd needs 66 and doubles the table.
    if ((ix->count + 1) * 2 <= ix->cap)
        return 0;
    // Stops before the doubled capacity could overflow 32 bits.
    if (ix->cap > UINT32_MAX / 4)
        return ZARN_ERR_NOMEM;
    zarn_ident_index *grown = index_new(ns->allocator, ix->cap * 2);
    if (!grown)
        return ZARN_ERR_NOMEM;
    // Slots depend on the mask, so each entry is placed again by its hash. The old index is freed
    // only after this, and a failed allocation above leaves it in use unchanged.
    for (uint32_t i = 0; i < ix->cap; i++) {
        zarn_ident *e = ix->slot[i];
        if (e)
            *index_slot(grown, e->parent, e->name, e->name_len) = e;
    }
    grown->count = ix->count;
    za_free(ns->allocator, ix);
    ns->index = grown;
    return 0;
}

// Needs the room made by index_reserve and a parent already set in id, as the parent is part of
// the key. A repeated name is neither stored nor counted.
void index_put(zarn_ident_index *ix, zarn_ident *id)
{
    zarn_ident **slot = index_slot(ix, id->parent, id->name, id->name_len);
    if (!*slot) {
        *slot = id;
        ix->count++;
    }
}

} // namespace

namespace zarn_types_detail {

// Frees only the table, not the identifiers it points to. With a null index, lookups walk the
// lists instead.
void ident_index_release(zarn_namespace *ns)
{
    za_free(ns->allocator, ns->index);
    ns->index = nullptr;
}

} // namespace zarn_types_detail

extern "C" {

// Measures one name component and stops at the first character that cannot belong to it: for
// ab%2Fc.d the length is 6. len is written only on success.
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
            // p[2] is read only if p[1] is a hex digit, so a text that ends right after the
            // percent sign is not read past its NUL.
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

// Copies the name and adds a NUL. The identifier is not linked anywhere yet: the caller either
// appends it or frees it.
zarn_ident *zarn_ident_new(zarn_namespace *ns, uint32_t kind, const char *name, size_t len)
{
    // Keeps name_len within its 32 bits and the size computed below from wrapping where size_t has
    // 32 bits.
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
    if (!first)
        return nullptr;
    zarn_namespace *ns = first->ns;
    // The index covers whole levels of named identifiers, so it is used only when first is the
    // head of its level. From any other start, the walk below searches just the rest of that list.
    if (ns && first->kind == ZARN_IDENT_NAMED && ns->index &&
        first == (first->parent ? first->parent->children : ns->root))
        return index_find(ns->index, first->parent, name, len);
    for (zarn_ident *id = first; id; id = id->next)
        if (id->name_len == len && memcmp(id->name, name, len) == 0)
            return id;
    return nullptr;
}

// Links id at the end of its level. On failure nothing has changed and id is still the caller's to
// free.
int zarn_ident_append(zarn_namespace *ns, zarn_ident *parent, zarn_ident *id)
{
    if (id->kind == ZARN_IDENT_NAMED) {
        // Room is made before any link changes, so running out of memory cannot leave id in the
        // list but missing from the index.
        int st = index_reserve(ns);
        if (st)
            return st;
    }
    zarn_ident **head = parent ? &parent->children : &ns->root;
    zarn_ident **last = parent ? &parent->last_child : &ns->root_last;
    zarn_ident *tail = *head ? *last : nullptr;
    if (*head && !tail)
        tail = *head;
    // The stored last pointer is only a starting point: if the list has grown behind it, this loop
    // walks on to the real end.
    while (tail && tail->next)
        tail = tail->next;
    id->parent = parent;
    id->next = nullptr;
    if (tail)
        tail->next = id;
    else
        *head = id;
    *last = id;
    // Comes after id->parent is set, because the index key contains the parent.
    if (id->kind == ZARN_IDENT_NAMED && ns->index)
        index_put(ns->index, id);
    return 0;
}

// Walks a dotted name from the root and creates the components it does not find. Components made
// before an error stay in the namespace: resolving a.b.9 fails at 9 but leaves a and b behind.
int zarn_ident_resolve(zarn_namespace *ns, const char *text, zarn_ident **out, const char **end)
{
    zarn_ident *parent = nullptr;
    const char *p = text;
    for (unsigned components = 1;; components++) {
        if (components > ZARN_IDENT_MAX_COMPONENTS) {
            zarn_error_set(NULL, ZARN_ERR_TYPE_STRING, "Identifier has more than %d components",
                           ZARN_IDENT_MAX_COMPONENTS);
            return ZARN_ERR_TYPE_STRING;
        }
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
            if (zarn_ident_append(ns, parent, id)) {
                za_free(ns->allocator, id);
                zarn_error_set(NULL, ZARN_ERR_NOMEM, "Building new identifier");
                return ZARN_ERR_NOMEM;
            }
        }
        p += len;
        if (*p != '.') {
            *out = id;
            // Points at the first character after the name, so a parser can go on from there.
            // Passing null means that following text goes unnoticed.
            if (end)
                *end = p;
            return 0;
        }
        p++;
        parent = id;
    }
}

// Builds the dotted name from its end, since identifiers link only to their parents. The caller
// frees the result with the same allocator; a null ident gives an empty string.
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

// Finds or creates the identifier of a type made from base, named for example array<row,4> or
// dict<row>. The angle bracket is refused by zarn_ident_scan, so such a name cannot clash with one
// resolved from text.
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
    // A derived name sits on the same level as its base. Only the last component goes into the
    // text, so two bases of the same name under different parents are kept apart by their level.
    zarn_ident *first = base->parent ? base->parent->children : ns->root;
    zarn_ident *id = zarn_ident_lookup(first, b.buf, (size_t)b.len);
    if (!id) {
        id = zarn_ident_new(ns, ZARN_IDENT_NAMED, b.buf, (size_t)b.len);
        if (!id) {
            bbuf_release(&b);
            zarn_error_set(NULL, ZARN_ERR_NOMEM, "allocating identifier object");
            return ZARN_ERR_NOMEM;
        }
        if (zarn_ident_append(ns, base->parent, id)) {
            za_free(ns->allocator, id);
            bbuf_release(&b);
            zarn_error_set(NULL, ZARN_ERR_NOMEM, "allocating identifier object");
            return ZARN_ERR_NOMEM;
        }
    }
    // zarn_ident_new has copied the name, so the buffer can go whether the identifier was found or
    // created.
    bbuf_release(&b);
    *out = id;
    return 0;
}

} // extern "C"

namespace zarn_types_detail {

// Returns 0, 1 if e is missing or not a literal, or 2 if the buffer cannot grow.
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
    // The length comes from the expression, not from a NUL, so zero bytes inside the string are
    // kept. They are written as \x00 if parseable is set and as \00 otherwise.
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
