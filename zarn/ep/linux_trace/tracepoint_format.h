// Kernel tracepoint "format" files: the parsed description of one
// tracepoint and the zarn struct type of its raw record.
#ifndef ZARN_LINUX_TRACE_TRACEPOINT_FORMAT_H
#define ZARN_LINUX_TRACE_TRACEPOINT_FORMAT_H

#include <stdint.h>
#include <stdio.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_array.h>

struct linux_event_field {
    char *name;     // cut at '['
    uint32_t kind;  // ZARN_KIND_C8 .. ZARN_KIND_STRING
    uint32_t count; // array count, 0 when not an array
    uint32_t offset;
    uint32_t size;
    // "__data_loc char[]": the field holds the text's place in the record,
    // length << 16 | offset; its kind is ZARN_KIND_STRING.
    bool data_loc;
};

struct linux_event {
    zarn_allocator *allocator; // of the block and its texts
    uint32_t id;
    char *name; // "subsystem.event"
    uint32_t nfields;
    linux_event_field fields[];
};

// Field natures of one annotation: {name, zarn_ptr_array of nature texts}.
struct linux_field_annotation {
    char *name;
    zarn_ptr_array natures;
};

// The description of an open format file, or NULL (with a message when a
// literal is missing).  subsystem is the event directory's parent.
linux_event *parse_event_format(const char *subsystem, FILE *file, zarn_allocator *a = zarn_stdlib_allocator);
void release_linux_event(linux_event *event);

// 0 with *out a malloc'd "S[name,...]" text; 1 for a field the text cannot
// express (message on stdout), 2 without memory.  natures: nature texts;
// fields: linux_field_annotation records; both may be NULL.
int trace_event_valuetype(const linux_event *event, char **out, const zarn_ptr_array *natures,
                          const zarn_ptr_array *fields);

// Helpers of the parser, exposed for tests.
char *read_string(FILE *file);
int expect_string(const char *literal, FILE *file, int with_nul);

#endif
