/* The event stream: a header, then records of {ULEB128 id, ULEB128 payload
 * length, payload}.  Id 0 carries metadata that describes the types of the
 * other ids, so a reader can declare them and decode every record.
 *
 * Stream bytes are outside input.  Every decoder is bounded by the bytes
 * left in its record: a string, blob, array or dictionary count larger than
 * what is left fails before anything is allocated, a failing value leaves
 * nothing allocated, and callers keep record boundaries with the payload
 * length.  Metadata texts are declared into the reader's namespace as they
 * come, so a file can declare a name before the program does; the
 * program's declaration of it with a different text then fails with
 * ZARN_ERR_REDECLARATION.
 * That is the intended sharing of one namespace, not a safety problem. */
#ifndef ZARN_STREAM_H
#define ZARN_STREAM_H

/* Names without the zarn_ prefix link under it (the __asm__ labels), so
 * they cannot clash with a program's own. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_ep.h>
#include <zarn/zarn_event.h>
#include <zarn/zarn_ostream.h>
#include <zarn/zarn_types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned zarn_slog_version;

#define ZARN_SLOG_METADATA_TYPE "S[zarn.metadata,v[eid,Q]v[event_data,a[s]]]"

/* In-memory form of a zarn.metadata value (same layout as the type on
 * both ABIs). */
typedef struct zarn_slog_metadata {
    uint64_t eid;
    zarn_dynarray event_data; /* of char * */
} zarn_slog_metadata;

/* ---- Writer ---- */

typedef struct zarn_slog_encoded {
    zarn_instrument *instrument;
    zarn_ostream *output;        /* not owned */
    uint32_t next_id;
    zarn_type *id_dict_type;
    zarn_dict ids;               /* identity of a type or event -> id */
    zarn_event *metadata_event;
    /* The event last written, its id and its compiled encoding (NULL:
     * none), and event -> compiled encoding (or the writer: none). */
    zarn_event *last_event;
    uint64_t last_id;
    struct zarn_slog_mrec *last_rec;
    struct zarn_hashtbl *recs;
} zarn_slog_encoded;

/* The lock held.  Writes the header.  0, ZARN_ERR_NOMEM, or the parse
 * status. */
int zarn_slog_encoded_create(zarn_instrument *instrument, zarn_ostream *output,
                             zarn_slog_encoded **out);
/* Bytes of the record (id, length, payload), 0 on failure: a value that
 * cannot be encoded (nothing written), a description that cannot be made,
 * or the output refusing bytes. */
int64_t zarn_slog_encoded_write(zarn_slog_encoded *writer, zarn_event *event, void **values);
/* The same record encoded straight into out (room bytes) when the event is
 * described already and has a compiled encoding that fits: its bytes, the
 * same as zarn_slog_encoded_write would give the output.  The room past
 * them may have been used as scratch.  0 when it is not written here
 * (nothing goes to the output either): the caller then uses
 * zarn_slog_encoded_write. */
size_t zarn_slog_encoded_mwrite(zarn_slog_encoded *writer, zarn_event *event, void **values,
                                uint8_t *out, size_t room);
void zarn_slog_encoded_delete(zarn_slog_encoded *writer);

/* Bytes written (or that would be with a NULL stream); -1 for a kind that
 * cannot be encoded, -2 when the stream refused a byte. */
int64_t sencode_val(zarn_ostream *stream, zarn_type *type, const void *value)
    __asm__("zarn_sencode_val");

/* ---- FILE decoders (unlocked stdio) ---- */

/* 0 (version stored when asked) or ZARN_ERR_LOGIC. */
int zarn_fdecode_stream_header(FILE *file, unsigned *version);
/* Bytes read, or -1 (end before the id or before the length), -2 (end
 * inside a number), -3 (overflow). */
int zarn_fdecode_event_header(FILE *file, uint64_t *length, uint64_t *id);
/* Decodes one value into out (laid out for type; zeroed first) reading at
 * most limit bytes.  Bytes consumed or a negative result; on failure
 * nothing stays allocated. */
int64_t zarn_fdecode_val(zarn_type *type, void *out, zarn_allocator *allocator, void *context,
                         FILE *file, uint64_t limit);
