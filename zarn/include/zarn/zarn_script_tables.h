/* The script language's table and action statements.  They follow the
 * calls that a processor with tables hands over when it registers (and
 * withdraws when it unregisters): the script part keeps them and links no
 * processor, and without them it takes no table or action statement.
 * The calls need the global lock, as the statements run under it. */
#ifndef ZARN_SCRIPT_TABLES_H
#define ZARN_SCRIPT_TABLES_H

#include <zarn/zarn_ep.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_script_table_calls {
    const char *spec_name; /* the processor whose creates the statements follow */
    int (*table_create)(zarn_ep_inst *inst, zarn_type *type);
    int (*action_add)(zarn_ep_inst *inst, const char *trigger, const char *filter, const char *cell,
                      const char *operation, const char *arguments);
} zarn_script_table_calls;

/* Kept by the script part; NULL withdraws them. */
void zarn_script_table_calls_register(const zarn_script_table_calls *calls);
const zarn_script_table_calls *zarn_script_table_calls_get(void);

#ifdef __cplusplus
}
#endif

#endif
