/* Flat in-memory event records: {id, client word, total length} (32-bit
 * words), each value's bytes unaligned, then a tail with the strings, blob
 * bytes and dynamic-array elements the values point to, re-pointed there.
 * Layouts that would still point into the original (nested dictionaries,
 * structures or arrays holding pointers) are refused. */
#ifndef ZARN_FLAT_RECORD_H
#define ZARN_FLAT_RECORD_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#include <stdint.h>

#include <zarn/zarn_event.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t calc_entry_size_static(zarn_event *event) __asm__("zarn_calc_entry_size_static");
/* -1 for a refused layout ("Can't handle type %d!" on standard output). */
int64_t calc_entry_size_variable(zarn_event *event, void **values)
    __asm__("zarn_calc_entry_size_variable");
/* NULL when refused or when the sizes do not match the event. */
uint8_t *zarn_write_event(uint8_t *dest, uint32_t id, uint32_t client, zarn_event *event,
                          void **values, uint32_t tail_offset, uint32_t total);
const uint8_t *zarn_parse_event(const uint8_t *record, uint32_t *id, uint32_t *client,
                                const uint8_t **values);

#ifdef __cplusplus
}
#endif

#endif
