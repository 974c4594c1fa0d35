// Readers of the service's JSON arguments and writers of setting results.
// Readers report through *status (a TCF code) and never reset a status
// already set: ERR_JSON_SYNTAX for malformed JSON, ERR_PROTOCOL where an
// array is expected. JSON white space between tokens is skipped.
#ifndef ZARN_TCF_ARG_READERS_H
#define ZARN_TCF_ARG_READERS_H

#include <stddef.h>
#include <stdint.h>

#include <zarn/zarn_ep.h>
#include <zarn/zarn_types.h>

#include "tcf.h"

int arg_read_hex_digit(InputStream *inp, int *status);
// The bytes of the escape after a backslash (1-4), 0 on error.
int arg_read_escape(InputStream *inp, char out[4], int *status);
void arg_read_fixed_string(InputStream *inp, char *buf, size_t size, int *status);
// loc_alloc'd; NULL for null.
char *arg_read_alloc_string(InputStream *inp, int *status);
typedef void (*arg_element_reader)(InputStream *inp, void *arg, int *status);
// 1 when an array (or something other than null) was there.
int arg_read_array(InputStream *inp, arg_element_reader reader, void *arg, int *status);
// One loc_alloc'd block; NULL and 0 for null.
char **arg_read_string_array(InputStream *inp, int *count, int *status);
// 0 when the kind has no reader.
int arg_read_setting_value(InputStream *inp, zarn_type *type, zarn_slot *slot, int *status);
// The 0 byte that ends an argument.
void arg_read_separator(InputStream *inp, int *status);

typedef struct config_settings {
    zarn_type *workarea_type;
    uint32_t capacity;
    uint32_t count;
    zarn_ep_setting *entries;
    // Names without the nature N[zarn.setting] are unrecognized.
    int settings_only;
} config_settings;

void read_settings(InputStream *inp, void *settings, int *status);
void read_dynarray(InputStream *inp, void *array, int *status);
// Types a processor record's declarations and workarea in ns; *out is NULL
// without workarea text.
int spec_types_parse(const char *types, const char *workarea, zarn_namespace *ns, zarn_type **out);

void setting_value_release(zarn_type *type, zarn_slot *slot);
void settings_release(zarn_type *workarea_type, uint32_t count, zarn_ep_setting *entries);

// [["name",value],...] of the N[zarn.setting_result] attributes, then a 0.
void write_setting_results(OutputStream *out, zarn_type *workarea_type, const void *data);
// 0 when the kind has no JSON form (nothing written).
int write_setting_value(OutputStream *out, zarn_type *type, const void *member);

// The attribute's own type.
zarn_type *config_attr_type(const zarn_attr *attr);

#endif
