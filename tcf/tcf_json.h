// JSON readers and writers over message streams. Readers skip JSON white
// space and raise ERR_JSON_SYNTAX (see exception) on malformed input.
#ifndef TCF_JSON_H
#define TCF_JSON_H

#include <stddef.h>
#include <stdint.h>

#include "tcf_streams.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reads a string (or null, which gives "") into buf, cut to size - 1 bytes
// and NUL-terminated; returns the full length of the string.
int json_read_string(InputStream *inp, char *buf, size_t size);
// Allocated copy (loc_alloc), NULL for null.
char *json_read_alloc_string(InputStream *inp);
int json_read_boolean(InputStream *inp);
long json_read_long(InputStream *inp);
unsigned long json_read_ulong(InputStream *inp);
int64_t json_read_int64(InputStream *inp);
uint64_t json_read_uint64(InputStream *inp);
double json_read_double(InputStream *inp);

typedef void (*JsonStructCallBack)(InputStream *inp, const char *name, void *arg);
typedef void (*JsonArrayCallBack)(InputStream *inp, void *arg);
// An object: call_back for each member with the reader at its value, which
// the callback must consume. Returns 1, or 0 for null.
int json_read_struct(InputStream *inp, JsonStructCallBack call_back, void *arg);
// An array: call_back for each element. Returns 1, or 0 for null.
int json_read_array(InputStream *inp, JsonArrayCallBack call_back, void *arg);
// An array of strings as one allocation: count + 1 pointers (last NULL)
// followed by the texts. NULL for null (*count 0).
char **json_read_alloc_string_array(InputStream *inp, int *count);
// Base64 string decoded into an allocation, or null (*data NULL, *size 0).
void json_read_binary(InputStream *inp, char **data, size_t *size);
// Skips one value of any kind.
void json_skip_object(InputStream *inp);
// Checks the next byte is ch (after white space) and consumes it; raises
// ERR_JSON_SYNTAX otherwise. Used for the 0 separators too (ch 0).
void json_test_char(InputStream *inp, int ch);
// Reads an error report (null, an empty argument, or an object) and gives
// 0 or an error number with its message (see set_errno).
int read_errno(InputStream *inp);
// Skips to the end of the message (MARKER_EOM or MARKER_EOS).
void json_skip_to_eom(InputStream *inp);

void json_write_string(OutputStream *out, const char *str);
void json_write_string_len(OutputStream *out, const char *str, size_t len);
void json_write_char(OutputStream *out, char ch);
void json_write_long(OutputStream *out, long n);
void json_write_ulong(OutputStream *out, unsigned long n);
void json_write_int64(OutputStream *out, int64_t n);
void json_write_uint64(OutputStream *out, uint64_t n);
void json_write_double(OutputStream *out, double n);
void json_write_boolean(OutputStream *out, int b);
// Base64 in a JSON string.
void json_write_binary(OutputStream *out, const void *data, size_t size);
// An error report ("null" for 0) followed by a 0 byte.
void write_errno(OutputStream *out, int err);
// An error report object, no 0 byte.
void write_error_object(OutputStream *out, int err);

#ifdef __cplusplus
}
#endif

#endif
