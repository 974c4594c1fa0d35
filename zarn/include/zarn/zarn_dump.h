/* Plain-text inspection for a person: printers of one event value,
 * processor records, instruments and instances, and the dump of an
 * event-stream file behind zarn-log-dump. */
#ifndef ZARN_DUMP_H
#define ZARN_DUMP_H

#include <zarn/zarn_ep.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Inspection printers ---- */

/* On standard output; 0, or ZARN_ERR_LOGIC for a NULL object.  Flags: 1
 * inputs, 2 orthogonal types, od sets and outputs (enabled outputs of an
 * instance), 4 operation slots.  locked: the caller holds the global lock. */
int zarn_event_data_print(zarn_type *type, const void *value);
int zarn_ep_spec_print(const zarn_ep_spec *spec, unsigned flags);
int zarn_ep_spec_print_all(unsigned flags);
int zarn_instrument_print(zarn_instrument *instrument, unsigned flags, int locked);
int zarn_instrument_print_all(unsigned flags);
int zarn_ep_inst_print(zarn_ep_inst *inst, unsigned flags, int locked);
int zarn_ep_inst_print_all(zarn_instrument *instrument, unsigned flags);
int zarn_ep_inst_print_chain(zarn_ep_inst *inst, unsigned flags, int locked);

/* ---- Log dump ---- */

/* Dumps the stream file at path on standard output; the exit status. */
int zarn_log_dump_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
