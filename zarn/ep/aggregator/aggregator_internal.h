// The aggregator's records, shared by its configuration (aggregator.cpp),
// action resolution (aggregator_resolve.cpp) and executor
// (aggregator_exec.cpp).
#ifndef ZARN_AGGREGATOR_INTERNAL_H
#define ZARN_AGGREGATOR_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <zarn/zarn_aggregator.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_error.h>
#include <zarn/zarn_expr.h>
#include <zarn/zarn_symresolve.h>
#include <zarn/zarn_types.h>

namespace zarn_agg {

// Opcodes of the operation table.
enum {
    OP_END = 0,
    OP_SNAPSHOT = 47,
    OP_AGGREGATE = 48,
    OP_STOP_DISPATCH = 49,
    OP_MM_DELTA = 51,
    OP_MIRROR_RESOLVE = 56,
    OP_MIRROR_COPY = 57,
    OP_NOTHING = 58,
    OP_ECHO = 59
};

// Operation kinds (one per row of the operation table).
enum op_kind {
    K_COUNT, K_SET, K_SUM, K_MIN, K_MAX, K_AVG, K_CLEAR, K_DELETE, K_RESET, K_SENDTOSELF,
    K_SNAPSHOT, K_AGGREGATE, K_STOP_DISPATCH, K_MM_UPDATE, K_MM_DELTA, K_MM_CLONE, K_MM_CLEAR,
    K_MM_DELETE, K_ECHO, K_ADDRESS_RESOLVE
};

struct operation_variant {
    int opcode;
    const char *cell; // type text, "*" any cell, NULL no cell
    const char *args; // type texts separated by ",", "*" the cell's type, NULL none
};

struct operation {
    const char *name;
    op_kind kind;
    const operation_variant *variants;
    const char *nature; // the nature the cell field must carry, or NULL
};

const operation *find_operation(const char *name);
// Every type text of the variants, for declaring them at creation.
void for_each_variant_text(void (*fn)(const char *text, void *arg), void *arg);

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

struct resolved_action {
    int opcode;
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
};

struct event_resolution {
    event_resolution *next;
    event_resolution *prev;
    zarn_event *event;
    resolved_action *ra;
    uint32_t count;
    uint32_t capacity;
    int running;
    uint64_t stamp; // events run so far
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
    uint32_t map_cap;
    uint32_t *trigger_map;
    // the tables made by the latest address resolution
    uint32_t mirror_count;
    uint32_t mirror_cap;
    table **mirrors;
};

inline state *state_of(zarn_ep_inst *inst) { return static_cast<state *>(inst->private_); }

extern zarn_ep_spec spec;

// ---- aggregator.cpp ----
// Table creation without the owner check (the mirror path runs it from
// the executor).
int create_table(zarn_ep_inst *inst, zarn_type *type);
int grow_typelist(zarn_ep_inst *inst, uint32_t n);
int grow_slots(zarn_ep_inst *inst, uint32_t n);
int compute_outputs(zarn_ep_inst *inst);
int refresh_outputs(zarn_ep_inst *inst);
void free_table(zarn_ep_inst *inst, table *t);
void unlink_table(state *st, table *t);
// The type of a table inside an event: the dictionary for a wrapper type.
zarn_type *table_view(state *st, zarn_type *t, uint32_t *offset);
// The name a "zarn.TABLE_NAME" nature gives a table type, or NULL.
const char *table_name_of(state *st, zarn_type *t);
void report_status(zarn_ep_inst *inst, zarn_error *err);
void report_resolve_failure(zarn_ep_inst *inst, action *a, zarn_error *err, int status);
void *xalloc(zarn_ep_inst *inst, size_t n);
void xfree(zarn_ep_inst *inst, void *p);

// ---- aggregator_resolve.cpp ----
// Builds the cache entry of an event (the global lock held); NULL when it
// cannot be allocated.
event_resolution *build_entry(zarn_ep_inst *inst, zarn_event *event);
event_resolution *find_entry(state *st, zarn_event *event);
void free_entry(zarn_ep_inst *inst, event_resolution *e);
void clear_cache(zarn_ep_inst *inst);
// Whether the trigger event of a generic action matches an event; map
// (room for the event's type count) receives the trigger positions.
bool trigger_matches(zarn_ep_inst *inst, zarn_event *trigger, zarn_event *event, uint32_t *map);

// ---- aggregator_exec.cpp ----
void executor(zarn_event_action_info *info, void **data);
void run_executor(void *ud, void **data);
void distinct_release(zarn_ep_inst *inst);

} // namespace zarn_agg

#endif
