// Helpers shared by the type, parser and value sources.
#ifndef ZARN_TYPES_INTERNAL_H
#define ZARN_TYPES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_types.h>

namespace zarn_types_detail {

inline void *za_alloc(zarn_allocator *a, size_t n) { return a ? a->alloc(a, n) : nullptr; }
inline void *za_realloc(zarn_allocator *a, void *p, size_t n) { return a ? a->realloc(a, p, n) : nullptr; }
inline void za_free(zarn_allocator *a, void *p)
{
    if (a && p)
        a->free(a, p);
}
inline void *za_zalloc(zarn_allocator *a, size_t n)
{
    void *p = za_alloc(a, n);
    if (p)
        memset(p, 0, n);
    return p;
}
char *za_strndup(zarn_allocator *a, const char *s, size_t n);

// In-struct alignment of a C type on the ABI being built.
template <typename T> struct abi_align {
    struct probe { char c; T t; };
    static constexpr uint32_t value = (uint32_t)offsetof(probe, t);
};

// Size and alignment of each built-in kind on this ABI.
struct kind_layout { char letter; uint32_t size; uint32_t align; };
const kind_layout *builtin_layout(unsigned kind); // NULL for non built-ins
int builtin_kind_of_letter(char c);                // -1 if none
bool is_builtin_kind(unsigned kind);
inline bool is_int_kind(unsigned k) { return k <= 9 || k == ZARN_KIND_BOOL; }

// An integer kind's bits as stored on this ABI, sign-extended where signed.
inline uint64_t load_int(unsigned kind, const void *m)
{
    switch (kind) {
    case 0: { int8_t x; memcpy(&x, m, 1); return (uint64_t)(int64_t)x; }
    case 1: { uint8_t x; memcpy(&x, m, 1); return x; }
    case 2: { int16_t x; memcpy(&x, m, 2); return (uint64_t)(int64_t)x; }
    case 3: { uint16_t x; memcpy(&x, m, 2); return x; }
    case 4: case 6: { int32_t x; memcpy(&x, m, 4); return (uint64_t)(int64_t)x; }
    case 5: case 7: case ZARN_KIND_BOOL: { uint32_t x; memcpy(&x, m, 4); return x; }
    default: { uint64_t x; memcpy(&x, m, 8); return x; }
    }
}

// Longest typedef / instance chain followed before giving up.
constexpr int max_hops = 256;

inline zarn_type *ident_type(const zarn_ident *id) { return id ? id->type : nullptr; }
inline zarn_allocator *ns_alloc(const zarn_namespace *ns) { return ns ? ns->allocator : nullptr; }
zarn_namespace *type_ns(const zarn_type *t);

// Number of elements of a list expression (op 5).
uint32_t list_count(const zarn_expr *list);
inline zarn_expr *list_first(const zarn_expr *list) { return list ? ZARN_EXPR_A(list) : nullptr; }
inline zarn_expr *elem_next(const zarn_expr *e) { return ZARN_EXPR_B(e); }
inline zarn_expr *elem_expr(const zarn_expr *e) { return ZARN_EXPR_A(e); }

// Appends a literal argument as written in names and texts (quoted strings
// with quote, backslash and NUL bytes escaped).  0, 1 (not a literal) or 2.
int append_literal(bbuf *b, const zarn_expr *e, bool parseable);

// Sets t's nesting to `levels`; false (with the message recorded, status 3)
// when that is past ZARN_TYPE_MAX_NESTING.
bool set_nesting(zarn_type *t, uint32_t levels);

// Frees the namespace's name index (the identifiers stay).
void ident_index_release(zarn_namespace *ns);

// Lays out the types of one parse (list of zarn_ident pointers).
int layout_types(zarn_namespace *ns, zarn_ptr_array *created);

// Store semantics copy between two members of the same type.
int value_assign(zarn_type *type, void *dst, const void *src, zarn_allocator *a);

} // namespace zarn_types_detail

#endif
