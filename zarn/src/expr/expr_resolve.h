// Internals shared by resolution, conversion and the built-in functions.
#ifndef ZARN_EXPR_RESOLVE_H
#define ZARN_EXPR_RESOLVE_H

#include "expr_internal.h"

namespace zarn_expr_detail {

// The built-in type of `kind` in the context's namespace (or, without
// one, in the namespace of `hint`); NULL when none can be had.
zarn_type *builtin_of(zarn_value_context *ctx, unsigned kind, const zarn_type *hint);

// The value attribute of a setval or avgval cell type, else NULL.
zarn_attr *cell_value_attr(zarn_type *t, bool with_avgval);

// Conversion to a type (0) or 1 when not convertible; X is left to the
// caller on failure.
int convert(zarn_value_context *ctx, zarn_expr *x, zarn_type *t, zarn_expr **out);
int to_bool(zarn_value_context *ctx, zarn_expr *x, zarn_expr **out);
// Unifies node->a and node->b in place; returns the unified type or NULL.
zarn_type *unify(zarn_value_context *ctx, zarn_expr *node);

// Resolves the operands of an operator node and types it.
zarn_expr *resolve_operator(zarn_value_context *ctx, zarn_expr *e);
// Built-in functions of a call whose arguments are resolved.
zarn_expr *resolve_builtin(zarn_value_context *ctx, zarn_expr *call);

// Resolves in place the expression an element holds.
inline bool resolve_elem(zarn_value_context *ctx, zarn_expr *el)
{
    zarn_expr *r = zarn_expr_resolve(ctx, A(el));
    set_a(el, r);
    return r && r->type;
}

} // namespace zarn_expr_detail

#endif
