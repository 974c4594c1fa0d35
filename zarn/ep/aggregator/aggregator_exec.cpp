// The executor: runs the resolved actions of an event against the
// instance's tables, on the emitting thread and without the lock (filter,
// cell address, arguments, then the opcode's apply function; counts and
// sums in their prepared forms), and the operations on the instance as a
// whole: delete, reset, sendtoself, snapshot, stop_dispatch and echo.
#include <stdio.h>
#include <string.h>

#include <zarn/zarn_ep_kit.h>
#include <zarn/zarn_lock.h>
#include <zarn/zarn_print.h>
#include <zarn/zarn_status.h>

#include "aggregator_fast_paths.h"

namespace zarn_agg {

namespace {

const zarn_value_print_options k_echo_options = {0, 1, 16, -1, 1};

// delete, sendtoself and aggregate evaluate their arguments themselves.
bool takes_own_arguments(int op) { return op == OP_DELETE || op == OP_SENDTOSELF || op == OP_AGGREGATE; }

void clear_table(zarn_ep_inst *inst, table *t)
{
    state *st = state_of(inst);
    // The delta list holds strings the memory-map state owns: emptied
    // before the value is cleared.
    if (t == st->delta_table && st->sr && st->ops)
        st->ops->mm_clear_delta(st->sr, zarn_value_data(t->value));
    zarn_value_clear(t->value);
    rows_may_be_gone(st);
}

// Frees removed tables; clears the others (all: reset; else the ones
// that are not persistent).
void sweep_tables(zarn_ep_inst *inst, bool all)
{
    state *st = state_of(inst);
    for (table *t = st->tables; t;) {
        table *next = t->next;
        if (t->removed) {
            unlink_table(st, t);
            free_table(inst, t);
        } else {
            if (all && t->mm && st->sr && st->ops)
                st->ops->actions_reset(st->sr);
            if (all || !t->persistent)
                clear_table(inst, t);
        }
        t = next;
    }
    st->changed_since_snapshot = 0;
}

void run_row_steps(zarn_ep_inst *inst, zarn_expr_eval_context *ctx, resolved_action *ra, run_flags *flags);

// Steps b to f for one row (or the event).  A clear has removed its row
// while its cell was evaluated, whatever the steps after gave.
void run_row(zarn_ep_inst *inst, zarn_expr_eval_context *ctx, resolved_action *ra, run_flags *flags)
{
    run_row_steps(inst, ctx, ra, flags);
    if (may_remove_rows(ra->opcode))
        rows_may_be_gone(state_of(inst));
}

void run_row_steps(zarn_ep_inst *inst, zarn_expr_eval_context *ctx, resolved_action *ra, run_flags *flags)
{
    state *st = state_of(inst);
    zarn_slot s = {};
    if (ra->filter) {
        if (zarn_expr_eval_value(ctx, ra->filter, &s) != 0 || (s.w[0] & 0xff) == 0)
            return;
    }
    void *x = NULL;
    int op = ra->opcode;
    if (ra->row_expr) {
        void *row = NULL;
        if (ra->lookup.dict) {
            if (update_row(ctx->args, ctx->event_types, flags->first, ra, flags->stamp, &row) != 0)
                return;
        } else if (ra->row_from >= 0 && flags->first[ra->row_from].row_stamp == flags->stamp) {
            row = flags->first[ra->row_from].row_cache;
        } else {
            zarn_slot c = {};
            if (zarn_expr_eval_addr(ctx, ra->row_expr, &c) != 0)
                return;
            row = zarn_slot_get_ptr(&c, 0);
            ra->row_cache = row;
            ra->row_stamp = flags->stamp;
        }
        if (!row)
            return;
        x = static_cast<char *>(row) + ra->field_offset;
    } else if (ra->cell) {
        zarn_slot c = {};
        if (zarn_expr_eval_addr(ctx, ra->cell, &c) != 0)
            return;
        x = zarn_slot_get_ptr(&c, 0);
        // clear has done its work in the evaluation.
        if (!x && op != OP_CLEAR && op != OP_SNAPSHOT)
            return;
    }
    if (!takes_own_arguments(op) && eval_args(ctx, st, ra) != 0)
        return;
    op_call c = {inst, ctx, ra, flags, x, ra->cell_type, st->slots, op, false};
    ra->apply(c);
}

// Steps b to f of a prepared count or sum (the same effect as run_row's).
void run_update(zarn_expr_eval_context *ctx, resolved_action *ra, run_flags *flags)
{
    if (ra->filter) {
        zarn_slot s = {};
        if (zarn_expr_eval_value(ctx, ra->filter, &s) != 0 || (s.w[0] & 0xff) == 0)
            return;
    }
    void *row;
    if (update_row(ctx->args, ctx->event_types, flags->first, ra, flags->stamp, &row) == 0 && row)
        apply_update(ctx->args, ctx->event_types, ra, row);
}

// An event whose actions are all prepared counts and sums without a
// filter: nothing of the general evaluation to set up or to finish.
__attribute__((noinline)) void run_updates(zarn_ep_inst *inst, event_resolution *entry, const zarn_event *event,
                                           void **data)
{
    entry->running = 1;
    run_steps_of(inst, entry->steps, entry->count, event, data, state_of(inst)->row_epoch);
    entry->running = 0;
}

} // namespace

int eval_args(zarn_expr_eval_context *ctx, state *st, resolved_action *ra)
{
    uint32_t i = 0;
    for (zarn_expr *el = ra->args ? ZARN_EXPR_A(ra->args) : NULL; el; el = ZARN_EXPR_B(el), i++) {
        zarn_expr *x = ZARN_EXPR_A(el);
        st->slots[i] = zarn_slot{};
        if (i < FAST_ARGS && ra->arg_reads[i].active) {
            zarn_slot_set_u64(&st->slots[i], read_int(ctx, ra->arg_reads[i]));
            continue;
        }
        if (x->op == ZARN_EXPR_TYPE)
            continue;
        int rc = zarn_expr_eval_value(ctx, x, &st->slots[i]);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The rows of the cell's dictionary for which the predicate holds go; an
// evaluation error ends the loop.
bool apply_delete(const op_call &c)
{
    zarn_dict *d = static_cast<zarn_dict *>(c.cell);
    zarn_expr_eval_context *ctx = c.ctx;
    zarn_expr *pred = c.ra->args ? ZARN_EXPR_A(ZARN_EXPR_A(c.ra->args)) : NULL;
    if (!pred)
        return false;
    void **saved_args = ctx->args;
    const zarn_event *saved_ev = ctx->event_types;
    void *row[1];
    ctx->args = row;
    ctx->event_types = NULL;
    zarn_dict_iter it;
    for (zarn_value *v = zarn_dict_first(d, &it); v;) {
        zarn_value *next = zarn_dict_next(d, &it);
        row[0] = zarn_value_data(v);
        zarn_slot r = {};
        if (zarn_expr_eval_value(ctx, pred, &r) != 0)
            break;
        if (r.w[0] & 0xff)
            zarn_dict_remove(d, v);
        v = next;
    }
    ctx->args = saved_args;
    ctx->event_types = saved_ev;
    return false;
}

bool apply_reset(const op_call &c)
{
    sweep_tables(c.inst, true);
    return false;
}

bool apply_sendtoself(const op_call &c)
{
    // The values live on this call's stack: a nested self event has
    // its own, and the outer one's stay intact.
    resolved_action *ra = c.ra;
    uint32_t n = ra->nargs;
    void *vals[ZARN_EP_MAX_TYPES];
    uint32_t i = 0;
    for (zarn_expr *el = ra->args ? ZARN_EXPR_A(ra->args) : NULL; el && i < n; el = ZARN_EXPR_B(el), i++) {
        zarn_slot v = {};
        if (zarn_expr_eval_value(c.ctx, ZARN_EXPR_A(el), &v) != 0)
            return false;
        vals[i] = zarn_slot_get_ptr(&v, 0);
    }
    executor(ra->self_info, vals);
    return false;
}

bool apply_snapshot(const op_call &c)
{
    zarn_ep_inst *inst = c.inst;
    state *st = state_of(inst);
    const zarn_event_action_list_handle *h = st->changed_since_snapshot ? &st->full_h : &st->live_h;
    if (st->delta_table && st->sr && st->ops)
        st->ops->mm_gen_delta(st->sr, zarn_value_data(st->delta_table->value));
    uint32_t n = 1;
    for (table *t = st->tables; t; t = t->next)
        n += !t->priv;
    // Its own array: a sink may send an event back into this instance.
    void *local[ZARN_EP_MAX_TYPES + 1];
    void **values = n <= ZARN_EP_MAX_TYPES ? local : NULL;
    if (values) {
        uint32_t i = 0;
        values[i++] = NULL;
        for (table *t = st->tables; t; t = t->next)
            if (!t->priv)
                values[i++] = zarn_value_data(t->value);
        // The sinks have the tables: what they do to them, this instance's
        // own steps must not miss, also when a sink sends an event back.
        st->sending++;
        st->last_found = NULL;
        zarn_dispatch_event(h, values);
        st->sending--;
        rows_may_be_gone(st);
    }
    if (st->delta_table && st->sr && st->ops)
        st->ops->mm_clear_delta(st->sr, zarn_value_data(st->delta_table->value));
    // No cached resolution refers to a removed table (resolution skips
    // them), so they go without touching the running cache entry.
    sweep_tables(inst, false);
    return false;
}

bool apply_stop_dispatch(const op_call &c)
{
    c.flags->stop_dispatch = true;
    return false;
}

bool apply_echo(const op_call &c)
{
    const zarn_event *event = c.ctx->event_types;
    void **data = c.ctx->args;
    flockfile(stdout);
    for (uint32_t i = 0; i < event->n; i++) {
        if (i)
            fputs_unlocked(", ", stdout);
        zarn_value_print(stdout, NULL, event->types[i], data ? data[i] : NULL, &k_echo_options);
    }
    fputc_unlocked('\n', stdout);
    funlockfile(stdout);
    return false;
}

void run_executor(void *ud, void **data) { executor(static_cast<zarn_event_action_info *>(ud), data); }

namespace {

// Steps 2 to 5 of one call in general.
__attribute__((noinline)) void run_entry(zarn_ep_inst *inst, event_resolution *entry, zarn_event *event, void **data)
{
    state *st = state_of(inst);
    // Start and stop carry no data: their values read as unset.
    void *none[ZARN_EP_MAX_TYPES];
    if (!data) {
        memset(none, 0, sizeof none);
        data = none;
    }
    entry->running = 1;
    zarn_expr_eval_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.allocator = inst->allocator;
    if (st->sr && st->ops)
        set_mm_callbacks(inst, &ctx);
    run_flags flags = {false, false, entry->ra, ++entry->stamp};
    for (uint32_t i = 0; i < entry->count; i++) {
        resolved_action *ra = &entry->ra[i];
        if (ra->table_pos < 0) {
            ctx.event_types = event;
            ctx.args = data;
            if (ra->update)
                run_update(&ctx, ra, &flags);
            else
                run_row(inst, &ctx, ra, &flags);
            continue;
        }
        void *row[1];
        ctx.event_types = NULL;
        ctx.args = row;
        void *value = data[ra->table_pos];
        if (!value)
            continue;
        if (ra->incoming_dict && ra->opcode != OP_MM_DELTA) {
            uint32_t off = 0;
            table_view(st, event->types[ra->table_pos], &off);
            zarn_dict *d = reinterpret_cast<zarn_dict *>(static_cast<char *>(value) + off);
            zarn_dict_iter it;
            for (zarn_value *v = zarn_dict_first(d, &it); v; v = zarn_dict_next(d, &it)) {
                row[0] = zarn_value_data(v);
                run_row(inst, &ctx, ra, &flags);
            }
        } else {
            row[0] = value;
            run_row(inst, &ctx, ra, &flags);
        }
    }
    if (flags.mm_delta && st->sr && st->ops)
        st->ops->mm_flush(st->sr);
    if (flags.stop_dispatch) {
        zarn_thread_ctx c = inst->input_ctx;
        if (c != ZARN_CTX_UNKNOWN && c != ZARN_CTX_NONE && c != ZARN_CTX_SESSION) {
            zarn_ep_inst *src = reinterpret_cast<zarn_ep_inst *>(c);
            if (src->spec->stop_dispatch)
                src->spec->stop_dispatch(src);
        }
    }
    // Most events make no temporaries.
    if (ctx.tmp_arrays || ctx.tmp_blobs)
        zarn_expr_eval_context_delete(&ctx);
    entry->running = 0;
}

// Everything but an event of the entry found last whose updates all run
// on one row: another entry, a new one, the general evaluation, the other
// prepared updates.
__attribute__((noinline)) void run_event(zarn_event_action_info *info, void **data)
{
    zarn_ep_inst *inst = info->inst;
    zarn_event *event = info->event;
    state *st = state_of(inst);
    event_resolution *entry = find_entry(st, event);
    // An event back from the sinks of a snapshot: they may have changed the
    // rows they were sent.
    if (st->sending) {
        rows_may_be_gone(st);
        st->last_found = NULL;
    }
    if (entry && entry->running)
        return;
    if (entry && entry->run_one && data) {
        entry->run_one(info, data, entry, st);
        return;
    }
    if (!entry) {
        // Resolution reads and declares types of the shared namespace.
        int taken = zarn_ep_lock_unless_held();
        entry = build_entry(inst, event);
        zarn_ep_unlock_if_taken(taken);
        if (!entry)
            return;
    }
    if (entry->all_updates && data)
        run_updates(inst, entry, event, data);
    else
        run_entry(inst, entry, event, data);
    // Emptied from the cache while it ran (a mirror refresh inside it).
    if (entry->stale)
        end_stale_run(inst, entry);
}

} // namespace

void executor(zarn_event_action_info *info, void **data)
{
    state *st = state_of(info->inst);
    event_resolution *e = st->last_found;
    // The commonest event in its shortest form: prepared updates of one
    // row, for the entry found last.  Nothing in them dispatches, so no
    // event reaches the instance while such an entry runs, nor while the
    // step loop or the general evaluation runs it.
    if (e && e->event == info->event && e->run_one && data)
        return e->run_one(info, data, e, st);
    run_event(info, data);
}

} // namespace zarn_agg
