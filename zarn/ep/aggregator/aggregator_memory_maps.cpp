// The operations that reach the memory-map state (mm_update, mm_delta,
// mm_clone, mm_clear, mm_delete, and the mm_gen and mm_sym_resolve
// builtins through the evaluation callbacks), and the two forms of address
// resolution into mirror tables: symbols resolved into the mirror row, or
// a plain copy of a table without memory-map fields.
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_status.h>

#include "aggregator_internal.h"

namespace zarn_agg {

namespace {

// Runs one memory-map operation (nothing without a memory-map state) with
// its traces; its status goes no further.
template <typename F> void mm_call(const op_call &c, const char *name, F &&op)
{
    state *st = state_of(c.inst);
    if (!st->sr || !st->ops)
        return;
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "memory map %s operation\n", name);
    int rc = op(st->ops, st->sr, c.args);
    if (rc != 0 && (zarn_aggregator_debug & 1))
        print_failure("memory map %s operation error %d\n", name, rc);
}

uint64_t u64(const zarn_slot *s, int i) { return zarn_slot_get_u64(&s[i]); }

int mm_gen_cb(zarn_expr_eval_context *ctx, uint64_t space, zarn_slot *slot)
{
    zarn_ep_inst *inst = static_cast<zarn_ep_inst *>(ctx->cb_data);
    state *st = state_of(inst);
    uint64_t gen = 0;
    int rc = st->ops->mm_current_gen(st->sr, space, &gen);
    if (rc != 0) {
        if (zarn_aggregator_debug & 1)
            print_failure("memory map current generation error %d\n", rc);
        return rc;
    }
    zarn_slot_set_u64(slot, gen);
    return 0;
}

int mm_sym_resolve_cb(zarn_expr_eval_context *ctx, zarn_dynarray *stack, uint64_t generation, uint64_t space,
                      zarn_type *result_type, zarn_dynarray *result)
{
    zarn_ep_inst *inst = static_cast<zarn_ep_inst *>(ctx->cb_data);
    state *st = state_of(inst);
    // The table takes the record type, the element of the result array.
    zarn_type *arr = zarn_type_look_through(result_type);
    zarn_type *rec = arr && arr->kind == ZARN_KIND_DYNARRAY && arr->base ? arr->base->type : NULL;
    if (!rec || !stack)
        return ZARN_ERR_LOGIC;
    int rc = st->ops->callstack(st->sr, generation, space, stack, zarn_type_skip_typedefs(rec), result);
    if (rc != 0)
        print_failure("symbol resolve error %d\n", rc);
    return rc;
}

} // namespace

// The fifth 64-bit argument is not used.
bool apply_mm_update(const op_call &c)
{
    mm_call(c, "update", [](const symresolve_ops *ops, symresolve_state *sr, const zarn_slot *s) {
        return ops->mm_update(sr, u64(s, 0), u64(s, 1), u64(s, 2), u64(s, 3),
                              (const char *)zarn_slot_get_ptr(&s[5], 0));
    });
    return false;
}

// The executor flushes the maps after the event.
bool apply_mm_delta(const op_call &c)
{
    c.flags->mm_delta = true;
    mm_call(c, "delta", [](const symresolve_ops *ops, symresolve_state *sr, const zarn_slot *s) {
        const void *delta = zarn_slot_get_ptr(&s[0], 0);
        return delta ? ops->mm_delta(sr, delta) : 0;
    });
    return false;
}

bool apply_mm_clone(const op_call &c)
{
    mm_call(c, "clone", [](const symresolve_ops *ops, symresolve_state *sr, const zarn_slot *s) {
        return ops->address_space_clone(sr, u64(s, 0), u64(s, 1));
    });
    return false;
}

bool apply_mm_clear(const op_call &c)
{
    mm_call(c, "clear", [](const symresolve_ops *ops, symresolve_state *sr, const zarn_slot *s) {
        return ops->address_space_clear(sr, u64(s, 0), 0);
    });
    return false;
}

bool apply_mm_clear_with_parent(const op_call &c)
{
    mm_call(c, "clear", [](const symresolve_ops *ops, symresolve_state *sr, const zarn_slot *s) {
        return ops->address_space_clear(sr, u64(s, 0), u64(s, 1));
    });
    return false;
}

bool apply_mm_delete(const op_call &c)
{
    mm_call(c, "delete", [](const symresolve_ops *ops, symresolve_state *sr, const zarn_slot *s) {
        return ops->address_space_delete(sr, u64(s, 0));
    });
    return false;
}

// The whole incoming table into the mirror table, rows included.
bool apply_mirror_copy(const op_call &c)
{
    resolved_action *ra = c.ra;
    table *t = ra->target;
    const char *src = static_cast<const char *>(zarn_slot_get_ptr(&c.args[0], 0));
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "mirroring into %s\n", t->row->ident ? t->row->ident->name : "?");
    if (!src)
        return false;
    // The rows themselves: a plain store would leave a dictionary empty.
    zarn_type *ty = t->wrapped ? t->dict : t->row;
    void *dst = t->storage();
    if (src + (t->wrapped ? ra->src_offset : 0) == dst)
        return false;
    zarn_value_release(ty, dst);
    memset(dst, 0, ty->size);
    if (!zarn_value_copy(ty, dst, src + (t->wrapped ? ra->src_offset : 0), zarn_type_allocator(ty)))
        print_failure("Error copying data into mirrored data: %s\n", zarn_strerror(ZARN_ERR_NOMEM));
    return false;
}

// One incoming row into the mirror row of its keys: the key arguments
// first, then the value fields in order (the call stack resolved).
bool apply_mirror_resolve(const op_call &c)
{
    resolved_action *ra = c.ra;
    const zarn_slot *slots = c.args;
    table *t = ra->target;
    zarn_type *rt = t->row;
    if (zarn_aggregator_debug & 2)
        fprintf(stderr, "resolve operation: %s\n", rt->ident ? rt->ident->name : "?");
    void *row = t->storage();
    if (t->wrapped) {
        zarn_value *v = zarn_dict_get(static_cast<zarn_dict *>(row), slots);
        if (!v) {
            print_failure("Failed to get table row when resolving symbols\n");
            return false;
        }
        row = zarn_value_data(v);
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < rt->count; i++)
        k += rt->attrs[i].kind == ZARN_ATTR_K;
    for (uint32_t i = 0; i < rt->count && k < ra->nargs; i++) {
        zarn_attr *at = &rt->attrs[i];
        if (at->kind != ZARN_ATTR_V)
            continue;
        zarn_type *ft = attr_type(at);
        int rc = zarn_value_store_type(ft, static_cast<char *>(row) + at->offset, &slots[k++], zarn_type_allocator(ft));
        if (rc != 0)
            print_failure("Error copying data into symresolved row: %s\n", zarn_strerror(rc));
    }
    return false;
}

void set_mm_callbacks(zarn_ep_inst *inst, zarn_expr_eval_context *ctx)
{
    ctx->cb_data = inst;
    ctx->mm_gen_cb = mm_gen_cb;
    ctx->mm_sym_resolve_cb = mm_sym_resolve_cb;
}

} // namespace zarn_agg
