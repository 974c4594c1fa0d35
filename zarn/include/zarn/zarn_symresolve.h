/* Memory-map generations and call-stack resolution, as the aggregator
 * drives them.  The aggregator never links these operations directly: it
 * receives the table below through aggregator_symresolve_register, so an
 * aggregator built without them keeps its memory-map tables as plain
 * tables.  Every operation returns 0 on success, ZARN_ERR_LOGIC for a bad
 * request and ZARN_ERR_NOMEM when memory runs out. */
#ifndef ZARN_SYMRESOLVE_H
#define ZARN_SYMRESOLVE_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#include <zarn/zarn_types.h>
#include <zarn/zarn_allocator.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct symresolve_state symresolve_state;

/* The text handed to the error handler has no trailing newline. */
typedef void (*symresolve_errhandler_fn)(const char *text, void *arg);

/* Slot order is fixed: it is the order of the sixteen operations. */
typedef struct symresolve_ops {
    /* table_type is "zarn.mm_delta" or "zarn.mm_no_delta" */
    int (*actions_create)(zarn_type *table_type, zarn_allocator *allocator, symresolve_state **out);
    void (*actions_delete)(symresolve_state *state);
    /* the storage of the instance's symbol index table (a keyed table) */
    void (*set_symindex)(symresolve_state *state, zarn_dict *symindex);
    void (*set_lineinfoindex)(symresolve_state *state, zarn_dict *lineinfoindex);
    /* NULL fn restores the default, which writes to standard error */
    void (*set_errhandler)(symresolve_state *state, symresolve_errhandler_fn fn, void *arg);
    void (*actions_reset)(symresolve_state *state);
    int (*mm_update)(symresolve_state *state, uint64_t space, uint64_t start, uint64_t length,
                     uint64_t file_offset, const char *file_name);
    /* delta points at a "zarn.mm_delta" value's data */
    int (*mm_delta)(symresolve_state *state, const void *delta);
    int (*mm_flush)(symresolve_state *state);
    int (*address_space_clone)(symresolve_state *state, uint64_t source, uint64_t space);
    int (*address_space_clear)(symresolve_state *state, uint64_t space, uint64_t parent);
    int (*address_space_delete)(symresolve_state *state, uint64_t space);
    int (*mm_current_gen)(symresolve_state *state, uint64_t space, uint64_t *generation);
    /* frames: dynamic array of u64 addresses; records: dynamic array of
       record_type elements (record_type may be that array type), resized
       to the records written: one per frame, perf context markers skipped */
    int (*callstack)(symresolve_state *state, uint64_t generation, uint64_t space, const zarn_dynarray *frames,
                     zarn_type *record_type, zarn_dynarray *records);
    int (*mm_gen_delta)(symresolve_state *state, void *delta);
    void (*mm_clear_delta)(symresolve_state *state, void *delta);
} symresolve_ops;

/* Hands the operations to the aggregator (aggregator_symresolve_register). */
void symresolve_aggregator_ini(void) __asm__("zarn_symresolve_aggregator_ini");

/* The table itself, for callers that drive the maps without an aggregator. */
const symresolve_ops *symresolve_get_ops(void) __asm__("zarn_symresolve_get_ops");

/* Stores ops process-wide; NULL makes the memory-map operations inert.
 * Aggregators read the table when an instance is created. */
void aggregator_symresolve_register(const symresolve_ops *ops)
    __asm__("zarn_aggregator_symresolve_register");
const symresolve_ops *aggregator_symresolve_ops(void) __asm__("zarn_aggregator_symresolve_ops");

#ifdef __cplusplus
}
#endif

#endif
