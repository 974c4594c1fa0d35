// The decoding core shared by the FILE and memory stream readers, and the
// stream header both sides agree on.
#ifndef ZARN_SLOG_INTERNAL_H
#define ZARN_SLOG_INTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include <zarn/zarn_stream.h>

namespace zarn_slog {

// Every stream starts with these bytes, then decimal version digits and a 0.
constexpr uint8_t stream_magic[6] = {0x7f, 'Z', 'a', 'r', 'n', ' '};

// Parts of size 0 (filters, empty structs and arrays of them) that one
// record may decode: they take no bytes, so nothing else bounds them, and
// every reader and printer then walks them.  Shared by all the record's
// values, however deeply they nest.
constexpr uint64_t max_empty_parts = 65536;

// A byte source bounded by the bytes left in the record.
struct src {
    FILE *file;             // or NULL for memory
    const uint8_t *p;
    const uint8_t *end;
    uint64_t left;          // bytes the value may still take
    uint64_t used;
    const char *name;       // for messages
    const char *str_name;
    uint64_t empty_left;    // parts of size 0 the record may still decode
};

// Decodes into out (zeroed here); 0 or a negative result (the LEB128
// readers' codes, -1 otherwise).  On failure out is released.
int decode(src *s, zarn_type *type, void *out, zarn_allocator *a, void *context);

// Sizes of the pointer table and the values; false when it overflows.
bool event_layout(zarn_event *ev, size_t *total);
// Lays out ev's values into buffer and fills the pointer table.  0 or 2.
int event_buffer(zarn_event *ev, bbuf *buffer, void ***table);
// Decodes every value of ev from s; 0 or 1 (released on failure).
int decode_event(src *s, zarn_event *ev, zarn_allocator *a, void *context, void **table);
// Releases the first n values of ev's table.
void release_event(zarn_event *ev, void **table, uint32_t n, zarn_allocator *a);

} // namespace zarn_slog

#endif