/* Decodes a payload of length bytes into buffer: a table of one value
 * pointer per type, then the values.  0, ZARN_ERR_NOMEM (buffer cannot
 * grow), or ZARN_ERR_LOGIC when a value fails or the values do not take
 * exactly length bytes; on failure nothing stays allocated.  The FILE position is then anywhere in
 * the payload: seek to its end. */
int zarn_fread_event_data(FILE *file, uint64_t length, zarn_event *event,
                          zarn_allocator *allocator, void *context, bbuf *buffer);

/* ---- Memory decoders ---- */

const uint8_t *zarn_mdecode_stream_header(const uint8_t *data, size_t length, unsigned *version);
const uint8_t *zarn_mdecode_event_header(const uint8_t *data, size_t avail, uint64_t *length,
                                         uint64_t *id);
/* Never reads at or past end. */
const uint8_t *zarn_mdecode_val(zarn_type *type, void *out, zarn_allocator *allocator,
                                void *context, const uint8_t *data, const uint8_t *end);
/* data..end is one payload; the values must take it exactly.  0,
 * ZARN_ERR_NOMEM or ZARN_ERR_LOGIC. */
int zarn_mread_event_data(const uint8_t *data, const uint8_t *end, zarn_event *event,
                          zarn_allocator *allocator, void *context, bbuf *buffer);

/* ---- Compiled records ---- */

/* One event's record decoding compiled once, for an event whose values are
 * numbers, booleans, strings, and structs and fixed arrays of them (no
 * blob, dynamic array, dictionary or part of size 0).  NULL for any other
 * event (the general decoder serves it) or without memory. */
typedef struct zarn_slog_plan zarn_slog_plan;
zarn_slog_plan *zarn_slog_plan_create(zarn_event *event, zarn_allocator *allocator);
void zarn_slog_plan_delete(zarn_slog_plan *plan);
/* zarn_mread_event_data for the plan's event, with its results: strings
 * are copies from allocator, released with zarn_release_values. */
int zarn_slog_plan_mread(const zarn_slog_plan *plan, const uint8_t *data, const uint8_t *end,
                         zarn_allocator *allocator, bbuf *buffer);
/* The same with strings as views into data, each ended by a NUL written
 * over the byte behind it, which was decoded already: nothing to release,
 * and data is spent.  A string last takes the byte at end, which must be
 * writable; zarn_slog_plan_unview puts it back (before buffer is used
 * again). */
int zarn_slog_plan_mread_views(const zarn_slog_plan *plan, uint8_t *data, uint8_t *end,
                               bbuf *buffer);
void zarn_slog_plan_unview(const zarn_slog_plan *plan, bbuf *buffer);

/* ---- Decoded values ---- */

/* Frees what a decoder allocated inside one value (without an allocator
 * only dictionaries are deleted).  Safe on a zeroed or partly decoded value. */
void zarn_release_values(zarn_type *type, void *value, zarn_allocator *allocator);
/* 1 when a value of the type can hold something zarn_release_values frees;
 * with 0 the release may be skipped. */
int zarn_values_own_memory(zarn_type *type);

/* ---- Event map: stream ids to the reader's interned events ---- */

typedef struct zarn_remote_event {
    uint64_t remote_id;
    zarn_event *event;
    void *client_data;
} zarn_remote_event;

typedef struct zarn_event_map {
    zarn_instrument *instrument;
    zarn_type *dict_type;
    zarn_dict dict;
} zarn_event_map;

/* The lock held for create and add_event. */
zarn_event_map *zarn_event_map_create(zarn_instrument *instrument);
void zarn_event_map_destroy(zarn_event_map *map);
void zarn_event_map_iter(zarn_event_map *map, int (*fn)(void *user, zarn_remote_event *entry),
                         void *user);
/* 0, ZARN_ERR_NOMEM, a parse status, ZARN_ERR_UNRESOLVED (a text declares
 * nothing), the interning status, or ZARN_ERR_LOGIC when the id is bound
 * already (the binding stays). */
int zarn_event_map_add_event(zarn_event_map *map, const zarn_slog_metadata *metadata,
                             void *client_data, zarn_remote_event **out);
zarn_remote_event *zarn_event_map_lookup(zarn_event_map *map, uint64_t remote_id);

#ifdef __cplusplus
}
#endif

#endif
