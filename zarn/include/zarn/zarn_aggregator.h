/* zarn_aggregator: the processor that folds events into tables.  Its
 * tables and actions are declared through the calls below by whoever
 * configures an instance (its own settings, the script linker, the
 * remote configuration service); registration hands the table and action
 * calls to the script language (<zarn/zarn_script_tables.h>).  Every call
 * needs the global lock. */
#ifndef ZARN_AGGREGATOR_H
#define ZARN_AGGREGATOR_H

#include <zarn/zarn_ep.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers once; a repeated call returns 0. */
int zarn_aggregator_ep_register(void);
int zarn_aggregator_ep_unregister(void);

/* Adds a table of the parsed struct type (0, or a status: 1 for an
 * instance of another processor or a type that is no struct). */
int zarn_aggregator_ep_table_create(zarn_ep_inst *inst, zarn_type *type);
/* Removes the table declared with that type; 8 while the instance's
 * thread-context owner runs. */
int zarn_aggregator_ep_table_delete(zarn_ep_inst *inst, zarn_type *type);
/* Five texts; NULL filter, cell or arguments mean "".  8 while the
 * thread-context owner runs. */
int zarn_aggregator_ep_action_add(zarn_ep_inst *inst, const char *trigger, const char *filter,
                                  const char *cell, const char *operation, const char *arguments);
/* NULL for any of the five means "".  Removing an absent action is no
 * error. */
int zarn_aggregator_ep_action_del(zarn_ep_inst *inst, const char *trigger, const char *filter,
                                  const char *cell, const char *operation, const char *arguments);

/* Debug bits from ZARN_AGGREGATOR_DEBUG (read by strtol with base 0):
 * 1 memory-map and symbol errors, 2 settings and operation traces. */
extern int zarn_aggregator_debug;

#ifdef __cplusplus
}
#endif

#endif
