// Value contexts handed to the expression parser and resolver.
#include "types_internal.h"

using namespace zarn_types_detail;

extern "C" {

zarn_value_context *zarn_value_context_create(zarn_allocator *allocator)
{
    zarn_value_context *ctx = (zarn_value_context *)za_zalloc(allocator, sizeof *ctx);
    if (ctx)
        ctx->allocator = allocator;
    return ctx;
}

// The child starts as a full copy of its parent, allocator included, so later changes to the
// fields of one do not reach the other.
zarn_value_context *zarn_value_context_add(zarn_value_context *ctx)
{
    if (!ctx)
        return nullptr;
    zarn_value_context *child = (zarn_value_context *)za_alloc(ctx->allocator, sizeof *child);
    if (child) {
        *child = *ctx;
        child->parent = ctx;
    }
    return child;
}

zarn_value_context *zarn_value_context_delete(zarn_value_context *ctx)
{
    if (!ctx)
        return nullptr;
    // Read before the context is freed; returning it lets a caller step out one level at a time.
    zarn_value_context *parent = ctx->parent;
    za_free(ctx->allocator, ctx);
    return parent;
}

} // extern "C"
