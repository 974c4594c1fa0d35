// Helpers shared by the expression sources.
#ifndef ZARN_EXPR_INTERNAL_H
#define ZARN_EXPR_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <zarn/zarn_expr.h>
#include <zarn/zarn_types.h>

namespace zarn_expr_detail {

enum shape { SHAPE_LEAF, SHAPE_TEXT, SHAPE_UNARY, SHAPE_PAIR, SHAPE_LIST, SHAPE_CALL };
shape op_shape(uint32_t op);

inline void *ex_alloc(zarn_allocator *a, size_t n) { return a ? a->alloc(a, n) : nullptr; }
inline void ex_free(zarn_allocator *a, void *p)
{
    if (a && p)
        a->free(a, p);
}

// A zeroed node, or NULL.
zarn_expr *node_new(zarn_allocator *a, uint32_t op);
// Frees one node record only.
inline void node_free(zarn_allocator *a, zarn_expr *e) { ex_free(a, e); }

inline zarn_expr *A(const zarn_expr *e) { return ZARN_EXPR_A(e); }
inline zarn_expr *B(const zarn_expr *e) { return ZARN_EXPR_B(e); }
inline void set_a(zarn_expr *e, const void *p) { e->a = (uintptr_t)p; }
inline void set_b(zarn_expr *e, const void *p) { e->b = (uintptr_t)p; }
inline const char *text_of(const zarn_expr *e) { return (const char *)e->b; }
inline uint32_t text_len(const zarn_expr *e) { return (uint32_t)e->a; }
inline bool is_int_lit(const zarn_expr *e) { return e && (e->op == ZARN_EXPR_ULIT || e->op == ZARN_EXPR_SLIT); }

// Frees an element chain (each element and its expression).
void chain_free(zarn_allocator *a, zarn_expr *first);
uint32_t chain_count(const zarn_expr *first);

// Typedefs and instance references looked through; NULL on a broken chain.
inline zarn_type *look(zarn_type *t) { return t ? zarn_type_look_through(t) : nullptr; }
inline unsigned kind_of(const zarn_type *t) { return t ? t->kind : ~0u; }

inline bool k_signed(unsigned k) { return k == 0 || k == 2 || k == 4 || k == 6 || k == 8; }
inline bool k_unsigned(unsigned k) { return k == 1 || k == 3 || k == 5 || k == 7 || k == 9; }
inline bool k_integer(unsigned k) { return k <= 9 || k == ZARN_KIND_BOOL; }
inline bool k_floating(unsigned k) { return k == ZARN_KIND_FLOAT || k == ZARN_KIND_DOUBLE; }
inline bool k_numeric(unsigned k) { return k_integer(k) || k_floating(k); }

// The type an attribute entry names, looked through.
inline zarn_type *attr_type(const zarn_attr *at)
{
    return (at && at->ident && at->ident->children) ? look(at->ident->children->type) : nullptr;
}

} // namespace zarn_expr_detail

#endif
