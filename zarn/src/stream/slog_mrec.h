// Compiled record encoding: one event's records written as a list of
// numbers and strings at fixed offsets in its values, for events of
// numbers, booleans, strings, and structs and fixed arrays of them (no
// blob, dynamic array, dictionary or part of size 0).  The bytes are those
// sencode_val writes for each value.
#ifndef ZARN_SLOG_MREC_H
#define ZARN_SLOG_MREC_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_event.h>
#include <zarn/zarn_stream.h>

struct zarn_slog_mrec;

namespace zarn_slog {

// NULL for an event the general encoder serves, or without memory.
zarn_slog_mrec *mrec_create(zarn_event *ev, zarn_allocator *a);
void mrec_delete(zarn_slog_mrec *r, zarn_allocator *a);
// Most bytes a payload can take, its strings' bytes not counted.
size_t mrec_max_fixed(const zarn_slog_mrec *r);
// The payload of one record at out: its length, or SIZE_MAX when it would
// take more than room bytes.  The room past the payload may have been used
// as scratch.
size_t mrec_encode(const zarn_slog_mrec *r, void *const *values, uint8_t *out, size_t room);
// The whole record of id (id, payload length, payload) at out: its length,
// or 0 when it would take more than room bytes.  Scratch as above.
size_t mrec_record(const zarn_slog_mrec *r, uint64_t id, void *const *values, uint8_t *out,
                   size_t room);

// Makes ev the writer's last event when it has an id already (its
// compiled encoding, or NULL, found with it); false when it has none yet.
bool mrec_known(zarn_slog_encoded *w, zarn_event *ev);

} // namespace zarn_slog

#endif
