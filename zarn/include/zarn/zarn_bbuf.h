// Growable byte buffer for building names and texts.
#ifndef ZARN_BBUF_H
#define ZARN_BBUF_H

#include <stddef.h>

#include <zarn/zarn_allocator.h>
#include <zarn/zarn_status.h>

#ifdef __cplusplus
extern "C" {
#endif

// Appending n bytes copies them in when len + n < cap; otherwise the
// capacity doubles (from 1 when 0) until it exceeds len + n.  So after a
// successful append there is always one spare byte for a terminator.
// A NULL allocator or a failed realloc gives 2 and leaves the buffer as it was.
typedef struct bbuf {
    char *buf;
    int len;        // bytes in use
    unsigned cap;   // bytes allocated
    zarn_allocator *allocator;
} bbuf;

// Empty buffer on the given table; nothing allocated.
void bbuf_init(bbuf *b, zarn_allocator *allocator);
// Empty buffer with cap bytes allocated up front.  0 or 2.
zarn_status bbuf_init_cap(bbuf *b, zarn_allocator *allocator, unsigned cap);
// Frees buf and empties the buffer; the allocator stays.
void bbuf_release(bbuf *b);
// Grows (by the rule above) so that len + n < cap.  0 or 2.
zarn_status bbuf_reserve(bbuf *b, size_t n);
zarn_status bbuf_append(bbuf *b, const void *data, size_t n);
zarn_status bbuf_append_char(bbuf *b, char c);
// Appends the text without its NUL.
zarn_status bbuf_append_str(bbuf *b, const char *s);
// Appends the formatted text without its NUL.  0, 2, or 1 on a formatting error.
zarn_status bbuf_printf(bbuf *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes a NUL after the text without counting it in len.  0 or 2.
zarn_status bbuf_terminate(bbuf *b);

#ifdef __cplusplus
}
#endif

#endif
