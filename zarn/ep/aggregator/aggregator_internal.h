// The aggregator's records and the calls its files make of each other:
// the processor and its state (aggregator.cpp), tables, actions and
// triggers, settings, output events, the operation table, action
// resolution (the actions of an event, one action, the mirror refresh, the
// failure reports, the per-event cache), and the executor with its
// operations.
#ifndef ZARN_AGGREGATOR_INTERNAL_H
#define ZARN_AGGREGATOR_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_script_tables.h>
#include <zarn/zarn_symresolve.h>
#include <zarn/zarn_types.h>

namespace zarn_agg {

// The opcodes of the operation table's variants; resolution records one
// per resolved action (and one per column of an aggregate).
enum opcode {
    OP_END = 0,                // ends a variant list; does nothing
    OP_COUNT32 = 1,            // count: 32-bit cell += 1
    OP_COUNT64 = 2,            // count: 64-bit cell += 1
    OP_SET_SETVAL_S64 = 3,     // set: setval cell from a plain value
    OP_SET_SETVAL_U64 = 4,
    OP_SET_SETVAL_DOUBLE = 5,
    OP_SET_SETVAL_BOOL = 6,
    OP_SET_SETVAL_STRING = 7,
    OP_SET_SETVAL_BLOB = 8,
    OP_SET_S64 = 9,            // set: plain cell from a plain value
    OP_SET_U64 = 10,
    OP_SET_DOUBLE = 11,
    OP_SET_BOOL = 12,
    OP_SET_STRING = 13,
    OP_SET_BLOB = 14,
    OP_COPY_SETVAL_S64 = 15,   // set: setval cell from a setval that is set
    OP_COPY_SETVAL_U64 = 16,
    OP_COPY_SETVAL_DOUBLE = 17,
    OP_COPY_SETVAL_BOOL = 18,
    OP_COPY_SETVAL_STRING = 19,
    OP_COPY_SETVAL_BLOB = 20,
    OP_SET_DEEP = 21,          // set: any cell, stored by its type
    OP_SUM_S64 = 22,
    OP_SUM_U64 = 23,
    OP_SUM_DOUBLE = 24,
    OP_MIN_S64 = 25,           // min: setval cell from a plain value
    OP_MIN_U64 = 26,
    OP_MIN_DOUBLE = 27,
    OP_MIN_SETVAL_S64 = 28,    // min: setval cell from a setval
    OP_MIN_SETVAL_U64 = 29,
    OP_MIN_SETVAL_DOUBLE = 30,
    OP_MAX_S64 = 31,
    OP_MAX_U64 = 32,
    OP_MAX_DOUBLE = 33,
    OP_MAX_SETVAL_S64 = 34,
    OP_MAX_SETVAL_U64 = 35,
    OP_MAX_SETVAL_DOUBLE = 36,
    OP_AVG_S64 = 37,           // avg: avgval cell from a plain value
    OP_AVG_U64 = 38,
    OP_AVG_DOUBLE = 39,
    OP_AVG_MERGE_S64 = 40,     // avg: avgval cell from an avgval
    OP_AVG_MERGE_U64 = 41,
    OP_AVG_MERGE_DOUBLE = 42,
    OP_CLEAR = 43,             // its effect is the cell's evaluation (index mode 2)
    OP_DELETE = 44,
    OP_RESET = 45,
    OP_SENDTOSELF = 46,
    OP_SNAPSHOT = 47,
    OP_AGGREGATE = 48,
    OP_STOP_DISPATCH = 49,
    OP_MM_UPDATE = 50,
    OP_MM_DELTA = 51,
    OP_MM_CLONE = 52,
    OP_MM_CLEAR = 53,
    OP_MM_CLEAR_WITH_PARENT = 54,
    OP_MM_DELETE = 55,
    OP_MIRROR_RESOLVE = 56,    // address_resolve: symbols into the mirror row
    OP_MIRROR_COPY = 57,       // address_resolve: a plain copy of the table
    OP_NOTHING = 58,           // in no row: aggregate's column left alone
    OP_ECHO = 59,
    OPCODE_LIMIT
};

// The cell operations: those that change a cell's value.
inline bool is_cell_opcode(int op) { return op > OP_END && op <= OP_AVG_MERGE_DOUBLE; }

// The operations that may take rows away, or change tables wholesale:
// the cached rows of steps may be gone once they ran.  (The deep set of a
// cell replaces what the cell held, a table's rows among them.  Other cell
// updates, aggregate and sendtoself only add rows; a self-sent event's own
// operations say so for themselves.)
inline bool may_remove_rows(int op)
{
    return op == OP_CLEAR || op == OP_DELETE || op == OP_RESET || op == OP_SNAPSHOT || op == OP_SET_DEEP ||
           (op >= OP_MM_UPDATE && op <= OP_MIRROR_COPY);
}

// Operation kinds (one per row of the operation table).
enum op_kind {
    K_COUNT, K_SET, K_SUM, K_MIN, K_MAX, K_AVG, K_CLEAR, K_DELETE, K_RESET, K_SENDTOSELF,
    K_SNAPSHOT, K_AGGREGATE, K_STOP_DISPATCH, K_MM_UPDATE, K_MM_DELTA, K_MM_CLONE, K_MM_CLEAR,
    K_MM_DELETE, K_ECHO, K_ADDRESS_RESOLVE
};

struct op_call;
// Applies one opcode to one row; true when it touched the cell (which
// aggregate's column pass counts).
typedef bool (*op_apply)(const op_call &c);

struct operation_variant {
    int opcode;
    const char *cell; // type text, "*" any cell, NULL no cell
    const char *args; // type texts separated by ",", "*" the cell's type, NULL none
    op_apply apply;
};

struct operation {
    const char *name;
    op_kind kind;
    const operation_variant *variants;
    const char *nature; // the nature the cell field must carry, or NULL
};

struct table {
    table *next;
    table *prev;
    int removed;
    int priv;
    int persistent;
    int wrapped;
    int mm;
    zarn_type *declared;
    zarn_type *row;     // the declared struct, looked through
    zarn_type *dict;    // wrapped: the dictionary type of the attribute "table"
    zarn_value *value;
    void *storage()     // the dictionary (wrapped) or the single row
    {
        return wrapped ? (char *)zarn_value_data(value) + dict_offset : zarn_value_data(value);
    }
    uint32_t dict_offset;
};

struct action {
    action *next;
    action *prev;
    const char *trigger, *filter, *cell, *op_text, *args_text; // in the same allocation
    zarn_expr *trigger_list;
    const char *trigger_table; // the string literal of a table-name trigger
    zarn_event *trigger_event;
    zarn_expr *filter_expr;
    zarn_expr *cell_expr;
    zarn_expr *args_expr;
    const operation *op;
};

// A $N.field read of an integer, through at most one integer cast
// (aggregator_fast_paths.h).
struct int_read {
    uint32_t arg;    // the event position N (0: the row in row mode)
    uint32_t offset; // the field in its value
    uint8_t from;    // the field's kind
    uint8_t to;      // the kind it is converted to (from without a cast)
    uint8_t active;  // 0: evaluated in general
    uint8_t direct;  // a 64-bit field without a cast: its bits as they are
};

// The row t[key] of a keyed table with one 32- or 64-bit integer key
// read by an int_read.
struct row_lookup {
    zarn_dict *dict;     // NULL: evaluated in general
    int_read key;
    uint32_t key_offset; // of the key in a row
    bool wide;           // a 64-bit key
};

enum { FAST_ARGS = 8 }; // arguments with a place for a fast read

// Cell updates the executor runs in their prepared form: a count or an
// integer sum on a row found by a row_lookup.
enum fast_update { FAST_NONE, FAST_COUNT32, FAST_COUNT64, FAST_SUM64 };

struct resolved_action {
    int opcode;
    op_apply apply; // the opcode's apply function
    zarn_expr *filter;
    zarn_expr *cell;
    zarn_attr *cell_field;
    zarn_type *cell_type; // the cell field's type, looked through
    zarn_expr *args;      // list, or NULL
    uint32_t nargs;
    action *act;
    int32_t table_pos;
    zarn_type *incoming_dict; // row mode on a keyed incoming table
    zarn_type *row_type;
    table *target;            // the table a cell names (mm operations)
    zarn_event_action_info *self_info;
    zarn_type **arg_types;    // per argument: the resolved type
    // aggregate
    zarn_type *key_dict;
    zarn_expr *iter_array;
    zarn_type *elem_type;
    uint32_t first_iter_arg, end_iter_arg;
    int elem_fields;          // the element's fields fill the keys (else the element is the key)
    uint32_t src_offset;      // mirror copy: the incoming dictionary inside its wrapper
    int *column_ops;
    int *cumulative_ops;
    // A cell that is a field of a keyed row, t[k...].f: the row's address
    // expression and the field's offset; row_from is the earlier action of
    // the same event whose row this one is when the keys are the same and
    // nothing between may change them or remove the row (-1: none).
    zarn_expr *row_expr;
    uint32_t field_offset;
    int32_t row_from;
    // The row found for the event numbered row_stamp.
    void *row_cache;
    uint64_t row_stamp;
    // Fast forms of the row's lookup, of the first arguments and of the
    // whole update.
    row_lookup lookup;
    int_read arg_reads[FAST_ARGS];
    fast_update update;
};

// One action of an event whose actions are all prepared updates, with
// only what its update reads, side by side, so that such an event runs as
// a short loop over these.
struct update_step {
    row_lookup lookup;
    int_read sum;          // FAST_SUM64's argument
    uint32_t field_offset; // of the cell in its row
    int32_t row_from;      // the earlier step whose row this is (-1: none)
    fast_update update;
    bool known;            // key and sum are read at positions the event has
    void *row;             // found for the event being run; NULL: not found
    // Rows by key in front of the dictionary's chains (for a step that
    // finds its own row): a slot per fold of a key, holding a row and the
    // row epoch it was stored under (0: none).  NULL: no memory for one.
    void **cache_rows;
    uint16_t *cache_epochs; // in the block of cache_rows
    uint32_t cache_mask;    // slots - 1
};

struct state;

struct event_resolution {
    event_resolution *next;
    event_resolution *prev;
    zarn_event *event;
    resolved_action *ra;
    uint32_t count;
    uint32_t capacity;
    int running;
    bool stale;       // dropped from the cache while running: freed when its run ends
    uint64_t stamp;   // events run so far
    bool all_updates; // every action a prepared update without a filter
    update_step *steps; // with all_updates: one per action
    bool one_row;       // all_updates, every step known, and all on the first step's row
    update_step *steps_end; // steps + count
    // With run_one: the first step's key read and a copy of its row cache
    // (the step owns the cache), so that an event reaches its row in fewer
    // loads.  Only run_one's own miss path grows the cache of such an
    // entry, and copies it again.
    int_read one_key;
    uint32_t one_key_offset;
    uint32_t one_mask;
    void **one_rows;
    uint16_t *one_epochs;
    // With one_row: runs the event's steps on the row of one lookup, in the
    // form that the key and the steps' reads take
    // (aggregator_fast_paths.cpp).  NULL: the step loop runs them.
    void (*run_one)(zarn_event_action_info *info, void **data, event_resolution *e, state *st);
};

enum { CACHE_BUCKETS = 32 };

struct distinct_slot {
    uint32_t hash;
    const void *element;
};

struct state {
    uint32_t seen_change;
    uint64_t wrapper_counter;
    int refresh_needed;
    int changed_since_snapshot;
    int outputs_computed;
    zarn_event *full_event;
    zarn_event *live_event;
    zarn_event_action_list_handle full_h;
    zarn_event_action_list_handle live_h;
    zarn_event_action_info *start_info;
    zarn_event_action_info *stop_info;
    // distinct-element set
    uint32_t ds_capacity;
    uint32_t ds_count;
    zarn_type *ds_type;
    distinct_slot *ds_slots;
    // memory maps
    const symresolve_ops *ops;
    symresolve_state *sr;
    table *delta_table;
    table *symindex_table;
    table *lineinfo_table;
    zarn_type *t_mm_delta, *t_mm_no_delta, *t_sym, *t_sym_ext, *t_lineinfo, *t_bool;
    zarn_type *t_table_name; // the nature zarn.TABLE_NAME
    zarn_type *t_agg_table;  // the nature AGGREGATOR_TABLE
    zarn_type *t_output;     // zarn_aggregator.aggregator
    // buffers
    uint32_t typelist_cap;
    void **typelist;
    uint32_t slots_cap;
    zarn_slot *slots;
    table *tables;
    table *tables_tail;
    action *actions;
    action *actions_tail;
    event_resolution *bucket_head[CACHE_BUCKETS];
    event_resolution *bucket_tail[CACHE_BUCKETS];
    event_resolution *last_found; // the entry find_entry found last; cleared when freed
    // Moves on wherever a row of a table may have gone (a cell cleared, rows
    // deleted, a table cleared or freed, tables sent to sinks), which empties
    // every step's row cache at once; never 0, which marks an empty slot.
    uint16_t row_epoch;
    // Snapshots being dispatched: their sinks may change the rows.  Meanwhile
    // no entry is the one found last, so that every event takes the way
    // that moves the row epoch on.
    uint32_t sending;
    uint32_t map_cap;
    uint32_t *trigger_map;
    // the tables made by the latest address resolution
    uint32_t mirror_count;
    uint32_t mirror_cap;
    table **mirrors;
    // Mirror tables dropped while entries that may name them were running:
    // out of the table list already, freed when the last of those runs ends.
    table *retired;
    uint32_t stale_running; // stale entries still running
};

inline state *state_of(zarn_ep_inst *inst) { return static_cast<state *>(inst->private_); }

// Empties every row cache of the state's entries and starts the row
// epochs again (aggregator_fast_paths.cpp).
void restart_row_epochs(state *st);
inline void rows_may_be_gone(state *st)
{
    if (++st->row_epoch == 0)
        restart_row_epochs(st);
}

// The declared type of an attribute.
inline zarn_type *attr_type(const zarn_attr *a)
{
    return a && a->ident && a->ident->children ? a->ident->children->type : NULL;
}

// What one executor call notes for its end, and the rows its actions
// share.
struct run_flags {
    bool mm_delta;
    bool stop_dispatch;
    resolved_action *first; // the entry's actions
    uint64_t stamp;         // this event's number
};

// What the steps before an operation produced for one row (or the event).
struct op_call {
    zarn_ep_inst *inst;
    zarn_expr_eval_context *ctx;
    resolved_action *ra;
    run_flags *flags;
    void *cell;            // the cell's address, or NULL
    zarn_type *cell_type;  // the cell's (or column's) type
    const zarn_slot *args; // the argument slots
    int opcode;
    bool merge;            // aggregate's column pass: zero sums and unset arguments leave the cell
};

extern zarn_ep_spec spec;

// ---- aggregator.cpp: the processor and its buffers ----
bool is_aggregator(zarn_ep_inst *inst);
// The thread-context owner is stopped: no executor of this instance runs.
// An owner asked to stop is waited for (the lock released meanwhile).
bool owner_stopped(zarn_ep_inst *inst);
void settle_owner(zarn_ep_inst *inst);
// Parses a type text in the instrument's namespace.
int parse_text(zarn_ep_inst *inst, const char *text, zarn_type **out);
int grow_typelist(zarn_ep_inst *inst, uint32_t n);
int grow_slots(zarn_ep_inst *inst, uint32_t n);
void *xalloc(zarn_ep_inst *inst, size_t n);
void xfree(zarn_ep_inst *inst, void *p);

// ---- aggregator_tables.cpp ----
// Table creation without the owner check (the mirror path runs it from
// the executor).
int create_table(zarn_ep_inst *inst, zarn_type *type);
void free_table(zarn_ep_inst *inst, table *t);
void unlink_table(state *st, table *t);
// Takes a table out of the list and of everything that refers to it, and
// frees it, or, while stale entries run, keeps it until they end.
void retire_table(zarn_ep_inst *inst, table *t);
void free_retired(zarn_ep_inst *inst);
// The type of a table inside an event: the dictionary for a wrapper type.
zarn_type *table_view(state *st, zarn_type *t, uint32_t *offset);
// The name a "zarn.TABLE_NAME" nature gives a table type, or NULL.
const char *table_name_of(state *st, zarn_type *t);

// ---- aggregator_actions.cpp: actions and their triggers ----
void free_action(zarn_ep_inst *inst, action *a);
void unlink_action(state *st, action *a);
// Whether the trigger event of a generic action matches an event; map
// (room for the event's type count) receives the trigger positions.
bool trigger_matches(zarn_ep_inst *inst, zarn_event *trigger, zarn_event *event, uint32_t *map);
// For the actions whose triggers name tables (aggregate, stop_dispatch,
// mm_delta): whether the event type at one position is such a table.
bool table_trigger_matches(state *st, const action *a, zarn_type *type);
// The actions triggered per table of an event rather than by the event.
inline bool per_table_trigger(const action *a)
{
    return a->op->kind == K_AGGREGATE || a->op->kind == K_STOP_DISPATCH || a->op->kind == K_MM_DELTA;
}

// ---- aggregator_settings.cpp ----
int apply_settings(zarn_ep_inst *inst);
int update_settings(zarn_ep_inst *inst, uint32_t count, const zarn_ep_setting *settings);

// ---- aggregator_outputs.cpp: the full and live output events ----
int compute_outputs(zarn_ep_inst *inst);
int refresh_outputs(zarn_ep_inst *inst);

// ---- aggregator_operations.cpp: the operation table ----
const operation *find_operation(const char *name);
// Declares every type text of the variants, so that resolution on
// handler threads only finds them (the lock held).
void declare_variant_types(zarn_ep_inst *inst);
// The apply function of an opcode (the same for every row of it).
op_apply apply_of(int opcode);
// An argument types text split at its top-level commas (the first eight
// pieces); returns the number of pieces.
uint32_t split_types(const char *text, const char *start[8], size_t len[8]);

// ---- aggregator_event_actions.cpp: the actions that concern an event ----
// Builds the cache entry of an event (the global lock held); NULL when it
// cannot be allocated.
event_resolution *build_entry(zarn_ep_inst *inst, zarn_event *event);

// ---- aggregator_resolve.cpp: resolving one action ----
// Resolves one action for an event (map: the trigger positions, or NULL;
// pos: the matched table's position, or -1 in event mode); on success one
// resolved action is appended to the entry, else err says why.
int resolve_action(zarn_ep_inst *inst, action *a, zarn_event *event, uint32_t *map, int32_t pos,
                   event_resolution *entry, zarn_error *err);
// Room for one more resolved action in an entry.
int reserve_resolved(zarn_ep_inst *inst, event_resolution *entry);
void free_resolved(zarn_ep_inst *inst, resolved_action *ra);

// ---- aggregator_mirrors.cpp: the mirror refresh ----
// Whether an address_resolve action resolves an event: a snapshot of an
// aggregator of this instrument that its trigger matches.
bool resolves_addresses(zarn_ep_inst *inst, action *a, zarn_event *event);
// The mirror tables of an upstream snapshot (their resolutions go into
// made); non-zero when the outputs could not follow.
int mirror_refresh(zarn_ep_inst *inst, zarn_event *event, event_resolution *made);

// ---- aggregator_reports.cpp: failure reports ----
// The chain of an error object as one warning of the instrument; the
// object is cleared.
void report_status(zarn_ep_inst *inst, zarn_error *err);
// An action that did not resolve for an event, named by its five texts.
void report_resolve_failure(zarn_ep_inst *inst, action *a, zarn_error *err, int status);
// A failure that only standard error hears of.
void print_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- aggregator_cache.cpp: the per-event cache ----
// Appends a built entry to its bucket.
void cache_add(state *st, event_resolution *entry);
// The cache bucket of an event (interned events are aligned, so their
// low four bits say nothing).
inline uint32_t bucket_of(const void *event) { return (uint32_t)(((uintptr_t)event >> 4) % CACHE_BUCKETS); }
// A run of one event type finds its entry without walking a bucket.
inline event_resolution *find_entry(state *st, zarn_event *event)
{
    event_resolution *e = st->last_found;
    if (e && e->event == event)
        return e;
    for (e = st->bucket_head[bucket_of(event)]; e; e = e->next)
        if (e->event == event)
            return st->last_found = e;
    return NULL;
}
void free_entry(zarn_ep_inst *inst, event_resolution *e);
// Empties the cache; an entry being executed is only marked stale and goes
// when its run ends (end_stale_run).
void clear_cache(zarn_ep_inst *inst);
void end_stale_run(zarn_ep_inst *inst, event_resolution *e);

// ---- aggregator_exec.cpp: the executor ----
void executor(zarn_event_action_info *info, void **data);
void run_executor(void *ud, void **data);
int eval_args(zarn_expr_eval_context *ctx, state *st, resolved_action *ra);

// ---- The operations, by opcode ----
// aggregator_cells.cpp: count, set, sum, min, max, avg
bool apply_nothing(const op_call &c);
bool apply_count32(const op_call &c);
bool apply_count64(const op_call &c);
bool apply_set_setval(const op_call &c);
bool apply_set(const op_call &c);
bool apply_copy_setval(const op_call &c);
bool apply_set_deep(const op_call &c);
bool apply_sum_int(const op_call &c);
bool apply_sum_double(const op_call &c);
bool apply_min_s64(const op_call &c);
bool apply_min_u64(const op_call &c);
bool apply_min_double(const op_call &c);
bool apply_min_setval_s64(const op_call &c);
bool apply_min_setval_u64(const op_call &c);
bool apply_min_setval_double(const op_call &c);
bool apply_max_s64(const op_call &c);
bool apply_max_u64(const op_call &c);
bool apply_max_double(const op_call &c);
bool apply_max_setval_s64(const op_call &c);
bool apply_max_setval_u64(const op_call &c);
bool apply_max_setval_double(const op_call &c);
bool apply_avg_int(const op_call &c);
bool apply_avg_double(const op_call &c);
bool apply_avg_merge_int(const op_call &c);
bool apply_avg_merge_double(const op_call &c);
// aggregator_exec.cpp: operations on the instance
bool apply_delete(const op_call &c);
bool apply_reset(const op_call &c);
bool apply_sendtoself(const op_call &c);
bool apply_snapshot(const op_call &c);
bool apply_stop_dispatch(const op_call &c);
bool apply_echo(const op_call &c);
// aggregator_aggregate.cpp
bool apply_aggregate(const op_call &c);
void distinct_release(zarn_ep_inst *inst);
// aggregator_memory_maps.cpp: memory-map operations and mirrors
bool apply_mm_update(const op_call &c);
bool apply_mm_delta(const op_call &c);
bool apply_mm_clone(const op_call &c);
bool apply_mm_clear(const op_call &c);
bool apply_mm_clear_with_parent(const op_call &c);
bool apply_mm_delete(const op_call &c);
bool apply_mirror_resolve(const op_call &c);
bool apply_mirror_copy(const op_call &c);
// The evaluation callbacks of mm_gen and mm_sym_resolve.
void set_mm_callbacks(zarn_ep_inst *inst, zarn_expr_eval_context *ctx);

} // namespace zarn_agg

#endif
