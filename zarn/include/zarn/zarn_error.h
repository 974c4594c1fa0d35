// The error object collects context messages along a failing call chain.
#ifndef ZARN_ERROR_H
#define ZARN_ERROR_H

#include <stdint.h>
#include <stdio.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_bbuf.h>
#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_error {
    zarn_status code;   // the first non-zero code set since the last clear
    int err;            // errno value, 0 when none
    uint32_t count;     // number of messages
    char **messages;    // oldest first, owned, from zarn_stdlib_allocator
} zarn_error;

// The process-wide error object, used when an error function gets NULL.
// Only the thread holding the global lock may touch it: a NULL error from
// any other thread makes the call do nothing.
extern zarn_error zarn_error_cur;

// Sets code unless one is already there, then appends the formatted message
// (when format is not NULL).  Never pass outside text as the format.
void zarn_error_set(zarn_error *error, zarn_status code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void zarn_error_set_errno(zarn_error *error, int errnum);
// Messages newest first, each followed by separator, then the code's text,
// then separator and strerror(err) when err is set.  No newline.  A NULL
// separator counts as empty.
void zarn_error_print(zarn_error *error, FILE *stream, const char *separator);
// Appends the same text to b (after prefix and separator when prefix is not
// NULL) and a NUL counted in b->len.  0 or ZARN_ERR_NOMEM (text so far
// NUL-terminated, uncounted); ZARN_ERR_LOGIC for a NULL error or buffer.
zarn_status zarn_error_bbuf_write(zarn_error *error, bbuf *b, const char *prefix,
                                  const char *separator);
void zarn_error_clear(zarn_error *error);

// A new formatted text from allocator (free it there); NULL when allocator
// is NULL, memory runs out or the format fails.
char *zarn_mprintf(zarn_allocator *allocator, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
