// Temporaries of one evaluation pass: dynamic arrays and buffers owned by
// the context until they are persisted or the context is deleted.
#include "expr_internal.h"

using namespace zarn_expr_detail;

extern "C" {

int zarn_tmp_dynarray_new(zarn_expr_eval_context *ctx, zarn_type *type, zarn_dynarray **out)
{
    zarn_allocator *al = ctx->allocator;
    zarn_expr_tmp_chunk *c = ctx->tmp_arrays;
    if (!c || c->used == c->capacity) {
        uint32_t cap = c ? c->capacity * 2 : 1;
        if (cap == 0)
            return ZARN_ERR_NOMEM;
        size_t bytes = sizeof(zarn_expr_tmp_chunk) + (size_t)cap * sizeof(zarn_expr_tmp_array);
        zarn_expr_tmp_chunk *n = (zarn_expr_tmp_chunk *)ex_alloc(al, bytes);
        if (!n)
            return ZARN_ERR_NOMEM;
        n->next = c;
        n->used = 0;
        n->capacity = cap;
        n->entries = (zarn_expr_tmp_array *)(n + 1);
        ctx->tmp_arrays = c = n;
    }
    zarn_dynarray *a = (zarn_dynarray *)ex_alloc(al, sizeof(zarn_dynarray));
    if (!a)
        return ZARN_ERR_NOMEM;
    memset(a, 0, sizeof *a);
    c->entries[c->used].type = type;
    c->entries[c->used].array = a;
    c->used++;
    *out = a;
    return 0;
}

static int blob_register(zarn_expr_eval_context *ctx, uint32_t length, void *data)
{
    if (ctx->tmp_blobs_count == ctx->tmp_blobs_cap) {
        uint32_t cap = ctx->tmp_blobs_cap ? ctx->tmp_blobs_cap * 2 : 1;
        zarn_allocator *al = ctx->allocator;
        if (!al || cap == 0)
            return ZARN_ERR_NOMEM;
        void *p = al->realloc(al, ctx->tmp_blobs, (size_t)cap * sizeof(zarn_blob));
        if (!p)
            return ZARN_ERR_NOMEM;
        ctx->tmp_blobs = (zarn_blob *)p;
        ctx->tmp_blobs_cap = cap;
    }
    ctx->tmp_blobs[ctx->tmp_blobs_count].length = length;
    ctx->tmp_blobs[ctx->tmp_blobs_count].data = data;
    ctx->tmp_blobs_count++;
    return 0;
}

int zarn_tmp_blob_new(zarn_expr_eval_context *ctx, const zarn_blob *blob)
{
    return blob_register(ctx, blob ? blob->length : 0, blob ? blob->data : nullptr);
}

int zarn_tmp_string_new(zarn_expr_eval_context *ctx, char *text)
{
    return blob_register(ctx, text ? (uint32_t)strlen(text) : 0, text);
}

// Takes a registered buffer out of the table; false when it is not there.
static bool blob_take(zarn_expr_eval_context *ctx, const void *data)
{
    for (uint32_t i = ctx->tmp_blobs_count; i-- > 0;) {
        if (ctx->tmp_blobs[i].data == data) {
            ctx->tmp_blobs[i] = ctx->tmp_blobs[ctx->tmp_blobs_count - 1];
            ctx->tmp_blobs_count--;
            return true;
        }
    }
    return false;
}

int zarn_tmp_blob_persist(zarn_expr_eval_context *ctx, zarn_blob *blob)
{
    if (!blob || !blob->data)
        return 0;
    if (blob_take(ctx, blob->data))
        return 0;
    void *p = ex_alloc(ctx->allocator, blob->length ? blob->length : 1);
    if (!p)
        return ZARN_ERR_NOMEM;
    memcpy(p, blob->data, blob->length);
    blob->data = p;
    return 0;
}

int zarn_tmp_string_persist(zarn_expr_eval_context *ctx, char **text)
{
    if (!text || !*text)
        return 0;
    if (blob_take(ctx, *text))
        return 0;
    size_t n = strlen(*text) + 1;
    char *p = (char *)ex_alloc(ctx->allocator, n);
    if (!p)
        return ZARN_ERR_NOMEM;
    memcpy(p, *text, n);
    *text = p;
    return 0;
}

void zarn_tmp_dynarray_clean(zarn_expr_eval_context *ctx)
{
    zarn_expr_tmp_chunk *c = ctx->tmp_arrays;
    while (c) {
        zarn_expr_tmp_chunk *next = c->next;
        for (uint32_t i = 0; i < c->used; i++) {
            zarn_dynarray *a = c->entries[i].array;
            if (a && (a->count || a->elements))
                zarn_vm_dynarray_set_size(a, 0, c->entries[i].type);
            ex_free(ctx->allocator, a);
        }
        ex_free(ctx->allocator, c);
        c = next;
    }
    ctx->tmp_arrays = nullptr;
}

void zarn_tmp_blob_clean(zarn_expr_eval_context *ctx)
{
    for (uint32_t i = ctx->tmp_blobs_count; i-- > 0;)
        ex_free(ctx->allocator, ctx->tmp_blobs[i].data);
    ex_free(ctx->allocator, ctx->tmp_blobs);
    ctx->tmp_blobs = nullptr;
    ctx->tmp_blobs_count = ctx->tmp_blobs_cap = 0;
}

void zarn_expr_eval_context_delete(zarn_expr_eval_context *ctx)
{
    if (!ctx)
        return;
    zarn_tmp_dynarray_clean(ctx);
    zarn_tmp_blob_clean(ctx);
}

} // extern "C"
